// The page when it goes away and comes back, in Debian's Chromium against
// `korvel --serve`: marks still on their way when the page is reloaded or
// its tab closed reach the catalog, the window's close waits for them, a
// Korvel started again is reached at its new address, and a reload shows
// the image and view it left.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { makeHome, catalogSql, sql, serve, launch, readSettings, settingsPath, until, cleanup, routeAssets, png } from "./harness.mjs";

const N = 40;
let catalog, server, browser;

const tile = (page, i) => page.locator(`[data-tile="${i}"]`);
const tileFlag = (page, i) => tile(page, i).locator('[data-action="flag"]').getAttribute("data-flag");
// The folder's flags in the grid's order (capture time, newest first).
const catalogFlags = () => sql(catalog.db, "SELECT flag FROM image ORDER BY capture_time DESC, id DESC;").trim().split("\n").slice(0, 30);
const stored = () => {
  const s = readSettings(catalog)?.["app-persisted-store"];
  return s ? JSON.parse(s).state : null;
};

function writeSettings(state) {
  const p = settingsPath(catalog);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, JSON.stringify({ "app-persisted-store": JSON.stringify({ state, version: 0 }) }));
}

before(async () => {
  catalog = makeHome({ cull: N });
  // Small tiles: the whole folder in view.
  writeSettings({ selectedDirPaths: [catalog.folders.cull.dir], config: { thumbnailWidth: 100 } });
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  browser = await launch();
});

after(async () => {
  for (const c of contexts) await c.close().catch(() => undefined);
  await browser?.close();
  await server?.stop();
  cleanup(catalog);
});

// A tab of its own browser profile, which outlives the tab as a user's
// profile does (a page made by `browser.newPage` takes its profile, and
// the requests that outlive the page, with it when it is closed).
const contexts = [];
async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  contexts.push(context);
  const page = await context.newPage();
  await routeAssets(page);
  return page;
}

async function openPage(address = server.page, probe = null) {
  const page = await newPage();
  if (probe) await page.addInitScript(probe);
  await page.goto(address);
  await tile(page, 0).waitFor({ timeout: 30000 });
  return page;
}

// The page's first write of a mark never leaves it, so the marks after it
// wait in the page, as they do behind a slow catalog. (Held in the page
// itself: a request the browser holds for the test is lost with a closed
// tab.)
function holdFirstWrite() {
  const send = window.fetch;
  window.__held = 0;
  window.fetch = (url, init) => {
    if (String(url).endsWith("/ipc/update_image_attribute") && !init?.keepalive && window.__held++ === 0) return new Promise(() => undefined);
    return send(url, init);
  };
}

// The catalog's first write is held in the browser until the test lets it go.
async function routeFirstWrite(page) {
  const held = [];
  await page.route("**/ipc/update_image_attribute", (route) => (held.length === 0 ? held.push(route) : route.continue()));
  return held;
}

// 30 marks with an arrow after each, from tile 0; the flags they set.
async function burst(page) {
  await tile(page, 0).click();
  const want = [];
  for (let i = 0; i < 30; i++) {
    const key = ["p", "x", "u"][i % 3];
    await page.keyboard.press(key);
    want.push({ p: "picked", x: "rejected", u: "unpicked" }[key]);
    await page.keyboard.press("ArrowRight");
  }
  // Every mark shown on its tile before the page goes.
  await until(async () => (await Promise.all(want.map((_, i) => tileFlag(page, i)))).every((f, i) => f === want[i]), "the 30 marks on the tiles");
  return want;
}

for (const [how, leave] of [
  ["reloaded", (page) => page.reload()],
  ["closed", (page) => page.close()],
]) {
  test(`every mark shown on the tiles reaches the catalog when the page is ${how} at once`, async () => {
    sql(catalog.db, "UPDATE image SET flag = 'unpicked';");
    const page = await openPage(server.page, holdFirstWrite);
    const want = await burst(page);
    assert.equal(await page.evaluate(() => window.__held), 1, "one write on its way, the others waiting");
    assert.deepEqual(new Set(catalogFlags()), new Set(["unpicked"]), "the marks are still in the page");
    await leave(page);
    await until(() => JSON.stringify(catalogFlags()) === JSON.stringify(want), "every mark in the catalog");
    await page.close().catch(() => undefined);
  });
}

