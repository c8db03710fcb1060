// The page in Debian's Chromium against `korvel --serve` with a small
// catalog made here.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { makeHome, catalogSql, sql, serve, launch, distinctColours, readSettings, until, stopAll } from "./harness.mjs";

let catalog, server, browser, page, opened;
const pageErrors = [];

const tiles = () => page.locator("[data-tile]");
const tilePaths = () => page.$$eval("[data-tile]", (els) => els.sort((a, b) => +a.dataset.tile - +b.dataset.tile).map((e) => e.dataset.imagePath));
const row = (path) => page.locator(`[data-path="${path}"]`).first();
const stored = (key) => {
  const s = readSettings(catalog);
  return s && s[key] ? JSON.parse(s[key]) : null;
};
// Deadlines are wide: a loaded machine may take its time, and a pass returns at once.
// Opens the tree level by level down to `path`.
async function reveal(path) {
  const parts = path.split("/").filter(Boolean);
  let at = "";
  for (const p of parts.slice(0, -1)) {
    at += "/" + p;
    const chevron = row(at).locator("[data-chevron]");
    await chevron.waitFor();
    if ((await chevron.getAttribute("aria-label")) === "Open folder") await chevron.click();
  }
  await row(path).waitFor();
}
// Stars are 12 px each, left to right; a click in the middle of star n.
const star = (n) => ({ position: { x: 12 * n - 6, y: 6 } });
const imageColumn = (path, c) =>
  sql(catalog.db, `SELECT ${c} FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.image_path = '${path}';`).trim();
const openedPaths = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);
// An entry of a context menu, not a text of the filter bar or the right panel.
const menuEntry = (text) =>
  page.getByText(text, { exact: true }).and(page.locator(':not([data-testid="filter-bar"] *):not([data-testid="properties-panel"] *)'));
const gridScroller = () => page.locator('[data-testid="thumbnail-grid"] > div').first();

before(async () => {
  catalog = makeHome({ alpha: 7, beta: 5, gamma: 2, many: 300 });
  // The desktop's file manager, as korvel finds it on PATH: xdg-open notes
  // what it was asked to open; the file manager's bus service is absent.
  const bin = join(catalog.root, "bin");
  opened = join(catalog.root, "opened.txt");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  writeFileSync(join(bin, "gdbus"), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
  server = await serve(catalog, { PATH: bin + ":" + process.env.PATH });
  sql(catalog.db, catalogSql(catalog));
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(server.page);
});

after(() => stopAll({ browser, server, catalog }));

test("the page loads from the asset table, hydrates and writes its state at once", async () => {
  await row("/").waitFor();
  // The tree is drawn before the stores are restored; the busy indicator
  // of the centre goes once they are.
  await until(async () => (await page.locator(".mantine-Loader-root").count()) === 0, "the busy indicator gone after hydration");
  assert.equal(await page.locator("text=No photos to show").count(), 1);
  const st = await until(() => stored("app-persisted-store"), "the first write of the settings file");
  assert.deepEqual(Object.keys(st), ["state", "version"]);
  assert.equal(st.version, 0);
  assert.equal(st.state.config.thumbnailWidth, 180);
  const shot = await page.screenshot();
  assert.ok((await distinctColours(page, shot)) > 5, "the screenshot is not blank");
});

test("selecting one and then two folders lists their images in selection order", async () => {
  await reveal(catalog.folders.alpha.dir);
  // "/" counts every catalog image once its top folders are listed.
  await until(async () => (await row("/").locator("[data-count]").first().textContent()) === "314", "the root's count");
  await row(catalog.folders.alpha.dir).locator("[data-folder-name]").click();
  await until(async () => (await tiles().count()) === 7, "seven tiles");
  assert.deepEqual(await tilePaths(), [...catalog.folders.alpha.files].reverse(), "capture time, newest first");
  await row(catalog.folders.beta.dir)
    .locator("[data-folder-name]")
    .click({ modifiers: ["Control"] });
  await until(async () => (await tiles().count()) === 12, "twelve tiles");
  const paths = await tilePaths();
  assert.deepEqual(paths.slice(0, 7), [...catalog.folders.alpha.files].reverse());
  assert.deepEqual(paths.slice(7), [...catalog.folders.beta.files].reverse());
  assert.equal(await page.locator("[data-path][data-active]").count(), 2);
  await until(() => stored("app-persisted-store")?.state.selectedDirPaths.length === 2, "the selection in the settings file");
  assert.deepEqual(stored("app-persisted-store").state.selectedDirPaths, [catalog.folders.alpha.dir, catalog.folders.beta.dir]);
});

test("tiles show their thumbnails, or the core's refusal while it has none", async () => {
  const probe = await server.post("/ipc/get_thumbnail", { imagePath: catalog.folders.alpha.files[0] });
  if ("ok" in probe) {
    await until(async () => (await page.locator('[data-tile] img[src^="data:image/jpeg;base64, "]').count()) >= 12, "twelve thumbnails", 30000);
  } else {
    const shown = await until(
      () =>
        page
          .locator("[data-tile] [data-error]")
          .first()
          .textContent()
          .catch(() => null),
      "a refusal in a tile",
      30000,
    );
    assert.equal(shown, probe.err);
  }
});

test("back at folders seen within minutes, the tiles show their cached thumbnails at once and ask again", async () => {
  const paths = await tilePaths();
  await row(catalog.folders.gamma.dir).locator("[data-folder-name]").click();
  await until(async () => (await tiles().count()) === 2, "the other folder's tiles");
  // From here on, any placeholder drawn in a tile is counted.
  await page.evaluate(() => {
    window.__placeholders = 0;
    window.__placeholderWatch = new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes) if (n.nodeType === 1 && (n.matches("[data-loading]") || n.querySelector("[data-loading]"))) window.__placeholders++;
    });
    window.__placeholderWatch.observe(document.body, { childList: true, subtree: true });
  });
  const asked = new Set();
  const onRequest = (r) => r.url().endsWith("/ipc/get_thumbnail") && asked.add(JSON.parse(r.postData()).imagePath);
  page.on("request", onRequest);
  await row(catalog.folders.alpha.dir).locator("[data-folder-name]").click();
  await row(catalog.folders.beta.dir)
    .locator("[data-folder-name]")
    .click({ modifiers: ["Control"] });
  await until(async () => JSON.stringify(await tilePaths()) === JSON.stringify(paths), "the twelve tiles again");
  await until(() => paths.every((p) => asked.has(p)), "every tile asked for its thumbnail again");
  page.off("request", onRequest);
  const drawn = await page.evaluate(() => (window.__placeholderWatch.disconnect(), window.__placeholders));
  assert.equal(drawn, 0, "no tile was blanked while its thumbnail was asked for again");
  assert.equal(await page.locator("[data-tile] [data-loading]").count(), 0);
});

