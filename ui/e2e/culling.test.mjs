// Culling at a photographer's speed, in Debian's Chromium against
// `korvel --serve`: keys act on the image selected when they are pressed,
// a change the catalog refuses says so, commands never wait for
// thumbnails, and a deletion leaves the grid where it was.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { makeHome, catalogSql, sql, serve, launch, readSettings, settingsPath, routeAssets, until, stopAll, tilesWhollyInView } from "./harness.mjs";

const N = 60;
let catalog, server, browser, page;
const pageErrors = [];
const thumbnailsAnswered = [];
const thumbnailsAsked = [];

const grid = () => page.locator('[data-testid="thumbnail-grid"]');
const scroller = () => page.locator('[data-testid="thumbnail-grid"] > div').first();
const tile = (i) => page.locator(`[data-tile="${i}"]`);
const tilePath = (i) => tile(i).getAttribute("data-image-path");
const tileFlag = (i) => tile(i).locator('[data-action="flag"]').getAttribute("data-flag");
const column = (path, c) =>
  sql(catalog.db, `SELECT ${c} FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.image_path = '${path}';`).trim();
const idOf = (path) => column(path, "image.id");
const selection = () => {
  const s = readSettings(catalog)?.["app-persisted-store"];
  return s ? JSON.parse(s).state.selection : null;
};
const activeIs = (i) => until(() => selection()?.activeImageIndex === i, `image ${i} active`);

before(async () => {
  catalog = makeHome({ cull: N });
  const p = settingsPath(catalog);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(
    p,
    JSON.stringify({
      "app-persisted-store": JSON.stringify({ state: { selectedDirPaths: [catalog.folders.cull.dir], config: { autoAdvance: true } }, version: 0 }),
    }),
  );
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("request", (r) => r.url().endsWith("/ipc/get_thumbnail") && thumbnailsAsked.push(r.postData()));
  page.on("requestfinished", (r) => r.url().endsWith("/ipc/get_thumbnail") && thumbnailsAnswered.push(r.postData()));
  // As on a machine of eight processors, whatever this one has: the page
  // would keep six thumbnails in flight.
  await page.addInitScript(() => Object.defineProperty(navigator, "hardwareConcurrency", { get: () => 8 }));
  await routeAssets(page);
  // No thumbnail is made until the test lets them go.
  await server.post("/test/hold", { step: "thumbnail", held: true });
  await page.goto(server.page);
  await until(async () => (await page.locator("[data-tile]").count()) > 0, "the folder's tiles");
});

after(async () => {
  await server?.post("/test/hold", { step: "thumbnail", held: false }).catch(() => undefined);
  await stopAll({ browser, server, catalog });
});

test("while thumbnails are being made, flags and ratings reach the catalog at once", async () => {
  await until(() => thumbnailsAsked.length >= 3, "thumbnails asked for");
  const paths = await Promise.all([0, 1, 2].map(tilePath));
  try {
    await tile(0).click();
    await page.keyboard.press("x");
    await page.keyboard.press("p");
    await page.keyboard.press("3");
    // Each step of the way also asks for the active image's metadata.
    await until(
      () => column(paths[0], "flag") === "rejected" && column(paths[1], "flag") === "picked" && column(paths[2], "rating") === "3",
      "the three changes in the catalog",
    );
    assert.equal(thumbnailsAnswered.length, 0, "no thumbnail had been answered");
  } finally {
    await server.post("/test/hold", { step: "thumbnail", held: false });
  }
  await until(
    async () => (await page.locator("[data-tile] img").count()) === (await page.locator("[data-tile]").count()),
    "every tile drawn with its thumbnail once they are let go",
  );
});