test("the window's close waits for the marks on their way before it ends the program", async () => {
  const own = makeHome({ win: 20 });
  const p = settingsPath(own);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, JSON.stringify({ "app-persisted-store": JSON.stringify({ state: { selectedDirPaths: [own.folders.win.dir] }, version: 0 }) }));
  const window = await serve(own);
  sql(own.db, catalogSql(own));
  const page = await newPage();
  try {
    await page.goto(window.page);
    await tile(page, 0).waitFor({ timeout: 30000 });
    const held = await routeFirstWrite(page);
    await tile(page, 0).click();
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("x");
      await page.keyboard.press("ArrowRight");
    }
    await until(async () => (await tileFlag(page, 4)) === "rejected", "the five marks on the tiles");
    await until(() => held.length === 1, "the first write on its way");
    await window.post("/window/close", {});
    const dialog = page.getByRole("dialog", { name: "Backup catalog" });
    await dialog.getByRole("button", { name: "Skip this time" }).click();
    await held[0].continue();
    assert.equal((await window.exited).code, 0);
    assert.equal(sql(own.db, "SELECT count(*) FROM image WHERE flag = 'rejected';").trim(), "5");
  } finally {
    await page.close();
    await window.stop();
    cleanup(own);
  }
});

test("Korvel started again on its port: the page says so once, keeps the marks refused, and its new address opened in the same tab saves them", async () => {
  const own = makeHome({ again: 6 });
  const p = settingsPath(own);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, JSON.stringify({ "app-persisted-store": JSON.stringify({ state: { selectedDirPaths: [own.folders.again.dir] }, version: 0 }) }));
  // A port that is free: the one the first start was given.
  let first = await serve(own, {}, undefined, ["--port", "0"]);
  sql(own.db, catalogSql(own));
  const port = new URL(first.url).port;
  await first.stop();
  let second = null;
  const page = await newPage();
  try {
    first = await serve(own, {}, undefined, ["--port", port]);
    await page.goto(first.page);
    await tile(page, 0).waitFor({ timeout: 30000 });
    await first.stop();
    second = await serve(own, {}, undefined, ["--port", port]);
    assert.equal(second.url, first.url, "the same address but for its token");

    // The old token is refused: told once, in words, and the notice stays.
    await tile(page, 1).click();
    await page.keyboard.press("x");
    const told = page.locator('.mantine-Notification-root:has(.mantine-Notification-title:text-is("Korvel was started again"))');
    await told.waitFor({ timeout: 30000 });
    assert.match(await told.textContent(), /open the address it printed \(with its new token\) to go on/);
    // A mark made now is kept (the tile shows it) for the new address.
    await page.keyboard.press("p");
    await until(async () => (await tileFlag(page, 1)) === "picked", "the mark on the tile");
    assert.equal(await told.count(), 1, "told once");
    // Longer than a notice that closes by itself stays.
    await new Promise((r) => setTimeout(r, 5000));
    assert.equal(await told.count(), 1, "the notice stays until dismissed");
    assert.equal(await tileFlag(page, 1), "picked", "the mark kept");
    const path1 = await tile(page, 1).getAttribute("data-image-path");

    // The new address, in the same tab.
    await page.goto(second.page);
    await until(async () => (await told.count()) === 0, "the page loaded again");
    await tile(page, 2).waitFor({ timeout: 30000 });
    await tile(page, 2).click();
    await page.keyboard.press("x");
    const path = await tile(page, 2).getAttribute("data-image-path");
    const flagOf = (p) => sql(own.db, `SELECT flag FROM image JOIN library_file lf ON lf.id = library_file_id WHERE lf.image_path = '${p}';`).trim();
    await until(() => flagOf(path) === "rejected", "the mark in the catalog");
    // The marks refused with the old token went again with the new one.
    await until(() => flagOf(path1) === "picked", "the mark made before the new address in the catalog");
  } finally {
    await page.close();
    await first.stop();
    await second?.stop();
    cleanup(own);
  }
});

