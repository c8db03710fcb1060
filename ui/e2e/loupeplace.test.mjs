// The single-image view over pictures that are slow to come, in Debian's
// Chromium against `korvel --serve`: a mark's write never waits behind the
// pictures the page reads, and a reload, or the new address of a Korvel
// started again, shows the image that was shown last, whatever became of
// the page's last writes of its place.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { makeHome, catalogSql, sql, serve, launch, cleanup, readSettings, routeAssets, selectOnFirstVisit, until } from "./harness.mjs";

let catalog, server, browser;
const N = 16;
// Tiles are newest first: tile t shows file N - 1 - t.
const file = (t) => catalog.folders.shots.files[N - 1 - t];
const name = (t) => file(t).split("/").pop();
const storedActive = () => {
  const s = readSettings(catalog)?.["app-persisted-store"];
  return s ? JSON.parse(s).state.selection?.activeImageIndex : undefined;
};
const flagOf = (t) => sql(catalog.db, `SELECT flag FROM image JOIN library_file lf ON lf.id = library_file_id WHERE lf.image_path = '${file(t)}';`).trim();

before(async () => {
  catalog = makeHome({ shots: N });
  // A port of its own, so that the program can be started again on it.
  server = await serve(catalog, {}, undefined, ["--port", "0"]);
  sql(catalog.db, catalogSql(catalog));
  browser = await launch();
  await selectOnFirstVisit(browser, server, catalog.folders.shots.dir);
});

after(async () => {
  await server?.post("/test/hold", { step: "image", held: false }).catch(() => undefined);
  await browser?.close();
  await server?.stop();
  cleanup(catalog);
});

// The page's writes of its settings (the place among them) never leave a
// page that sets `__holdSettings`: the writes of a page that a reload or a
// restart ends are late, as behind a slow program. Each page starts
// without it.
function holdSettingsWrites() {
  const send = window.fetch;
  window.fetch = (url, init) => {
    if (window.__holdSettings && /\/ipc\/plugin%3Astore%7C(set|save)$/.test(String(url))) return new Promise(() => undefined);
    return send(url, init);
  };
}

async function openPage(address = server.page) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  await routeAssets(page);
  await page.addInitScript(holdSettingsWrites);
  await page.goto(address);
  await page.locator("[data-tile]").first().waitFor({ timeout: 30000 });
  return page;
}

const shownIn = (page) =>
  page
    .locator('[data-testid="loupe-surface"]')
    .getAttribute("data-shown", { timeout: 1000 })
    .catch(() => null);
const activeName = (page) =>
  page
    .locator('[data-testid="film-strip-file-name"]')
    .textContent({ timeout: 1000 })
    .catch(() => null);

async function arrows(page, n, to) {
  for (let i = 0; i < n; i++) await page.keyboard.press("ArrowRight");
  await until(async () => (await activeName(page)) === name(to), `the active image at tile ${to}`);
}

test("a mark reaches the catalog while the pictures the page reads are held by the core", async () => {
  const page = await openPage();
  // The pictures in flight at once, at most.
  let inFlight = 0;
  let most = 0;
  const isPicture = (r) => r.url().endsWith("/ipc/get_image");
  page.on("request", (r) => isPicture(r) && (most = Math.max(most, ++inFlight)));
  for (const ended of ["requestfinished", "requestfailed"]) page.on(ended, (r) => isPicture(r) && inFlight--);
  try {
    await server.post("/test/hold", { step: "image", held: true });
    await page.locator('[data-tile="0"]').click();
    await page.keyboard.press("e");
    await page.locator('[data-testid="loupe-view"]').waitFor();
    // Each image passed asks for its picture; none of them comes.
    await arrows(page, 7, 7);
    assert.equal(flagOf(7), "unpicked");
    await page.keyboard.press("x");
    await until(() => flagOf(7) === "rejected", "the mark in the catalog while the pictures are held", 60000);
    assert.ok(most <= 3, `${most} pictures in flight at once`);
    await server.post("/test/hold", { step: "image", held: false });
    // The view then shows the image the keys ended on.
    await until(async () => (await shownIn(page)) === file(7), "the loupe showing tile 7");
  } finally {
    await server.post("/test/hold", { step: "image", held: false });
    await page.close();
  }
});

test("arrows at speed in the loupe and at once a reload, or the new address of Korvel started again: the image shown last comes back", async () => {
  const page = await openPage();
  try {
    await page.locator('[data-tile="2"]').click();
    await page.keyboard.press("e");
    await until(async () => (await shownIn(page)) === file(2), "the loupe showing tile 2");
    await until(() => storedActive() === 2, "the place in the settings file");

    // The place's writes are late from here on.
    await page.evaluate(() => (window.__holdSettings = true));
    await arrows(page, 5, 7);
    await page.reload();
    await until(async () => (await shownIn(page)) === file(7), "the loupe showing tile 7 after the reload");
    await until(async () => (await activeName(page)) === name(7), "the film strip naming tile 7");

    await page.evaluate(() => (window.__holdSettings = true));
    await arrows(page, 4, 11);
    const port = new URL(server.url).port;
    await server.stop();
    server = await serve(catalog, {}, undefined, ["--port", port]);
    await page.goto(server.page);
    await until(async () => (await shownIn(page)) === file(11), "the loupe showing tile 11 at the new address");
    await until(async () => (await activeName(page)) === name(11), "the film strip naming tile 11");
  } finally {
    await page.close();
  }
});