test("a key acts on the image selected when it is pressed: the tiles and the selection change at once, the writes follow in order", async () => {
  const held = [];
  await page.route("**/ipc/update_image_attribute", (route) => held.push(route));
  await tile(5).click();
  await activeIs(5);
  const [p5, p6, p7] = await Promise.all([5, 6, 7].map(tilePath));
  await page.keyboard.press("x");
  await until(async () => (await tileFlag(5)) === "rejected", "tile 5 shown rejected before the catalog answered");
  await activeIs(6);
  await page.keyboard.press("x");
  await until(async () => (await tileFlag(6)) === "rejected", "tile 6 shown rejected");
  await activeIs(7);
  assert.equal(held.length, 1, "the second write waits for the first");
  assert.deepEqual(JSON.parse(held[0].request().postData()).imageIds, [Number(idOf(p5))]);
  await held[0].continue();
  await until(() => held.length === 2, "the second write sent after the first one's answer");
  assert.deepEqual(JSON.parse(held[1].request().postData()).imageIds, [Number(idOf(p6))]);
  await held[1].continue();
  await until(() => column(p6, "flag") === "rejected", "both in the catalog");
  assert.equal(column(p5, "flag"), "rejected");
  assert.notEqual(column(p7, "flag"), "rejected");
  assert.notEqual(await tileFlag(7), "rejected");
  await page.unroute("**/ipc/update_image_attribute");
});

test("a change the catalog refuses is taken back from the tile and the photographer is told, for flags and colour labels", async () => {
  await tile(10).click();
  await activeIs(10);
  const p10 = await tilePath(10);
  const flag = column(p10, "flag");
  sql(
    catalog.db,
    `CREATE TRIGGER refuse_one BEFORE UPDATE OF flag, color_label ON image WHEN OLD.id = ${idOf(p10)} BEGIN SELECT RAISE(ABORT, 'refused for the test'); END;`,
  );
  try {
    await page.keyboard.press("x");
    const notice = page.locator(".mantine-Notification-root", { hasText: "Change not saved" });
    await notice.waitFor({ timeout: 30000 });
    assert.match(await notice.textContent(), new RegExp(`The flag of ${p10.split("/").pop()} was not saved: Error changing image flag .*refused for the test`));
    await until(async () => (await tileFlag(10)) === flag, "the tile showing what the catalog holds");
    assert.equal(column(p10, "flag"), flag);
    await tile(10).click();
    await page.keyboard.press("6");
    await until(
      async () => (await page.locator(".mantine-Notification-root", { hasText: "The color label of" }).count()) === 1,
      "the colour label's refusal told",
    );
    assert.match(
      await page.locator(".mantine-Notification-root", { hasText: "The color label of" }).textContent(),
      /Error changing image color label .*refused for the test/,
    );
    assert.equal(column(p10, "color_label"), "none");
    assert.equal(
      await tile(10)
        .locator("img")
        .evaluate((el) => el.style.borderColor),
      "",
      "no colour border on the tile",
    );
  } finally {
    sql(catalog.db, "DROP TRIGGER refuse_one;");
  }
});

test("twenty marks that find no core are kept and sent again: one notice says they are not saved yet, and then that they are saved", async () => {
  const notices = page.locator(".mantine-Notification-root");
  const before = await notices.count();
  let refused = 0;
  let routed = true;
  await page.route("**/ipc/update_image_attribute", (route) => (refused++, route.abort("failed")));
  try {
    await tile(20).click();
    await activeIs(20);
    const path = await tilePath(20);
    for (let i = 0; i < 20; i++) await page.keyboard.press(i % 2 ? "p" : "x");
    await until(() => refused >= 2, "a write sent again");
    const waiting = notices.filter({ hasText: "not saved yet" });
    await until(
      async () => ((await waiting.textContent().catch(() => "")) ?? "").includes("Korvel is not answering: 20 changes are not saved yet"),
      "the count of 20",
    );
    assert.equal(await notices.count(), before + 1, "one notice for the twenty");
    // The tile keeps its mark, which reaches the catalog once Korvel answers.
    const shown = await tileFlag(20);
    await page.unroute("**/ipc/update_image_attribute");
    routed = false;
    const saved = notices.filter({ hasText: "Korvel answers again: every change is saved" });
    await until(async () => (await saved.count()) === 1, "told saved");
    await until(() => column(path, "flag") === shown, "the tile's mark in the catalog");
    assert.equal(await tileFlag(20), shown);
  } finally {
    if (routed) await page.unroute("**/ipc/update_image_attribute");
  }
});