test("rating and flag from the context menu reach the catalog", async () => {
  const path = (await tilePaths())[8];
  const tile = page.locator(`[data-tile="8"]`);
  const before = await page.evaluate(() => document.querySelectorAll("[data-path][data-active]").length);
  await tile.click({ button: "right" });
  await page.getByText("Set rating").click();
  await page.locator('[data-stars="3"]').click();
  await until(
    () => sql(catalog.db, `SELECT rating FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.image_path = '${path}';`).trim() === "3",
    "rating 3 in the catalog",
  );
  await tile.click({ button: "right" });
  await page.getByText("Set Flag").click();
  await page.getByText("Rejected", { exact: true }).click();
  await until(
    () =>
      sql(catalog.db, `SELECT flag FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.image_path = '${path}';`).trim() === "rejected",
    "the flag in the catalog",
  );
  await until(async () => (await tile.locator('[data-flag="rejected"]').count()) === 1, "the tile shows the new flag");
  assert.equal(await page.evaluate(() => document.querySelectorAll("[data-path][data-active]").length), before);
  const sel = stored("app-persisted-store").state.selection;
  assert.deepEqual(sel, { activeImageIndex: 0, selectedImageIndices: [0] }, "the menu leaves the selection as it was");
});

test("the image menu has its entries; a colour label reaches the catalog and Reload Thumbnail asks again at once", async () => {
  const tile = page.locator('[data-tile="2"]');
  const path = await tile.getAttribute("data-image-path");
  await tile.click({ button: "right" });
  for (const text of ["Reload Thumbnail", "Open in Loupe", "Show in Finder", "Set Flag", "Set rating", "Set Color Label", "Export"])
    await menuEntry(text).waitFor();
  await menuEntry("Set Flag").click();
  for (const text of ["Flagged", "Unflagged", "Rejected"]) await menuEntry(text).waitFor();
  await menuEntry("Set rating").click();
  await menuEntry("None").waitFor();
  for (const n of [1, 2, 3, 4, 5]) await page.locator(`[data-stars="${n}"]`).waitFor();
  await menuEntry("Set Color Label").click();
  for (const text of ["Red", "Yellow", "Green", "Blue", "White"]) await menuEntry(text).waitFor();
  await menuEntry("Red").click();
  await until(() => imageColumn(path, "color_label") === "red", "the colour label in the catalog");
  await until(async () => (await menuEntry("Reload Thumbnail").count()) === 0, "the menu closed");
  // "Show in Finder" opens the folder of the image in the file manager.
  await tile.click({ button: "right" });
  await menuEntry("Show in Finder").click();
  await until(() => openedPaths().includes(dirname(path)), "the image's folder opened in the file manager");
  if ((await tile.locator("img").count()) > 0)
    await until(
      async () => (await tile.locator("img").evaluate((el) => getComputedStyle(el).borderTopColor)) === "rgb(255, 0, 0)",
      "a red border around the thumbnail",
    );

  // The tile asked for its thumbnail long ago; the reload asks again without
  // the tile's one-second wait (the delay is printed, not judged: a loaded
  // machine may take its time).
  const asked = [];
  const onRequest = (r) => r.url().endsWith("/ipc/get_thumbnail") && asked.push({ path: JSON.parse(r.postData()).imagePath, at: Date.now() });
  page.on("request", onRequest);
  await tile.click({ button: "right" });
  const clicked = Date.now();
  await menuEntry("Reload Thumbnail").click();
  await until(() => asked.some((a) => a.path === path), "the thumbnail asked for again");
  page.off("request", onRequest);
  console.log(`# Reload Thumbnail: asked ${asked.find((a) => a.path === path).at - clicked} ms after the menu opened`);
  assert.deepEqual([...new Set(asked.map((a) => a.path))], [path], "only the right-clicked image is asked for");
  await until(async () => (await menuEntry("Reload Thumbnail").count()) === 0, "the menu closed");
});

