// The library filter bar and the column browser in Debian's Chromium
// against `korvel --serve`: each filter narrows the grid the way the
// catalog says it should. The speed figures at the end are printed, not
// asserted.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { makeHome, catalogSql, sql, serve, launch, readSettings, routeAssets, selectOnFirstVisit, until, stopAll, tilesWhollyInView } from "./harness.mjs";

const BIG = 10000;
let catalog, server, browser, page;
const pageErrors = [];
const listRequests = [];

const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";
const tiles = () => page.locator("[data-tile]");
const tilePaths = () => page.$$eval("[data-tile]", (els) => els.sort((a, b) => +a.dataset.tile - +b.dataset.tile).map((e) => e.dataset.imagePath));
const lib = () => catalog.folders.lib.files;
const bar = () => page.locator('[data-testid="filter-bar"]');
const barButton = (label) => bar().locator(`[data-filter-button="${label}"]`);
const column = (k) => page.locator(`[data-column="${k}"]`);
const rowsOf = (k) =>
  column(k).evaluate((el) =>
    [...el.querySelectorAll("[data-value-row]")].map((b) => [b.dataset.valueRow, b.querySelector("[data-count]").textContent, b.hasAttribute("data-active")]),
  );
// The images of the small folder that a condition keeps, newest first (the
// grid's order: capture times ascend with the file names).
const expected = (keep) =>
  lib()
    .filter((_, i) => keep(i))
    .reverse();

const showsExactly = async (paths, what) => {
  await until(async () => JSON.stringify(await tilePaths()) === JSON.stringify(paths), what);
};

// The small folder: image i has rating i % 6, colour label red for every
// fourth, title "harbour <i>" for i < 3, year 2023 for even i (else 2024),
// and a camera for all but i % 5 == 0 (no camera: "Unknown").
const rating = (i) => i % 6;
const isRed = (i) => i % 4 === 0;
const isPicked = (i) => i % 3 === 0;
const year = (i) => (i % 2 === 0 ? "2023" : "2024");
const camera = (i) => (i % 5 === 0 ? null : i % 2 === 0 ? "Canon" : "Nikon");

before(async () => {
  catalog = makeHome({ lib: 12, big: BIG }, { writeFiles: false });
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  const byName = (path) => `(SELECT image.id FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.image_path = ${q(path)})`;
  const lines = ["BEGIN;"];
  lib().forEach((path, i) => {
    lines.push(
      `UPDATE image SET rating = ${rating(i)}, color_label = '${isRed(i) ? "red" : "none"}' WHERE id = ${byName(path)};`,
      `INSERT INTO exif (image_id, date_year, camera_make) VALUES (${byName(path)}, '${year(i)}', ${camera(i) ? q(camera(i)) : "NULL"});`,
      `INSERT INTO iptc (image_id, title) VALUES (${byName(path)}, ${i < 3 ? q("harbour " + i) : "NULL"});`,
    );
  });
  // The big folder: every tenth image red (from the second), four years,
  // three cameras and two lenses, and its (empty) IPTC rows, as an ingest
  // makes them.
  const big = `(SELECT id FROM folder WHERE path = ${q(catalog.folders.big.dir)})`;
  lines.push(
    `UPDATE image SET color_label = CASE WHEN CAST(substr(lf.base_name, -5) AS INTEGER) % 10 = 1 THEN 'red' ELSE 'none' END,
       rating = CAST(substr(lf.base_name, -5) AS INTEGER) % 6
     FROM library_file lf WHERE lf.id = image.library_file_id AND lf.folder_id = ${big};`,
    `INSERT INTO exif (image_id, date_year, camera_make, lens_specification)
     SELECT image.id, 2020 + (image.id % 4), 'Camera ' || (image.id % 3), 'Lens ' || (image.id % 2)
     FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.folder_id = ${big};`,
    `INSERT INTO iptc (image_id) SELECT image.id FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.folder_id = ${big};`,
    "COMMIT;",
  );
  sql(catalog.db, lines.join("\n"));
  browser = await launch();
  await selectOnFirstVisit(browser, server, catalog.folders.lib.dir);
  page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("request", (r) => {
    if (r.url().includes("get_catalog_dir_images")) listRequests.push(JSON.parse(r.postData() || "{}"));
  });
  await routeAssets(page);
  await page.goto(server.page);
  await until(async () => (await tiles().count()) === 12, "the small folder's twelve tiles");
});