test("after a delete the image that followed is active, and the grid stays where it was", async () => {
  await scroller().evaluate((el) => (el.scrollTop = 700));
  // A tile wholly in view, not in the first row shown.
  const at = await until(async () => {
    const whole = await tilesWhollyInView(page);
    return whole.length > 8 && whole[whole.length - 3];
  }, "tiles in view at 700 px");
  await tile(at).click();
  await activeIs(at);
  const top = await scroller().evaluate((el) => el.scrollTop);
  const [gone, follower] = await Promise.all([tilePath(at), tilePath(at + 1)]);
  // The list fetched again after the deletion gives the follower four
  // stars, so that the test sees when the page has it.
  await page.route("**/ipc/get_catalog_dir_images", async (route) => {
    const reply = await (await route.fetch()).json();
    for (const img of reply.ok ?? []) if (img.image_path === follower) img.rating = 4;
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
  });
  await grid().focus();
  await page.keyboard.press("Shift+Backspace");
  const dialog = page.getByRole("dialog", { name: "Delete selected images" });
  await dialog.getByRole("button", { name: "Delete" }).click();
  await until(() => !existsSync(gone), "the file deleted");
  await until(async () => (await tile(at).locator("[data-rating]").getAttribute("data-rating")) === "4", "the list fetched again shown");
  await page.unroute("**/ipc/get_catalog_dir_images");
  assert.equal(await tilePath(at), follower, "the follower in the deleted image's place");
  await activeIs(at);
  assert.equal(await scroller().evaluate((el) => el.scrollTop), top);
  assert.equal(await tile(at).evaluate((el) => el.style.background), "rgb(134, 142, 150)", "the follower drawn as the active image");
});

test("a change made while the stored state is still being read does not replace it: a reload opens the folder as it was", async () => {
  const storeCall = (route, command) =>
    route
      .request()
      .url()
      .endsWith("/ipc/" + encodeURIComponent("plugin:store|" + command));
  const earlyWrites = [];
  let readAnswered = false;
  let letRead;
  const readHeld = new Promise((r) => (letRead = r));
  // The main store's read waits until the shell is drawn and has asked for
  // its folders; a write of that store meanwhile goes through at once, and
  // reaches the core first.
  await page.route(
    (url) => url.pathname.startsWith("/ipc/" + encodeURIComponent("plugin:store|")),
    async (route) => {
      const key = JSON.parse(route.request().postData() || "{}").key;
      if (key !== "app-persisted-store") return route.continue();
      if (storeCall(route, "get")) {
        await readHeld;
        await route.continue();
        readAnswered = true;
        return;
      }
      if (storeCall(route, "set") && !readAnswered) {
        earlyWrites.push(route.request().postData());
        const done = page.waitForResponse((r) => r.request() === route.request());
        await route.continue();
        await done;
        return;
      }
      return route.continue();
    },
  );
  const listed = page.waitForResponse((r) => r.url().endsWith("/ipc/get_catalog_folders_in_path"));
  await page.reload();
  await listed;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  letRead();
  await until(async () => (await page.locator("[data-tile]").count()) > 0, "the folder's tiles after the reload");
  await page.unroute((url) => url.pathname.startsWith("/ipc/" + encodeURIComponent("plugin:store|")));
  assert.deepEqual(earlyWrites, [], "nothing of the main store written before it was read");
  const s = JSON.parse(readSettings(catalog)["app-persisted-store"]).state;
  assert.deepEqual(s.selectedDirPaths, [catalog.folders.cull.dir]);
  assert.equal(s.config.autoAdvance, true);
});

test("no errors in the page", () => {
  assert.deepEqual(pageErrors, []);
});