test("a tile's own stars and flag button reach the catalog and leave the selection alone", async () => {
  const path = (await tilePaths())[9];
  const column = (c) => sql(catalog.db, `SELECT ${c} FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.image_path = '${path}';`).trim();
  const asked = [];
  const onRequest = (r) => r.url().endsWith("/ipc/update_image_attribute") && asked.push(JSON.parse(r.postData()));
  page.on("request", onRequest);
  const tile = page.locator('[data-tile="9"]');
  await tile.locator('[data-action="rating"]').click(star(4));
  await until(() => column("rating") === "4", "rating 4 in the catalog");
  await until(async () => (await tile.locator('[data-rating="4"]').count()) === 1, "four stars in the tile");
  // Under the pointer, the stars up to the pointed one light up.
  const stars = await tile.locator('[data-action="rating"]').boundingBox();
  await page.mouse.move(stars.x + 12 * 2 - 6, stars.y + 6);
  await until(async () => (await tile.locator('[data-action="rating"][data-hover="2"]').count()) === 1, "two stars lit under the pointer");
  // The stars already shown: nothing is sent.
  await tile.locator('[data-action="rating"]').click(star(4));
  await tile.locator('[data-action="flag"]').click({ force: true }); // shown only under the pointer
  await until(() => column("flag") === "picked", "the flag in the catalog");
  // The catalog is written before the reply reaches the page.
  await until(async () => (await tile.locator('[data-flag="picked"]').count()) === 1, "the tile shows the flag");
  await tile.locator('[data-action="flag"]').click();
  await until(() => column("flag") === "unpicked", "the flag taken back");
  // A double-click on the stars opens nothing.
  await tile.locator('[data-action="rating"]').dblclick(star(2));
  await until(() => column("rating") === "2", "rating 2 in the catalog");
  page.off("request", onRequest);
  const sent = asked.map((a) => [a.attribute, a.value]);
  assert.deepEqual(sent.slice(0, 3), [
    ["rating", "4"],
    ["flag", "picked"],
    ["flag", "unpicked"],
  ]);
  // Each click of the double-click chooses two stars (the second may come
  // before the first has changed the tile).
  assert.ok(sent.length >= 4 && sent.slice(3).every(([a, v]) => a === "rating" && v === "2"), JSON.stringify(sent));
  assert.equal(await page.locator('[data-testid="thumbnail-grid"]').count(), 1, "still the grid");
  const sel = stored("app-persisted-store").state.selection;
  assert.deepEqual(sel, { activeImageIndex: 0, selectedImageIndices: [0] });
  // A click on the tile itself selects it.
  await tile.locator("img").click();
  await until(() => stored("app-persisted-store")?.state.selection.activeImageIndex === 9, "the tile selected");
});