after(() => stopAll({ browser, server, catalog }));

test("the text filter waits 500 ms after the last key and then narrows the grid once", async () => {
  await barButton("Text").click();
  const input = bar().getByPlaceholder("Search");
  await input.waitFor();
  const before = listRequests.length;
  await input.pressSequentially("harbour", { delay: 20 });
  await showsExactly(
    expected((i) => i < 3),
    "the three harbour images",
  );
  const sent = listRequests.slice(before);
  assert.equal(sent.length, 1, "one request for the whole word: " + JSON.stringify(sent.map((s) => s.filters?.textFilter)));
  assert.deepEqual(sent[0].filters.textFilter, { searchField: "any", searchText: "harbour", operation: "contains" });
  // "Does Not Contain" turns it round.
  await bar().getByLabel("Operation").click();
  await page.getByRole("option", { name: "Does Not Contain" }).click();
  await showsExactly(
    expected((i) => i >= 3),
    "the nine others",
  );
  // Closed and opened again, and after the single-image view and back: the
  // field shows the text that still filters, and its clear button removes it.
  await barButton("Text").click();
  await until(async () => (await bar().getByPlaceholder("Search").count()) === 0, "the text panel gone");
  await barButton("Text").click();
  assert.equal(await bar().getByPlaceholder("Search").inputValue(), "harbour");
  await page.locator('[data-testid="thumbnail-grid"]').focus();
  await page.keyboard.press("e");
  await until(async () => (await bar().count()) === 0, "the single-image view without the filter bar");
  await page.keyboard.press("g");
  await barButton("Text").click();
  assert.equal(await bar().getByPlaceholder("Search").inputValue(), "harbour");
  assert.equal(await tiles().count(), 9);
  await bar().getByRole("button", { name: "Clear input" }).click();
  await until(async () => (await tiles().count()) === 12, "all twelve again");
  assert.equal(await bar().getByPlaceholder("Search").inputValue(), "");
});

test("a free-text search that cannot run says so and why, and the list stays unfiltered", async () => {
  const box = page.locator("input[data-korvel-search]");
  const message = page.getByText("Free-text search is not available", { exact: false });
  const before = listRequests.length;
  await box.fill("church");
  await box.press("Enter");
  await message.waitFor();
  assert.match(await message.textContent(), /the list is not filtered\. The search model could not be fetched: .*model\.safetensors/);
  assert.ok(
    listRequests.slice(before).some((r) => r.filters?.semanticSearchText === "church"),
    "the list was asked for with the text",
  );
  await until(async () => (await tiles().count()) === 12, "all twelve tiles");
  // Another text: asked again, told again; emptied: the message goes.
  await box.fill("harbour at night");
  await box.press("Enter");
  await until(
    async () => (await message.count()) === 1 && listRequests.some((r) => r.filters?.semanticSearchText === "harbour at night"),
    "the second search told",
  );
  await box.fill("");
  await box.press("Enter");
  await message.waitFor({ state: "detached" });
  assert.equal(await tiles().count(), 12);
});

