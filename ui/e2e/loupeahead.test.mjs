// The single-image view reads the active image's neighbours ahead: in
// Debian's Chromium against `korvel --serve`.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { makeHome, catalogSql, sql, serve, launch, cleanup, routeAssets, selectOnFirstVisit, until } from "./harness.mjs";

let catalog, server, browser, page;
const N = 8;
// Tiles are newest first: tile t shows file N - 1 - t. Tile 5's file is
// gone from the disk, so the core fails to give its image.
const MISSING = 5;
const file = (t) => catalog.folders.shots.files[N - 1 - t];
const pageErrors = [];
// Every get_image the page sent, and those answered, by image path.
const asked = [];
const answered = [];

const shown = () =>
  page
    .locator('[data-testid="loupe-surface"]')
    .getAttribute("data-shown")
    .catch(() => null);
const fileName = () => page.locator('[data-testid="film-strip-file-name"]').textContent();
const errorShown = () => page.getByText("Error loading image: ").count();
const askedFor = (t) => asked.filter((p) => p === file(t)).length;

before(async () => {
  catalog = makeHome({ shots: N });
  browser = await launch();
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  rmSync(file(MISSING));
  await selectOnFirstVisit(browser, server, catalog.folders.shots.dir);
  page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  // The image requests go from a worker; the page sees them all.
  const pathOf = (r) => JSON.parse(r.postData() || "{}").imagePath;
  page.on("request", (r) => {
    if (r.url().endsWith("/ipc/get_image")) asked.push(pathOf(r));
  });
  page.on("requestfinished", (r) => {
    if (r.url().endsWith("/ipc/get_image")) answered.push(pathOf(r));
  });
  await routeAssets(page);
  await page.goto(server.page);
  await page.locator("[data-tile]").first().waitFor({ timeout: 30000 });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (catalog) cleanup(catalog);
});

test("in the grid, the active image and its neighbours are read ahead once it stays active, and E shows it without asking again", async () => {
  // The page opened on tile 0. Both reads are let finish: a read ahead of
  // an image that is no longer a neighbour is withdrawn, and the tests
  // below count on tile 1 read once.
  await until(() => askedFor(0) === 1 && askedFor(1) === 1, "tile 0 and the next read ahead from the grid");
  await until(() => answered.includes(file(0)) && answered.includes(file(1)), "tile 0 and the next read");
  await page.locator('[data-tile="6"]').click();
  await until(() => askedFor(6) === 1 && askedFor(7) === 1 && askedFor(MISSING) === 1, "tile 6 and its neighbours read ahead");
  await until(() => answered.includes(file(6)), "tile 6 read");
  await page.keyboard.press("e");
  await until(async () => (await shown()) === file(6), "the loupe showing tile 6");
  assert.equal(await fileName(), file(6).split("/").pop());
  assert.equal(askedFor(6), 1, "an image read ahead in the grid is not asked for again when shown");
  assert.equal(await errorShown(), 0, "the failed neighbour read in the grid shows no error");
  await page.keyboard.press("g");
  await page.locator("[data-tile]").first().waitFor();
});

test("the next and the previous image are read ahead once the active one is in, and showing one does not ask for it again", async () => {
  await page.locator('[data-tile="1"]').click();
  await page.keyboard.press("e");
  await until(async () => (await shown()) === file(1), "the loupe showing tile 1");
  await until(() => askedFor(2) === 1 && askedFor(0) === 1, "tiles 2 and 0 read ahead");
  assert.equal(askedFor(1), 1, "the active image asked for once");
  await until(() => answered.includes(file(2)), "tile 2 read");
  await page.keyboard.press("ArrowRight");
  await until(async () => (await shown()) === file(2), "the loupe showing tile 2");
  assert.equal(await fileName(), file(2).split("/").pop());
  // Tile 3 is read ahead now; tile 2 was not asked for a second time.
  await until(() => askedFor(3) === 1, "tile 3 read ahead");
  assert.equal(askedFor(2), 1, "a read-ahead image is not asked for again on its first visit");
  assert.equal(await errorShown(), 0);
  assert.deepEqual(pageErrors, []);
});

test("after a fast run of arrow keys the view shows the image the keys ended on, and stays on it", async () => {
  await page.keyboard.press("ArrowLeft");
  await until(async () => (await shown()) === file(1), "the loupe back on tile 1");
  // Five keys in a row without waiting, past the failing tile 5: requests
  // for images passed by may still be on their way when the keys stop.
  for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowRight");
  await until(async () => (await shown()) === file(6), "the loupe showing tile 6");
  assert.equal(await fileName(), file(6).split("/").pop());
  await page.waitForTimeout(1500);
  assert.equal(await shown(), file(6), "still tile 6 once every request has come in");
  assert.equal(await errorShown(), 0, "the failed image passed by leaves no error on the active one");
  assert.deepEqual(pageErrors, []);
});

test("a neighbour that fails to load shows no error on the active image; moving to it shows its error, moving back shows the image", async () => {
  // Opened on tile 4 from the grid: tile 5, next to it, is read ahead and
  // fails.
  const before = answered.filter((p) => p === file(MISSING)).length;
  await page.keyboard.press("g");
  await page.locator('[data-tile="4"]').click();
  await page.keyboard.press("e");
  await until(async () => (await shown()) === file(4), "the loupe showing tile 4");
  await until(() => answered.filter((p) => p === file(MISSING)).length > before, "the failing neighbour read ahead");
  await page.waitForTimeout(500);
  assert.equal(await errorShown(), 0, "no error over the active image");
  assert.equal(await shown(), file(4));
  await page.keyboard.press("ArrowRight");
  await page.getByText("Error loading image: Error getting image").waitFor({ timeout: 30000 });
  assert.equal(await fileName(), file(MISSING).split("/").pop());
  await page.keyboard.press("ArrowLeft");
  await until(async () => (await shown()) === file(4) && (await errorShown()) === 0, "tile 4 again, without the error");
  assert.deepEqual(pageErrors, []);
});