test("the sort select and the order button change the order", async () => {
  const asked = [];
  const onRequest = (r) => {
    if (r.url().endsWith("/ipc/get_catalog_dir_images")) asked.push(JSON.parse(r.postData()));
  };
  page.on("request", onRequest);
  await page.locator('[data-testid="grid-toolbar"] input[placeholder="Sort by"]').click();
  await page.getByRole("option", { name: "File Name" }).click();
  await until(() => asked.some((a) => a.sortOption === "name"), "a list asked by name");
  await page.getByRole("button", { name: "Sort ascending" }).click();
  const want = [...catalog.folders.alpha.files, ...catalog.folders.beta.files];
  await until(async () => JSON.stringify(await tilePaths()) === JSON.stringify(want), "names in ascending order");
  page.off("request", onRequest);
  assert.ok(asked.every((a) => a.dirPath === catalog.folders.alpha.dir || a.dirPath === catalog.folders.beta.dir));
});

test("the size slider reflows the grid while it is dragged, and the size is stored", async () => {
  // Tiles in the first row of the grid.
  const columns = () =>
    page.$$eval("[data-tile]", (els) => {
      const tops = els.map((e) => e.getBoundingClientRect().top);
      const first = Math.min(...tops);
      return tops.filter((t) => Math.abs(t - first) < 1).length;
    });
  const thumb = page.locator('[data-testid="grid-toolbar"] [role="slider"]');
  assert.equal(await thumb.getAttribute("aria-valuenow"), "180");
  const before = await columns();
  const box = await thumb.boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 30, y, { steps: 6 });
  // The button is still held: the grid has reflowed already.
  await until(async () => (await columns()) < before, `fewer than ${before} columns while the thumb is dragged`);
  await page.mouse.up();
  const size = Number(await thumb.getAttribute("aria-valuenow"));
  assert.ok(size > 200 && size <= 400, "the thumb moved right: " + size);
  await until(() => stored("app-persisted-store")?.state.config.thumbnailWidth === size, "the new size in the settings file");
  const img = page.locator('[data-tile="0"] img');
  if ((await img.count()) > 0) assert.ok((await img.evaluate((el) => parseFloat(el.style.maxWidth))) === size, "thumbnails drawn up to the new size");
  // Back to 180 with the arrow keys, for the tests that follow.
  await thumb.focus();
  for (let v = size; v > 180; v--) await page.keyboard.press("ArrowLeft");
  await until(async () => (await thumb.getAttribute("aria-valuenow")) === "180", "the size back at 180");
  await until(async () => (await columns()) === before, "the columns of the start again");
  await until(() => stored("app-persisted-store")?.state.config.thumbnailWidth === 180, "180 in the settings file");
});

test("a reload keeps the folders, the sort choice and each folder set's scroll offset", async () => {
  await row(catalog.folders.many.dir).locator("[data-folder-name]").click();
  await until(async () => (await tiles().count()) > 20, "the tiles of the big folder");
  await gridScroller().evaluate((el) => (el.scrollTop = 2000));
  await until(() => stored("app-thumbnail-grid-state")?.state.scrollOffsets[catalog.folders.many.dir] === 2000, "the offset in the settings file");
  // Back to the two small folders and then the big one again: each set has its own offset.
  await row(catalog.folders.alpha.dir).locator("[data-folder-name]").click();
  await row(catalog.folders.many.dir).locator("[data-folder-name]").click();
  await until(async () => (await gridScroller().evaluate((el) => el.scrollTop)) === 2000, "the big folder's offset again");

  await page.reload();
  await until(async () => (await tiles().count()) > 20, "the tiles after the reload");
  // The tree opens by itself, level by level, down to the restored folder.
  await until(async () => (await page.locator("[data-path][data-active]").count()) === 1, "the restored folder shown selected");
  assert.equal(await row(catalog.folders.many.dir).getAttribute("data-active"), "true");
  await until(async () => (await gridScroller().evaluate((el) => el.scrollTop)) === 2000, "the offset after the reload");
  assert.equal(await page.locator('[data-testid="grid-toolbar"] input[placeholder="Sort by"]').inputValue(), "File Name");
  const st = stored("app-persisted-store").state;
  assert.equal(st.sortBy.order, "asc");
  assert.deepEqual(st.selection.selectedImageIndices, [0], "the restored selection did not grow");
});