test("the attribute filter: flag, minimum rating, colour label, and Clear filters", async () => {
  await barButton("Attribute").click();
  const attr = page.locator('[data-testid="attribute-filter"]');
  await attr.getByRole("button", { name: "Picked" }).click();
  await showsExactly(expected(isPicked), "the picked images");
  // A second click on the lit flag asks for unflagged images.
  await attr.getByRole("button", { name: "Picked" }).click();
  await showsExactly(
    expected((i) => !isPicked(i)),
    "the unflagged images",
  );
  await attr.getByRole("button", { name: "Clear filters" }).click();
  await until(async () => (await tiles().count()) === 12, "all twelve after Clear filters");
  // Minimum rating 3, then red on top of it; a second click on red keeps it.
  const stars = attr.locator('[data-testid="minimum-rating"]');
  const box = await stars.boundingBox();
  await stars.click({ position: { x: (box.width / 5) * 2.5, y: box.height / 2 } });
  await showsExactly(
    expected((i) => rating(i) >= 3),
    "rating three or more",
  );
  await attr.locator('[data-filter-color="red"]').click();
  await showsExactly(
    expected((i) => rating(i) >= 3 && isRed(i)),
    "red with three stars or more",
  );
  await attr.locator('[data-filter-color="red"]').click();
  await showsExactly(
    expected((i) => rating(i) >= 3 && isRed(i)),
    "still red",
  );
  // The third star again: rating 0 keeps every rating.
  await stars.click({ position: { x: (box.width / 5) * 2.5, y: box.height / 2 } });
  await showsExactly(expected(isRed), "every red image");
  await attr.locator('[data-filter-color="none"]').click();
  await showsExactly(
    expected((i) => !isRed(i)),
    "the unlabelled images",
  );
  await attr.getByRole("button", { name: "Clear filters" }).click();
  await until(async () => (await tiles().count()) === 12, "all twelve");
  await barButton("Attribute").click();
});

test("the column browser: counts, Unknown, and conditions narrowing the grid and the columns after them", async () => {
  await barButton("Metadata").click();
  const twenty23 = lib().filter((_, i) => year(i) === "2023").length;
  await until(async () => {
    const r = await rowsOf(0);
    return r.length === 3 && r[0][1] === "12" && r;
  }, "the year column's counts");
  const years = Object.fromEntries((await rowsOf(0)).map(([v, n]) => [v, n]));
  assert.deepEqual(years, { All: "12", 2023: String(twenty23), 2024: String(12 - twenty23) });
  const unknownCameras = lib().filter((_, i) => camera(i) === null).length;
  await until(async () => (await rowsOf(1)).some(([v, n]) => v === "Unknown" && n === String(unknownCameras)), "Unknown cameras counted");
  // 2023 narrows the grid and the camera column.
  await column(0).locator('[data-value-row="2023"]').click();
  await showsExactly(
    expected((i) => year(i) === "2023"),
    "the 2023 images",
  );
  await until(async () => (await rowsOf(1))[0][1] === String(twenty23), "the camera column counting 2023 only");
  // A null camera of 2023: "Unknown" keeps the images without one.
  await column(1).locator('[data-value-row="Unknown"]').click();
  await showsExactly(
    expected((i) => year(i) === "2023" && camera(i) === null),
    "2023 without a camera",
  );
  assert.deepEqual((await rowsOf(1)).find(([v]) => v === "Unknown")[2], true, "the Unknown row is marked");
  // The same position switched to Lens: its "Unknown" is another column's
  // value, so neither it nor "All" is marked, while the camera condition
  // stays in force.
  await column(1).getByLabel("Column 2").click();
  await page.getByRole("option", { name: "Lens", exact: true }).click();
  await until(async () => {
    const r = await rowsOf(1);
    return (
      JSON.stringify(r) ===
        JSON.stringify([
          ["All", String(twenty23), false],
          ["Unknown", String(twenty23), false],
        ]) && r
    );
  }, "Lens listed with nothing marked");
  await showsExactly(
    expected((i) => year(i) === "2023" && camera(i) === null),
    "still 2023 without a camera",
  );
  // "All" in the first column removes both conditions.
  await column(0).locator('[data-value-row="All"]').click();
  await until(async () => (await tiles().count()) === 12, "all twelve again");
  // A column without a catalog column shows only "All" with 0.
  await column(3).getByLabel("Column 4").click();
  await page.getByRole("option", { name: "GPS Data" }).click();
  await until(async () => JSON.stringify(await rowsOf(3)) === JSON.stringify([["All", "0", true]]), "GPS Data: only All, 0");
});

test("None closes the panels and removes every filter", async () => {
  await column(0).locator('[data-value-row="2024"]').click();
  await until(async () => (await tiles().count()) === 12 - lib().filter((_, i) => year(i) === "2023").length, "the 2024 images");
  await barButton("None").click();
  await until(async () => (await tiles().count()) === 12, "all twelve");
  await until(
    async () => (await page.locator('[data-testid="column-browser"], [data-testid="text-filter"], [data-testid="attribute-filter"]').count()) === 0,
    "the panels closed",
  );
});