test("a reload shows the image and the view it left, when that image is still in the folder", async () => {
  const page = await openPage();
  const shown = () =>
    page
      .locator('[data-testid="loupe-surface"]')
      .getAttribute("data-shown", { timeout: 1000 })
      .catch(() => null);
  // Selected in the grid: its tile's colour differs from that of tile 3,
  // which is never selected here.
  const background = (i) => tile(page, i).evaluate((el) => el.style.background);
  const checked = async (i) => String((await background(i)) !== (await background(3)));
  try {
    const path = await tile(page, 17).getAttribute("data-image-path");
    await tile(page, 17).click();
    await page.keyboard.press("e");
    await until(async () => (await shown()) === path, "the loupe showing tile 17");
    await until(() => stored()?.selection?.activeImageIndex === 17, "the place stored");
    await page.reload();
    await until(async () => (await shown()) === path, "the loupe showing tile 17 after the reload");
    // Back in the grid, tile 17 is the one selected.
    await page.keyboard.press("g");
    await until(async () => (await checked(17)) === "true" && (await checked(0)) === "false", "tile 17 selected in the grid");
    await page.reload();
    await until(async () => (await checked(17)) === "true" && (await checked(0)) === "false", "tile 17 selected in the grid after a reload there");
    assert.equal(await page.locator('[data-testid="loupe-view"]').count(), 0, "in the grid");

    // Gone from the folder: the first image, in the grid.
    await page.keyboard.press("e");
    await until(async () => (await shown()) === path, "the loupe on tile 17 again");
    await until(() => stored()?.resume?.view === "loupe", "the loupe stored");
    sql(catalog.db, `DELETE FROM image WHERE id = ${stored().resume.imageId};`);
    await page.reload();
    await tile(page, 0).waitFor({ timeout: 30000 });
    await until(async () => (await checked(0)) === "true" && stored()?.selection?.activeImageIndex === 0, "the first image selected");
    assert.equal(await page.locator('[data-testid="loupe-view"]').count(), 0);
  } finally {
    await page.close();
  }
});

test("an ingest that ended while the page was away is told when it comes, once", async () => {
  const dir = catalog.root + "/later";
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < 3; i++) writeFileSync(`${dir}/later-${i}.png`, png(48, 32, [20, 200, 90 + i * 40]));
  const settings = {
    metadata: { preset: null, tags: [] },
    folderPath: dir,
    selectedFolderPaths: [dir],
    includeSubfolders: false,
    ingestSuspectedDuplicates: false,
    fileDisposition: { type: "add" },
    selectedImages: [],
  };
  // Ingested once, then again with no page open: the second finds them all
  // in the catalog.
  assert.deepEqual(await server.post("/ipc/ingest_images", { ingestSettings: settings }), { ok: null });
  assert.deepEqual(await server.post("/ipc/ingest_images", { ingestSettings: settings }), { ok: null });

  const page = await newPage();
  // What the ingest row says, each time it changes.
  await page.addInitScript(() => {
    window.__rows = [];
    new MutationObserver(() => {
      const text = document.querySelector('[data-testid="ingest-progress"]')?.textContent;
      if (text && window.__rows.at(-1) !== text) window.__rows.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const asked = () => page.waitForResponse((r) => r.url().endsWith("/ipc/get_last_ingest"));
  try {
    await page.goto(server.page);
    await until(() => page.evaluate(() => window.__rows.some((t) => t.includes("Nothing ingested: 3 files already in the catalog"))), "the ingest's end told");
    // A reload does not tell it again.
    const answer = asked();
    await page.reload();
    await answer;
    await tile(page, 0).waitFor({ timeout: 30000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await page.evaluate(() => window.__rows), []);
  } finally {
    await page.close();
  }
});