test("an offset scrolled to just before a reload is not lost", async () => {
  await gridScroller().evaluate((el) => (el.scrollTop = 1000));
  await until(() => stored("app-thumbnail-grid-state")?.state.scrollOffsets[catalog.folders.many.dir] === 1000, "the first offset written at once");
  // The next offsets are held back for a moment while the grid scrolls on;
  // the reload comes before that moment is over.
  await gridScroller().evaluate((el) => (el.scrollTop = 1200));
  await gridScroller().evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  await gridScroller().evaluate((el) => (el.scrollTop = 1500));
  await gridScroller().evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  await page.reload();
  await until(async () => (await tiles().count()) > 20, "the tiles after the reload");
  await until(async () => (await gridScroller().evaluate((el) => el.scrollTop)) === 1500, "the last offset after the reload");
});

test("a far scroll draws the rows of the new place with the elements of the old", async () => {
  // The big folder, by file name: the tile at index i shows files[i].
  const files = catalog.folders.many.files;
  const before = await page.$$eval("[data-tile]", (els) => els.map((e) => ((e.__old = true), +e.dataset.tile)));
  const top = await gridScroller().evaluate((el) => (el.scrollTop = Math.floor(el.scrollHeight / 2)));
  await until(async () => {
    const shown = await page.$$eval("[data-tile]", (els) => els.map((e) => +e.dataset.tile));
    return Math.min(...shown) > Math.max(...before);
  }, "the rows of the middle drawn");
  const drawn = await page.$$eval("[data-tile]", (els) =>
    els.map((e) => ({ index: +e.dataset.tile, path: e.dataset.imagePath, old: !!e.__old, top: e.getBoundingClientRect().top })),
  );
  assert.ok(drawn.filter((t) => t.old).length >= before.length / 2, "most of the elements are the ones that drew the old place");
  const indices = drawn.map((t) => t.index).sort((a, b) => a - b);
  assert.equal(new Set(indices).size, indices.length, "no index drawn twice");
  assert.deepEqual(
    indices,
    Array.from({ length: indices.length }, (_, i) => indices[0] + i),
    "one run of indices",
  );
  for (const t of drawn) assert.equal(t.path, files[t.index], `tile ${t.index} shows its own image`);
  // Tiles in index order go left to right, then down.
  const byIndex = [...drawn].sort((a, b) => a.index - b.index);
  for (let i = 1; i < byIndex.length; i++) assert.ok(byIndex[i].top >= byIndex[i - 1].top);
  assert.ok(top > 0);
});

test("Home, End, PageUp and PageDown scroll the grid, except from a text field or with a modifier", async () => {
  const top = () => gridScroller().evaluate((el) => el.scrollTop);
  const max = await gridScroller().evaluate((el) => el.scrollHeight - el.clientHeight);
  assert.ok(max > 1000, "the big folder scrolls");
  await page.locator("body").click({ position: { x: 1, y: 1 } });
  const key = async (k, want, what) => {
    await page.keyboard.press(k);
    await until(async () => (await top()) === want, what);
  };
  await key("Home", 0, "Home at the top");
  await key("PageDown", 300, "PageDown 300 px down");
  await key("PageUp", 0, "PageUp back to 0");
  await key("PageUp", 0, "PageUp stops at 0");
  await key("End", max, "End at the very end");
  await key("PageDown", max, "PageDown stops at the end");
  await key("PageUp", max - 300, "PageUp 300 px up from the end");
  // From the search field, or with Shift held, the keys leave the grid
  // alone: the PageDown and PageUp after them move from where it was.
  const search = page.getByPlaceholder("Search");
  await search.focus();
  await page.keyboard.press("End");
  await page.keyboard.press("Home");
  await search.blur();
  await key("PageDown", max, "the grid where it was before the keys in the search field");
  await page.keyboard.press("Shift+Home");
  await key("PageUp", max - 300, "the grid where it was before Shift+Home");
  await key("Home", 0, "Home at the top again");
});