test("back from the loupe, with its panel closed, the bar says the grid is filtered and how many of the folder's images it shows", async () => {
  const summary = bar().locator('[data-testid="filter-summary"]');
  assert.equal(await summary.textContent(), "", "nothing said while unfiltered");
  await barButton("Attribute").click();
  const attr = page.locator('[data-testid="attribute-filter"]');
  await attr.getByRole("button", { name: "Picked" }).click();
  await showsExactly(expected(isPicked), "the picked images");
  await until(async () => (await summary.textContent()) === `Filtered: ${expected(isPicked).length} of 12`, "the count of those shown");
  await tiles().first().click();
  await page.keyboard.press("e");
  await page.locator('[data-testid="loupe-view"]').waitFor();
  await page.keyboard.press("g");
  await tiles().first().waitFor();
  assert.equal(await summary.textContent(), `Filtered: ${expected(isPicked).length} of 12`);
  assert.equal(await attr.count(), 0, "the attribute panel closed");
  assert.equal(await barButton("Attribute").getAttribute("data-on"), "true", "the panel that filters stands out");
  await barButton("Attribute").click();
  await attr.getByRole("button", { name: "Clear filters" }).click();
  await until(async () => (await tiles().count()) === 12, "all twelve");
  assert.equal(await summary.textContent(), "");
  await barButton("Attribute").click();
  await until(async () => (await attr.count()) === 0, "the panel closed");
});

test("speed with a 10,000-image folder (figures for the report)", async () => {
  const big = catalog.folders.big;
  // Open the tree down to the big folder (a sibling of the small one) and select it.
  await page.locator(`[data-path="${big.dir}"] [data-folder-name]`).first().click();
  await until(async () => (await page.locator("[data-tile]").first().getAttribute("data-image-path")) === big.files[BIG - 1], "the big folder listed");
  // A colour label: from the click to the narrowed grid's first tile.
  await barButton("Attribute").click();
  await page.locator('[data-filter-color="red"]').waitFor();
  // The time runs from the pointer going down to the frame that shows the
  // narrowed grid's first tile.
  const timeTo = async (click, firstPath) => {
    await page.evaluate(() => document.addEventListener("pointerdown", () => (window.__t0 = performance.now()), { capture: true, once: true }));
    await click();
    return page.evaluate(async (want) => {
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        const first = document.querySelector('[data-tile="0"]');
        if (first && first.dataset.imagePath === want) return performance.now() - window.__t0;
        if (performance.now() - window.__t0 > 60000) return null;
      }
    }, firstPath);
  };
  const narrowed = await timeTo(() => page.locator('[data-filter-color="red"]').click(), big.files[BIG - 9]); // ...9991 is the newest red one
  console.log(`PERF colour label → narrowed grid of ${BIG} images: ${narrowed?.toFixed(0)} ms (target 200 ms)`);
  assert.ok(narrowed !== null, "the grid narrowed to the red images");
  // ...9991 has rating 1; the newest red image with four stars or more is ...9971.
  const stars = page.locator('[data-testid="minimum-rating"]');
  const box = await stars.boundingBox();
  const rated = await timeTo(() => stars.click({ position: { x: (box.width / 5) * 3.5, y: box.height / 2 } }), big.files[BIG - 29]);
  console.log(`PERF minimum rating → narrowed grid of ${BIG} images: ${rated?.toFixed(0)} ms (target 200 ms)`);
  assert.ok(rated !== null, "the grid narrowed to four stars");
  await barButton("None").click();
  // The four columns' counts: from opening the panel to every "All" showing 10,000.
  const counts = await page.evaluate(async (n) => {
    const t0 = performance.now();
    document.querySelector('[data-filter-button="Metadata"]').click();
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      const all = [...document.querySelectorAll('[data-value-row="All"] [data-count]')].map((e) => e.textContent);
      if (all.length === 4 && all.every((t) => t === String(n))) return performance.now() - t0;
      if (performance.now() - t0 > 20000) return JSON.stringify(all);
    }
  }, BIG);
  assert.equal(typeof counts, "number", "the four columns counted the big folder: " + counts);
  console.log(`PERF column browser's four columns for ${BIG} images: ${counts.toFixed(0)} ms (target 300 ms)`);
});

