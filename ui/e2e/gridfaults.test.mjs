// What the grid and the folder tree show when things go wrong or change
// underneath them, in Debian's Chromium against `korvel --serve`.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, unlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { makeHome, catalogSql, sql, serve, launch, png, settingsPath, routeAssets, until, stopAll } from "./harness.mjs";

let catalog, server, browser, page;
const pageErrors = [];

const row = (path) => page.locator(`[data-path="${path}"]`).first();
const count = (path) => row(path).locator("[data-count]").first().textContent();

before(async () => {
  catalog = makeHome({ odd: 3, synced: 2, refreshed: 2 });
  // A PNG cut inside its header and a text file named like a photo: the core answers
  // their thumbnails with their own bytes, which no browser can show.
  const [truncated, mislabelled] = catalog.folders.odd.files;
  writeFileSync(truncated, readFileSync(catalog.folders.odd.files[2]).subarray(0, 20));
  writeFileSync(mislabelled, "this is not an image at all");
  const p = settingsPath(catalog);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, JSON.stringify({ "app-persisted-store": JSON.stringify({ state: { selectedDirPaths: [catalog.folders.odd.dir] }, version: 0 }) }));
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await routeAssets(page);
  await page.goto(server.page);
});

after(() => stopAll({ browser, server, catalog }));

test("a thumbnail the browser cannot show leaves a plain tile with the file name, not a broken image", async () => {
  const [truncated, mislabelled, good] = catalog.folders.odd.files;
  await until(
    async () => (await page.locator("[data-tile] img").count()) === 1 && (await page.locator("[data-tile] [data-unreadable]").count()) === 2,
    "one thumbnail and two plain tiles",
    30000,
  ).catch(async (e) => {
    throw new Error(e.message + (await page.$$eval("[data-tile]", (els) => els.map((x) => x.innerHTML.slice(0, 300)).join("\n"))));
  });
  for (const f of [truncated, mislabelled]) {
    const tile = page.locator(`[data-tile][data-image-path="${f}"]`);
    assert.equal(await tile.locator("[data-unreadable]").textContent(), f.split("/").pop());
    assert.equal(await tile.locator("img").count(), 0);
  }
  const img = page.locator(`[data-tile][data-image-path="${good}"] img`);
  assert.ok(await img.evaluate((el) => el.complete && el.naturalWidth > 0), "the good one is drawn");
});

test("a folder whose image list fails is named in an error notification with the cause", async () => {
  const failing = catalog.folders.synced.dir;
  await page.route("**/ipc/get_catalog_dir_images", async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.dirPath !== failing) return route.continue();
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ err: "Error getting images database is locked" }) });
  });
  await row(catalog.folders.odd.dir).waitFor();
  await row(failing)
    .locator("[data-folder-name]")
    .click({ modifiers: ["Control"] });
  const note = page.getByText(`Could not list the photos of ${failing}: Error getting images database is locked`);
  await note.waitFor();
  assert.equal(await note.count(), 1, "told once");
  // The folder that lists still shows its images.
  assert.equal(await page.locator("[data-tile]").count(), 3);
  await page.unroute("**/ipc/get_catalog_dir_images");
});

test("after Synchronize folder and Refresh folder content, the counts of the folder and those above it are fetched again", async () => {
  const photos = catalog.photos;
  const synced = catalog.folders.synced.dir;
  await until(async () => (await count(synced)) === "2", "the synced folder's count");
  await until(async () => (await count(photos)) === "7", "the photos folder's count");
  await until(async () => (await count("/")) === "7", "the root's count");
  // Two new photos on disk: the folder's synchronisation finds them.
  for (const n of ["synced-new-1.png", "synced-new-2.png"]) writeFileSync(join(synced, n), png(48, 32, [10, 200, 30]));
  await row(synced).click({ button: "right" });
  await page.getByText("Synchronize folder", { exact: true }).click();
  await until(async () => (await count(synced)) === "4", "the folder's new count");
  await until(async () => (await count(photos)) === "9", "the parent's new count");
  await until(async () => (await count("/")) === "9", "the root's new count");

  // A photo added to the catalog by someone else: Refresh shows it.
  const refreshed = catalog.folders.refreshed.dir;
  const f = join(refreshed, "refreshed-extra.png");
  writeFileSync(f, png(48, 32, [30, 30, 200]));
  sql(
    catalog.db,
    `INSERT INTO library_file (original_file_name, base_name, extension, file_created_time, image_path, source_image_path, folder_id)
       VALUES ('refreshed-extra.png', 'refreshed-extra', 'png', '2024-01-01T00:00:00Z', '${f}', '', (SELECT id FROM folder WHERE path = '${refreshed}'));
     INSERT INTO image (library_file_id, rating, flag, capture_time, file_width, file_height) VALUES (last_insert_rowid(), 0, 'unpicked', '2024:01:01 00:00:00', 48, 32);`,
  );
  await row(refreshed).click({ button: "right" });
  await page.getByText("Refresh folder content", { exact: true }).click();
  await until(async () => (await count(refreshed)) === "3", "the refreshed folder's own count");
  await until(async () => (await count(photos)) === "10", "the parent's count");
  await until(async () => (await count("/")) === "10", "the root's count");
  assert.deepEqual(pageErrors, []);
});

test("a photo whose file went away says so in words in its tile", async () => {
  const refreshed = catalog.folders.refreshed.dir;
  const gone = join(refreshed, "refreshed-extra.png");
  await server.post("/test/hold", { step: "thumbnail", held: true });
  try {
    await row(refreshed).locator("[data-folder-name]").click();
    await page.locator(`[data-tile][data-image-path="${gone}"]`).waitFor();
    // Moved away after the folder was listed, before its thumbnail was made.
    unlinkSync(gone);
  } finally {
    await server.post("/test/hold", { step: "thumbnail", held: false });
  }
  const shown = page.locator(`[data-tile][data-image-path="${gone}"] [data-error]`);
  await shown.waitFor();
  assert.equal(await shown.textContent(), `The photo's file is missing: ${gone}`);
});

test("a folder eight levels deep keeps a readable name in the tree at the default panel width, and a click on it selects it", async () => {
  // Eight levels below the photos folder, added to the catalog now.
  const dir = join(catalog.photos, "level1", "level2", "level3", "level4", "level5", "level6", "level7", "Weddings 2024");
  mkdirSync(dir, { recursive: true });
  const files = [1, 2].map((i) => join(dir, `deep-${i}.png`));
  for (const f of files) writeFileSync(f, png(48, 32, [200, 90, 40]));
  sql(catalog.db, catalogSql({ folders: { deep: { dir, files } } }));
  await page.reload();
  let at = catalog.photos;
  await row(at).waitFor();
  for (const p of dir
    .slice(catalog.photos.length + 1)
    .split("/")
    .slice(0, -1)) {
    at += "/" + p;
    await row(at).locator("[data-chevron]").click();
  }
  const name = row(dir).locator("[data-folder-name]");
  await name.waitFor();
  const width = await name.evaluate((el) => el.getBoundingClientRect().width);
  assert.ok(width >= 80, `the name is ${width} px wide`);
  await name.click();
  await until(async () => (await page.locator("[data-tile]").count()) === 2, "the deep folder's two images");
  assert.deepEqual(await page.locator("[data-tile]").evaluateAll((els) => els.map((e) => e.dataset.imagePath).sort()), files);
});