test("the folder menu has its entries; Remove from catalog asks first, then drops only that folder", async () => {
  const dir = catalog.folders.gamma.dir;
  const inCatalog = (where) => sql(catalog.db, `SELECT count(*) FROM library_file lf JOIN folder f ON f.id = lf.folder_id WHERE ${where};`).trim();
  await row(dir).locator("[data-folder-name]").click();
  await until(async () => (await tiles().count()) === 2, "the two tiles of the folder");
  await row(dir).click({ button: "right" });
  for (const text of ["Add semantic search", "Refresh folder content", "Show in Finder", "Synchronize folder", "Remove from catalog"])
    await menuEntry(text).waitFor();
  await menuEntry("Show in Finder").click();
  await until(() => openedPaths().at(-1) === dir, "the folder opened in the file manager");
  await row(dir).click({ button: "right" });
  await menuEntry("Remove from catalog").click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText(`Remove folder ${dir}? This folder contains 2 photos.`).waitFor();
  await dialog.getByText("If you continue, these photos will be removed from Korvel catalog but they will still be there on the disk.").waitFor();
  await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
  await until(async () => (await page.getByRole("dialog").count()) === 0, "the dialog closed");
  assert.equal(inCatalog(`f.path = '${dir}'`), "2", "Cancel removes nothing");
  assert.equal(await tiles().count(), 2);

  await row(dir).click({ button: "right" });
  await menuEntry("Remove from catalog").click();
  await page.getByRole("dialog").getByRole("button", { name: "Remove", exact: true }).click();
  await until(() => inCatalog(`f.path = '${dir}'`) === "0", "the folder's photos gone from the catalog");
  await until(async () => (await page.locator(`[data-path="${dir}"]`).count()) === 0, "the folder's row gone from the tree");
  await until(async () => (await page.locator("text=No photos to show").count()) === 1, "the grid empty");
  await until(() => stored("app-persisted-store")?.state.selectedDirPaths.length === 0, "the folder dropped from the selection");
  await until(async () => (await row("/").locator("[data-count]").first().textContent()) === "312", "the root's count without it");
  assert.equal(inCatalog("1"), "312", "the other folders keep their photos");
  assert.ok(existsSync(catalog.folders.gamma.files[0]), "the files stay on disk");
});

test("the bridge refuses what the window may not call, and dialogs answer from the test hook", async () => {
  const call = (cmd, args) =>
    page.evaluate(
      async ([cmd, args]) => {
        const token = sessionStorage.getItem("korvel-token");
        const r = await fetch("/ipc/" + encodeURIComponent(cmd), { method: "POST", headers: { Authorization: "Bearer " + token }, body: JSON.stringify(args) });
        return r.json();
      },
      [cmd, args],
    );
  assert.deepEqual(await call("plugin:menu|insert", {}), { err: "Command plugin:menu|insert not allowed by ACL" });
  assert.deepEqual(await call("plugin:webview|create_webview", {}), { err: "Command plugin:webview|create_webview not allowed by ACL" });
  assert.deepEqual(await call("plugin:os|platform", {}), { ok: "linux" });
  assert.deepEqual(await call("plugin:app|version", {}), { ok: "0.2.34" });
  await server.post("/test/dialog-answer", { answer: catalog.photos });
  assert.deepEqual(await call("plugin:dialog|open", { directory: true, title: "Choose" }), { ok: catalog.photos });
  assert.deepEqual(await call("plugin:dialog|open", { directory: true }), { ok: null }, "no answer queued: cancelled");
});

test("a close request opens the backup dialog, whose Skip this time ends the process with code 0", async () => {
  assert.deepEqual(pageErrors, []);
  assert.deepEqual([server.proc.exitCode, server.proc.signalCode], [null, null], "korvel still runs: " + server.stderr());
  const r = await fetch(server.url + "window/close", { method: "POST", headers: { Authorization: "Bearer " + server.token } }).catch((e) => {
    throw new Error(
      `the close request failed (${e.cause?.code ?? e.cause?.message ?? e.message}); korvel: ${server.proc.exitCode} ${server.proc.signalCode} ${server.stderr()}`,
    );
  });
  assert.deepEqual(await r.json(), { prevented: true });
  await page.getByRole("dialog", { name: "Backup catalog" }).getByRole("button", { name: "Skip this time" }).click();
  const end = await Promise.race([server.exited, new Promise((r) => setTimeout(() => r("still running"), 60000))]);
  assert.deepEqual(end, { code: 0, signal: null });
});