test("a filter opens the narrowed grid at its first rows; a reload opens the folder at its stored offset", async () => {
  const big = catalog.folders.big;
  const scroller = () => page.locator('[data-testid="thumbnail-grid"] > div').first();
  const scrollTop = () => scroller().evaluate((el) => el.scrollTop);
  const storedOffset = () => {
    const s = readSettings(catalog)?.["app-thumbnail-grid-state"];
    return s ? JSON.parse(s).state.scrollOffsets[big.dir] : undefined;
  };
  // Tile i drawn with its whole cell inside the grid's box.
  const inView = (i) =>
    page.evaluate((i) => {
      const box = document.querySelector('[data-testid="thumbnail-grid"] > div')?.getBoundingClientRect();
      const tile = document.querySelector(`[data-tile="${i}"]`)?.getBoundingClientRect();
      return !!box && !!tile && tile.top >= box.top - 1 && tile.bottom <= box.bottom + 1;
    }, i);
  await barButton("None").click();
  await until(async () => (await page.locator("[data-tile]").first().getAttribute("data-image-path")) === big.files[BIG - 1], "the whole big folder");
  await scroller().evaluate((el) => (el.scrollTop = 3000));
  // An image down there made active (its whole tile in view, so nothing
  // scrolls).
  const shown = await until(async () => (await tilesWhollyInView(page))[0], "a whole tile in view at 3000 px");
  assert.ok(+shown > 0);
  await page.locator(`[data-tile="${shown}"]`).click();
  await until(() => storedOffset() === 3000, "the offset 3000 in the settings file");
  // After a reload the folder opens where it was left, wherever the active
  // image was.
  await page.reload();
  // What the page showed last, for the failure's words.
  let seen = {};
  await until(
    async () => {
      const tiles = await page.locator("[data-tile]").count();
      seen = { tiles, top: tiles > 0 ? await scrollTop() : null, stored: storedOffset() };
      return tiles > 0 && seen.top === 3000;
    },
    "the grid reopened at 3000 px",
    60000,
  ).catch((e) => {
    throw new Error(`${e.message}; last seen: ${JSON.stringify(seen)}`);
  });
  assert.equal(await inView(0), false, "the first images are above the view");
  // Red narrows the 10,000 images to 1,000: they open at their first row.
  await barButton("Attribute").click();
  await page.locator('[data-filter-color="red"]').click();
  await until(
    async () =>
      (await page
        .locator('[data-tile="0"]')
        .getAttribute("data-image-path")
        .catch(() => null)) === big.files[BIG - 9],
    "the red images",
  );
  await until(async () => (await scrollTop()) === 0 && (await inView(0)), "the narrowed grid at its first row");
  await until(() => storedOffset() === 0, "the new offset stored");
  // Scrolled down in the red images, the filter removed: the whole folder
  // opens at its first row too, not at an offset of the red ones.
  await scroller().evaluate((el) => (el.scrollTop = 3000));
  await until(() => storedOffset() === 3000, "the red images scrolled");
  await barButton("None").click();
  await until(
    async () =>
      (await page
        .locator('[data-tile="0"]')
        .getAttribute("data-image-path")
        .catch(() => null)) === big.files[BIG - 1],
    "the whole folder again",
  );
  // (With the whole list still cached, the red image that was active stays
  // active in it, a row or so down: the grid shows that one.)
  const activeInView = () =>
    page.evaluate(() => {
      const box = document.querySelector('[data-testid="thumbnail-grid"] > div')?.getBoundingClientRect();
      const tile = [...document.querySelectorAll("[data-tile]")].find((t) => getComputedStyle(t).backgroundColor === "rgb(134, 142, 150)");
      const r = tile?.getBoundingClientRect();
      return !!box && !!r && +tile.dataset.tile < 20 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1;
    });
  await until(async () => (await scrollTop()) < 3000 && (await activeInView()), "the whole folder at its active image near the top");
});

test("no errors in the page", () => {
  assert.deepEqual(pageErrors, []);
});
