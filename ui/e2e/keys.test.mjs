// The keyboard map, the shortcut sheet and the deletion confirmations, in
// Debian's Chromium against `korvel --serve`.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { makeHome, catalogSql, sql, serve, launch, readSettings, settingsPath, cleanup, routeAssets } from "./harness.mjs";

let catalog, server, browser, page;
const pageErrors = [];
const N = 12;

const stored = () => {
  const s = readSettings(catalog);
  return s && s["app-persisted-store"] ? JSON.parse(s["app-persisted-store"]).state : null;
};
async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what} did not happen within ${ms} ms (last: ${JSON.stringify(last)})`);
}
const tilePath = (i) => page.locator(`[data-tile="${i}"]`).getAttribute("data-image-path");
const column = (path, c) =>
  sql(catalog.db, `SELECT ${c} FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.image_path = '${path}';`).trim();
const selection = () => stored()?.selection;
const sameSelection = (want) => async () => JSON.stringify(selection()) === JSON.stringify(want) && selection();
// The page keeps its selection in the settings file; waiting for the file
// to say so is waiting for the page.
const expectSelection = (active, selected, what) =>
  until(sameSelection({ activeImageIndex: active, selectedImageIndices: selected }), what ?? `selection ${active} ${JSON.stringify(selected)}`);
// A key press as a keyboard of another layout sends it: the character it
// gives and the physical key it is.
const pressAs = (key, code, mods = {}) =>
  page.evaluate(
    ([key, code, mods]) => document.documentElement.dispatchEvent(new KeyboardEvent("keydown", { key, code, bubbles: true, cancelable: true, ...mods })),
    [key, code, mods],
  );
const columns = () =>
  page.$$eval("[data-tile]", (els) => {
    const tops = els.map((e) => e.getBoundingClientRect().top);
    return tops.filter((t) => t === Math.min(...tops)).length;
  });

// The settings file as the page would have left it: the folder selected.
function seedSettings(state) {
  const p = settingsPath(catalog);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, JSON.stringify({ "app-persisted-store": JSON.stringify({ state, version: 0 }) }));
}
async function openPage() {
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await routeAssets(page);
  await page.goto(server.page);
  await until(async () => (await page.locator("[data-tile]").count()) > 0, "the tiles of the selected folder");
  // The grid has the focus, as after a click in it.
  await page.locator('[data-testid="thumbnail-grid"]').focus();
}

before(async () => {
  catalog = makeHome({ keys: N });
  seedSettings({ selectedDirPaths: [catalog.folders.keys.dir] });
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  browser = await launch();
  await openPage();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (catalog) cleanup(catalog);
});

test("rating, label and flag keys: a digit rates in place, Shift with any digit key rates and advances on any layout", async () => {
  await page.locator('[data-tile="0"]').click();
  const p0 = await tilePath(0);
  await page.keyboard.press("2");
  await until(() => column(p0, "rating") === "2", "rating 2 from the key 2");
  await expectSelection(0, [0], "no advance without Shift");
  // In the grid a plain 0 removes the rating, in place.
  await page.keyboard.press("0");
  await until(() => column(p0, "rating") === "0", "no rating after the key 0");
  await expectSelection(0, [0], "no advance after 0");

  // Shift with 0 to 5 on a US keyboard gives ")", "!", "@", "#", "$", "%".
  for (const d of [1, 2, 0, 3, 4, 5]) {
    const at = [1, 2, 0, 3, 4, 5].indexOf(d);
    const path = await tilePath(at);
    await page.keyboard.press(`Shift+Digit${d}`);
    await until(() => column(path, "rating") === String(d), `rating ${d} from Shift+${d}`);
    await expectSelection(at + 1, [at + 1], `the next image after Shift+${d}`);
  }
  // Other layouts: Shift+0 gives "=" on a German keyboard, and a French
  // keyboard's digit row gives digits only with Shift.
  let path = await tilePath(6);
  await pressAs("=", "Digit0", { shiftKey: true });
  await expectSelection(7, [7], "the next image after a German Shift+0");
  assert.equal(column(path, "rating"), "0");
  assert.equal(stored().config.thumbnailWidth, 180, "Shift+0 giving '=' does not also change the grid size");
  path = await tilePath(7);
  await pressAs("4", "Digit4", { shiftKey: true });
  await until(() => column(path, "rating") === "4", "rating 4 from a French Shift+4");
  await expectSelection(8, [8]);
  // Colour labels, and Shift+6 to 9 by the key's place.
  path = await tilePath(8);
  await page.keyboard.press("7");
  await until(() => column(path, "color_label") === "yellow", "yellow from 7");
  await page.keyboard.press("Shift+Digit6");
  await until(() => column(path, "color_label") === "red", "red from Shift+6");
  await expectSelection(9, [9]);
  path = await tilePath(9);
  await page.keyboard.press("p");
  await until(() => column(path, "flag") === "picked", "picked from p");
  await page.keyboard.press("Shift+X");
  await until(() => column(path, "flag") === "rejected", "rejected from Shift+X");
  await expectSelection(10, [10]);
  await page.keyboard.press("u");
  path = await tilePath(10);
  await until(() => column(path, "flag") === "unpicked", "unpicked from u");

  // Keys typed into the search box are the box's.
  const before = column(path, "rating");
  await page.getByPlaceholder("Search").click();
  await page.keyboard.type("35");
  await page.waitForTimeout(300);
  assert.equal(column(path, "rating"), before);
  assert.equal(await page.getByPlaceholder("Search").inputValue(), "35");
  await page.getByPlaceholder("Search").fill("");
  await page.locator('[data-testid="thumbnail-grid"]').focus();
});

test("arrows move by one image and by one row; Shift extends the selection; Ctrl+A and Ctrl+D select all and none", async () => {
  await page.locator('[data-tile="0"]').click();
  await expectSelection(0, [0]);
  const c = await columns();
  assert.ok(c >= 2 && c < N, `several columns (${c})`);
  await page.keyboard.press("ArrowRight");
  await expectSelection(1, [1]);
  await page.keyboard.press("l");
  await expectSelection(2, [2]);
  await page.keyboard.press("ArrowDown");
  await expectSelection(2 + c, [2 + c], "one row down");
  await page.keyboard.press("k");
  await expectSelection(2, [2], "one row up");
  await page.keyboard.press("ArrowUp");
  await page.waitForTimeout(200);
  await expectSelection(2, [2], "no row above the first");
  await page.keyboard.press("ArrowLeft");
  await expectSelection(1, [1]);

  await page.keyboard.press("Shift+ArrowRight");
  await expectSelection(1, [1, 2]);
  await page.keyboard.press("Shift+ArrowRight");
  await expectSelection(1, [1, 2, 3]);
  await page.keyboard.press("Shift+ArrowLeft");
  await expectSelection(1, [1, 2], "Shift+Left shrinks from the far end");
  await page.keyboard.press("Shift+ArrowDown");
  await expectSelection(
    1,
    Array.from({ length: Math.min(N - 1, 2 + c) }, (_, i) => i + 1),
    "Shift+Down adds a row",
  );

  await page.keyboard.press("Control+a");
  await expectSelection(
    1,
    Array.from({ length: N }, (_, i) => i),
    "select all",
  );
  await page.keyboard.press("Control+d");
  await expectSelection(1, [], "deselect all keeps the active index");
  await page.keyboard.press("Control+a");
  await page.keyboard.press("Control+Shift+A");
  await expectSelection(1, []);
});

test("panel keys: F7, Tab and T switch the panels and the toolbar; Tab leaves text fields alone", async () => {
  const tree = page.locator('[data-testid="file-tree"]');
  await page.keyboard.press("F7");
  await until(async () => (await tree.count()) === 0, "the left panel hidden");
  await page.keyboard.press("Tab");
  await until(async () => (await tree.count()) === 1 && stored().config.ui.showRightPanel, "Tab shows the hidden panel");
  await page.keyboard.press("Tab");
  await until(() => !stored().config.ui.showLeftPanel && !stored().config.ui.showRightPanel, "Tab hides both");
  await page.keyboard.press("Shift+Tab");
  await until(() => stored().config.ui.showLeftPanel && stored().config.ui.showRightPanel, "Shift+Tab shows both");
  await page.keyboard.press("t");
  await until(() => !stored().config.ui.showToolbar, "T hides the toolbar");
  await page.keyboard.press("Control+t");
  await page.waitForTimeout(200);
  assert.equal(stored().config.ui.showToolbar, false, "Ctrl+T is not T");
  await page.keyboard.press("t");
  await until(() => stored().config.ui.showToolbar, "T shows it again");
  await page.keyboard.press("Backslash");
  await until(() => !stored().config.ui.showFilterBar, "the backslash key hides the filter bar");
  await page.keyboard.press("Backslash");
  await until(() => stored().config.ui.showFilterBar, "and shows it again");
  await page.keyboard.press("=");
  await until(() => stored().config.thumbnailWidth === 195, "= makes the thumbnails larger");
  await page.keyboard.press("-");
  await until(() => stored().config.thumbnailWidth === 180, "- makes them smaller");

  await page.getByPlaceholder("Search").click();
  await page.keyboard.press("Tab");
  await page.waitForTimeout(200);
  assert.equal(stored().config.ui.showLeftPanel, true, "Tab in a text field moves the focus only");
  await page.locator('[data-testid="thumbnail-grid"]').focus();
});

test("Shift+? opens the Keyboard Shortcuts sheet with the Linux keys and the key that works for the filter pane", async () => {
  await page.keyboard.press("Shift+Slash");
  const sheet = page.getByRole("dialog", { name: "Keyboard Shortcuts" });
  await sheet.waitFor();
  const rows = sheet.locator("[data-shortcut-row]");
  await until(async () => (await rows.nth(27).locator("[data-keys]").textContent()) === "Ctrl + A", "the Linux column");
  assert.equal(await rows.count(), 35);
  assert.equal(await rows.nth(28).locator("[data-keys]").textContent(), "Ctrl + Shift + A or Ctrl + D");
  assert.equal(await rows.nth(26).locator("[data-keys]").textContent(), "\\");
  assert.equal(await rows.nth(12).locator("[data-keys]").textContent(), "Shift + 1-5");
  await page.keyboard.press("Escape");
  await until(async () => (await sheet.count()) === 0, "Escape closes the sheet");
});

test("deleting selected and rejected images asks once, and Delete removes the files and refreshes the grid and the folder counts", async () => {
  const tiles = page.locator("[data-tile]");
  const count = await tiles.count();
  // The folder's row and the root's count the catalog's photos in and below them.
  const counts = () => Promise.all(["/", catalog.folders.keys.dir].map((p) => page.locator(`[data-path="${p}"] [data-count]`).first().textContent()));
  const countsAre = (n) => until(async () => JSON.stringify(await counts()) === JSON.stringify([String(n), String(n)]), `the folder counts at ${n}`);
  await countsAre(count);
  await page.locator('[data-tile="3"]').click();
  const one = await tilePath(3);
  await page.keyboard.press("Shift+Backspace");
  const dialog = page.getByRole("dialog", { name: "Delete selected images" });
  await dialog.waitFor();
  assert.equal(await dialog.locator("p").first().textContent(), "Are you sure you want to delete 1 image? This action cannot be undone.");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await until(async () => (await dialog.count()) === 0, "Cancel closes it");
  assert.ok(existsSync(one), "Cancel deletes nothing");
  // Escape closes it too.
  await page.keyboard.press("Shift+Backspace");
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await until(async () => (await dialog.count()) === 0, "Escape closes it");

  await page.locator('[data-tile="4"]').click({ modifiers: ["Shift"] });
  const two = await tilePath(4);
  await page.keyboard.press("Shift+Backspace");
  await dialog.waitFor();
  assert.equal(await dialog.locator("p").first().textContent(), "Are you sure you want to delete 2 images? This action cannot be undone.");
  await dialog.getByRole("button", { name: "Delete" }).click();
  await until(() => !existsSync(one) && !existsSync(two), "both files gone");
  await until(async () => (await tiles.count()) === count - 2, "the grid without them");
  await countsAre(count - 2);
  assert.equal(column(one, "image.id"), "", "the catalog row gone");
  assert.ok(!(await page.$$eval("[data-tile]", (els) => els.map((e) => e.dataset.imagePath))).includes(one));

  // Two rejected images.
  const r1 = await tilePath(0);
  const r2 = await tilePath(2);
  await page.locator('[data-tile="0"]').click();
  await page.keyboard.press("x");
  await page.locator('[data-tile="2"]').click();
  await page.keyboard.press("x");
  await until(() => column(r1, "flag") === "rejected" && column(r2, "flag") === "rejected", "two rejected");
  // With those an earlier test rejected.
  const all = sql(catalog.db, "SELECT image_path FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE flag = 'rejected';").trim().split("\n");
  assert.ok(all.length >= 2);
  await page.keyboard.press("Control+Backspace");
  const rejected = page.getByRole("dialog", { name: "Delete rejected images" });
  await rejected.waitFor();
  assert.equal(
    await rejected.locator("p").first().textContent(),
    `Are you sure you want to delete ${all.length} rejected images? This action cannot be undone.`,
  );
  await rejected.getByRole("button", { name: "Delete" }).click();
  await until(() => all.every((p) => !existsSync(p)), "the rejected files gone");
  await until(async () => (await tiles.count()) === count - 2 - all.length, "the grid without them");
  await countsAre(count - 2 - all.length);
  assert.deepEqual(pageErrors, []);
});

test("with auto advance on, a rating key on one image moves on; on a selection it rates all and moves within it", async () => {
  await page.close();
  await server.stop();
  seedSettings({ selectedDirPaths: [catalog.folders.keys.dir], config: { autoAdvance: true } });
  server = await serve(catalog);
  await openPage();
  await page.locator('[data-tile="1"]').click();
  const p1 = await tilePath(1);
  await page.keyboard.press("3");
  await until(() => column(p1, "rating") === "3", "rating 3");
  await expectSelection(2, [2], "the next image, alone");
  const p3 = await tilePath(3);
  const p4 = await tilePath(4);
  await page.locator('[data-tile="3"]').click();
  await page.locator('[data-tile="4"]').click({ modifiers: ["Control"] });
  await expectSelection(3, [3, 4]);
  await page.keyboard.press("5");
  await until(() => column(p3, "rating") === "5" && column(p4, "rating") === "5", "both rated 5");
  await expectSelection(4, [3, 4], "the next selected image becomes active");
  assert.deepEqual(pageErrors, []);
});
