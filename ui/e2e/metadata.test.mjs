// The right panel in Debian's Chromium against `korvel --serve`: keywords,
// colour labels, the metadata panel and the preset editor, each change
// checked in the catalog file.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { makeHome, catalogSql, png, sql, serve, launch, readSettings, routeAssets, selectOnFirstVisit, stopAll } from "./harness.mjs";

let catalog, server, browser, page, unsized;
const pageErrors = [];

const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";
const byPath = (path) => `(SELECT image.id FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.image_path = ${q(path)})`;
const column = (table, path, c) => sql(catalog.db, `SELECT ${c} FROM ${table} WHERE ${table === "image" ? "id" : "image_id"} = ${byPath(path)};`).trim();
const tagsOf = (path) =>
  sql(catalog.db, `SELECT tag_name FROM tag WHERE image_id = ${byPath(path)} ORDER BY tag_name;`)
    .split("\n")
    .filter(Boolean);
const tile = (i) => page.locator(`[data-tile="${i}"]`);
const tilePath = (i) => tile(i).getAttribute("data-image-path");
const panel = () => page.locator('[data-testid="properties-panel"]');
const field = (name) => panel().locator(`input[data-field="${name}"]`).first();
const chips = () => page.$$eval('[data-testid="properties-panel"] .mantine-Pill-label', (els) => els.map((e) => e.textContent));
const keywordInput = () => panel().getByPlaceholder("Add tag");

async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  if (process.env.KORVEL_E2E_SHOTS) await page?.screenshot({ path: `${process.env.KORVEL_E2E_SHOTS}/${what.replace(/\W+/g, "_")}.png` });
  assert.fail(`${what} did not happen within ${ms} ms (last: ${JSON.stringify(last)})`);
}

before(async () => {
  catalog = makeHome({ pics: 4 });
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  // Every image has its EXIF and IPTC rows, as an ingest makes them; the
  // first one has keywords, none has an ISO value.
  sql(
    catalog.db,
    `INSERT INTO exif (image_id, camera_make, shutter_speed, aperture_value) SELECT id, 'Canon', '1/200', 'f/4' FROM image;
     INSERT INTO iptc (image_id, title) SELECT id, 'Old title' FROM image;`,
  );
  // The second tile: a camera that writes exposure time (as a decimal) and
  // f-number only, its lens as exiv2 prints the tag, and a position south
  // and west; the third: no exposure at all.
  const [, third, second] = catalog.folders.pics.files;
  sql(
    catalog.db,
    `UPDATE exif SET shutter_speed = NULL, aperture_value = NULL, exposure_time = '0.00761035 s', f_number = 'F7.1',
       lens_specification = '24/1 70/1 28/10 28/10',
       gps_latitude = '0deg 22'' 0" S', gps_longitude = '94deg 17'' 20" W' WHERE image_id = ${byPath(second)};
     UPDATE exif SET shutter_speed = NULL, aperture_value = NULL WHERE image_id = ${byPath(third)};`,
  );
  // One image catalogued before pixel sizes were recorded.
  unsized = catalog.folders.pics.files[0];
  sql(catalog.db, `UPDATE image SET file_width = 0, file_height = 0 WHERE id = ${byPath(unsized)};`);
  browser = await launch();
  await selectOnFirstVisit(browser, server, catalog.folders.pics.dir);
  page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await routeAssets(page);
  await page.goto(server.page);
  await tile(0).waitFor({ timeout: 30000 });
  await field("title").waitFor();
});

after(() => stopAll({ browser, server, catalog }));

test("a title typed into the panel is stored; a missing ISO shows nothing; the view choice is kept", async () => {
  const path = await tilePath(0);
  await until(async () => (await field("title").inputValue()) === "Old title", "the stored title in its input");
  await field("title").fill("Harbour at dawn");
  await until(() => column("iptc", path, "title") === "Harbour at dawn", "the title in the catalog");

  await panel().getByLabel("Metadata type").click();
  await page.getByRole("option", { name: "Exif", exact: true }).click();
  const row = (label) => panel().locator(`[data-row="${label}"]`);
  await until(async () => (await row("Make").textContent()) === "Canon", "the EXIF rows");
  assert.equal(await row("ISO Speed Rating").textContent(), "");
  assert.equal(await row("Exposure").textContent(), "1/200 at f/4");
  assert.equal(await row("Direction").textContent(), "");
  await tile(1).click();
  await until(async () => (await row("Exposure").textContent()) === "1/131 s at F7.1", "the exposure from time and f-number, as a fraction");
  assert.equal(await row("Direction").textContent(), `0° 22' 0" S, 94° 17' 20" W`);
  assert.equal(await row("Lens").textContent(), "24-70 mm f/2.8");
  await tile(2).click();
  // (Make shows once the third image's record has come.)
  await until(async () => (await row("Make").textContent()) === "Canon" && (await row("Exposure").textContent()) === "", "no exposure shown without one");
  await tile(0).click();
  await until(async () => (await row("Exposure").textContent()) === "1/200 at f/4", "the first image's exposure again");
  await until(() => {
    const s = readSettings(catalog)?.["app-persisted-store"];
    return s && JSON.parse(s).state.config.metadataTypeToShow === "exif";
  }, "the view choice in the settings file");
  // Back to the basic view for the tests below.
  await panel().getByLabel("Metadata type").click();
  await page.getByRole("option", { name: "Default", exact: true }).click();
  await field("caption").waitFor();
});

test("dimensions: width x height apart from their label, Unknown where the catalog has none", async () => {
  const row = (label) => panel().locator(`[data-row="${label}"]`);
  const tiles = await page.locator("[data-tile]").count();
  let unsizedTile = -1;
  for (let i = 0; i < tiles; i++) if ((await tilePath(i)) === unsized) unsizedTile = i;
  assert.ok(unsizedTile > 0, "the unsized image is not the first tile");
  await tile(0).click();
  await until(async () => (await row("Dimensions").textContent()) === "48x32", "the first image's size");
  // The label's letters end before the value's begin, however narrow the
  // panel (the text's own boxes: a word may overflow its element's box).
  const [labelRight, valueLeft] = await row("Dimensions").evaluate((value) => {
    const textBox = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return [...range.getClientRects()];
    };
    const label = [...document.querySelectorAll('[data-testid="basic-metadata"] p')].find((p) => p.textContent === "Dimensions");
    return [Math.max(...textBox(label).map((r) => r.right)), Math.min(...textBox(value).map((r) => r.left))];
  });
  assert.ok(labelRight + 4 <= valueLeft, `the label ends at ${labelRight}, the value begins at ${valueLeft}`);
  await tile(unsizedTile).click();
  await until(async () => (await row("Dimensions").textContent()) === "Unknown", "Unknown for the image without a size");
  await tile(0).click();
  await until(async () => (await row("Dimensions").textContent()) === "48x32", "the first image again");
});

test("fast typing stores the last text, and typing never blocks the page", async () => {
  const path = await tilePath(0);
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push(e.duration);
    }).observe({ type: "longtask" });
  });
  const text = "A quick brown fox jumps over it"; // 31 characters
  // The first write of the burst is held on its way until every later one
  // has been sent, or for 3 s: writes sent side by side would then reach
  // the core after it, and the first, oldest text would be stored last.
  let writes = 0;
  await page.route("**/ipc/update_metadata", async (route) => {
    if (writes++ === 0) {
      const end = Date.now() + 3000;
      while (writes < text.length && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    }
    await route.continue();
  });
  await field("caption").click();
  await page.keyboard.type(text, { delay: 0 });
  await until(() => writes === text.length, "every write sent");
  await until(() => column("iptc", path, "caption") === text, "the whole caption in the catalog");
  // Every write of the burst has landed by now: the text stays.
  await new Promise((r) => setTimeout(r, 1000));
  await page.unroute("**/ipc/update_metadata");
  assert.equal(column("iptc", path, "caption"), text);
  assert.equal(await field("caption").inputValue(), text);
  const longTasks = await page.evaluate(() => window.__longTasks);
  console.log(
    `PERF longest main-thread task while typing ${text.length} characters: ${Math.max(0, ...longTasks).toFixed(0)} ms (${longTasks.length} over 50 ms)`,
  );
});

test("the file name is the catalog's; the file keeps its own", async () => {
  const path = await tilePath(0);
  await field("original_file_name").fill("renamed.png");
  await until(
    () => sql(catalog.db, `SELECT original_file_name FROM library_file WHERE image_path = ${q(path)};`).trim() === "renamed.png",
    "the catalog's name",
  );
  const { existsSync } = await import("node:fs");
  assert.ok(existsSync(path), "the file on disk keeps its name");
});

test("a keyword added to two selected images, and removed from one where it was partial", async () => {
  const [a, b] = [await tilePath(0), await tilePath(1)];
  await tile(1).click({ modifiers: ["Control"] });
  await keywordInput().fill("dog");
  await keywordInput().press("Enter");
  await until(() => tagsOf(a).includes("dog") && tagsOf(b).includes("dog"), "dog on both images");
  assert.deepEqual(await chips(), ["dog"]);
  // Only the second image gets "cat": with both selected it shows as cat*.
  // (A plain click inside a selection keeps it: one outside it first.)
  await tile(2).click();
  await tile(1).click();
  await keywordInput().fill("cat");
  await keywordInput().press("Enter");
  await until(() => tagsOf(b).includes("cat"), "cat on the second image");
  await tile(0).click();
  await tile(1).click({ modifiers: ["Control"] });
  await until(async () => JSON.stringify(await chips()) === JSON.stringify(["dog", "cat*"]), "dog and cat* for the two images");
  // Removing cat* takes it from the image that has it and leaves the other alone.
  await panel().locator(".mantine-Pill-root", { hasText: "cat*" }).locator("button").click();
  await until(() => !tagsOf(b).includes("cat"), "cat gone");
  assert.deepEqual(tagsOf(a), ["dog"]);
  assert.deepEqual(tagsOf(b), ["dog"]);
});

test("a keyword change the catalog refuses: the old keywords come back and the user is told", async () => {
  const [a, b] = [await tilePath(0), await tilePath(1)];
  sql(catalog.db, `CREATE TRIGGER refuse_keyword BEFORE INSERT ON tag WHEN NEW.tag_name = 'locked' BEGIN SELECT RAISE(ABORT, 'keywords are locked'); END;`);
  try {
    await keywordInput().fill("locked");
    await keywordInput().press("Enter");
    const note = page.locator(".mantine-Notification-root", { hasText: "keywords are locked" });
    await note.waitFor({ timeout: 30000 });
    await until(async () => JSON.stringify(await chips()) === JSON.stringify(["dog"]), "the old keywords shown again");
    assert.deepEqual(tagsOf(a), ["dog"]);
    assert.deepEqual(tagsOf(b), ["dog"]);
  } finally {
    sql(catalog.db, "DROP TRIGGER refuse_keyword;");
  }
});

test("a colour label for the whole selection", async () => {
  const [a, b] = [await tilePath(0), await tilePath(1)];
  await panel().locator('[data-color-label="green"]').click();
  await until(() => column("image", a, "color_label") === "green" && column("image", b, "color_label") === "green", "green on both");
  await until(async () => (await panel().locator('[data-color-label="green"][data-current]').count()) === 1, "the green swatch marked");
  await panel().locator('[data-color-label="none"]').click();
  await until(() => column("image", a, "color_label") === "none" && column("image", b, "color_label") === "none", "no label on both");
  // The catalog holds the label before the reply reaches the page.
  await until(async () => (await panel().locator("[data-color-label][data-current]").count()) === 0, "no swatch marked");
});

test("Backspace in the empty keyword field removes nothing; a keyword goes by its own control", async () => {
  const [a, b] = [await tilePath(0), await tilePath(1)];
  assert.deepEqual(await chips(), ["dog"]);
  await keywordInput().click();
  await keywordInput().press("Backspace");
  await keywordInput().press("Backspace");
  // A keyword added after the keys lands after anything they would have sent.
  await keywordInput().fill("bird");
  await keywordInput().press("Enter");
  await until(() => tagsOf(a).includes("bird") && tagsOf(b).includes("bird"), "bird on both images");
  assert.deepEqual(tagsOf(a), ["bird", "dog"]);
  assert.deepEqual(tagsOf(b), ["bird", "dog"]);
  assert.deepEqual(await chips(), ["dog", "bird"]);
  // Typed blanks are still deleted by Backspace, and take no keyword.
  await keywordInput().pressSequentially("  ");
  await keywordInput().press("Backspace");
  await until(async () => (await keywordInput().inputValue()) === " ", "one blank left");
  await keywordInput().press("Backspace");
  await keywordInput().press("Backspace");
  await until(async () => (await keywordInput().inputValue()) === "", "the field empty");
  assert.deepEqual(await chips(), ["dog", "bird"]);
  await panel().locator(".mantine-Pill-root", { hasText: "bird" }).locator("button").click();
  await until(() => !tagsOf(a).includes("bird") && !tagsOf(b).includes("bird"), "bird removed by its control");
  assert.deepEqual(tagsOf(a), ["dog"]);
  assert.deepEqual(tagsOf(b), ["dog"]);
  // The first image alone for the tests below.
  await tile(2).click();
  await tile(0).click();
});

test("after a keyword is added with Enter, Escape leaves the field and the keys act on the image again", async () => {
  const a = await tilePath(0);
  const flag = column("image", a, "flag");
  await keywordInput().fill("owl");
  await keywordInput().press("Enter");
  await until(() => tagsOf(a).includes("owl"), "owl on the image");
  await page.keyboard.press("Escape");
  await until(() => keywordInput().evaluate((el) => el !== document.activeElement), "the keyword field left");
  await page.keyboard.press("x");
  await until(() => column("image", a, "flag") === "rejected", "the flag key acting on the image");
  assert.equal(await keywordInput().inputValue(), "", "nothing typed into the field");
  // As before the test.
  await page.keyboard.press(flag === "picked" ? "p" : "u");
  await until(() => column("image", a, "flag") === flag, "the flag as it was");
  await panel().locator(".mantine-Pill-root", { hasText: "owl" }).locator("button").click();
  await until(() => !tagsOf(a).includes("owl"), "owl removed");
});

test("presets: create, a taken name refused, edit, apply, delete", async () => {
  const active = await tilePath(0);
  await tile(0).click();
  const form = () => page.locator(".mantine-Modal-content", { has: page.getByLabel("Preset Name") });
  const formInput = (name) => form().locator(`[data-preset-field="${name}"]`).first();
  const openEditor = async () => {
    await panel().locator("[data-shown-preset]").click();
    await page.getByRole("menuitem", { name: "Edit preset..." }).click();
    await page.getByRole("button", { name: "Create new preset" }).waitFor();
  };
  await openEditor();
  // Create.
  await page.getByRole("button", { name: "Create new preset" }).click();
  await formInput("name").fill("Trip");
  await formInput("title").fill("Sunset");
  await formInput("rating").fill("3");
  await form().getByRole("button", { name: "Save" }).click();
  await page.locator('[data-preset-row="Trip"]').waitFor();
  const stored = JSON.parse(sql(catalog.db, "SELECT fields FROM metadata_preset WHERE name = 'Trip';").trim());
  assert.deepEqual(stored.slice(0, 2), [
    ["gps_status", ""],
    ["gps_altitude", ""],
  ]);
  assert.deepEqual(
    stored.find((p) => p[0] === "rating"),
    ["rating", 3],
  );
  assert.deepEqual(
    stored.find((p) => p[0] === "title"),
    ["title", "Sunset"],
  );
  // The same name again is refused, and nothing typed is lost.
  await page.getByRole("button", { name: "Create new preset" }).click();
  await formInput("name").fill("Trip");
  await formInput("caption").fill("kept");
  await formInput("gps_status").fill("40.446 -79.982");
  await form().getByRole("button", { name: "Save" }).click();
  const gpsError = () => form().getByText("Invalid GPS coordinates. Please specify coordinate in DMS format.");
  await gpsError().waitFor();
  // Coordinates that cannot be: past 180° east, past 180° at all, and
  // hemispheres that do not exist.
  for (const impossible of ["40°26′46″S 181°0′0″E", "40°26′46″N 799°0′0″E", "40°26′46″X 79°58′56″Y"]) {
    await formInput("gps_status").fill(impossible);
    await until(async () => (await gpsError().count()) === 0, "the GPS message gone once the field changed");
    await form().getByRole("button", { name: "Save" }).click();
    await gpsError().waitFor();
  }
  assert.equal(await formInput("caption").inputValue(), "kept");
  await formInput("gps_status").fill("40°26′46″N 79°58′56″W");
  await form().getByRole("button", { name: "Save" }).click();
  await form().getByText("Preset name already exists").waitFor();
  assert.equal(await formInput("caption").inputValue(), "kept");
  assert.equal(sql(catalog.db, "SELECT count(*) FROM metadata_preset;").trim(), "1");
  // Leaving the changed form asks first; "No" leaves without saving.
  await formInput("caption").focus();
  await page.keyboard.press("Escape");
  await page
    .getByText("There are unsaved changes. Do you want to save them?")
    .waitFor()
    .catch(async (e) => {
      if (process.env.KORVEL_E2E_SHOTS) await page.screenshot({ path: process.env.KORVEL_E2E_SHOTS + "/unsaved.png" });
      throw e;
    });
  await page
    .getByRole("button", { name: "No", exact: true })
    .click()
    .catch(async (e) => {
      if (process.env.KORVEL_E2E_SHOTS) await page.screenshot({ path: process.env.KORVEL_E2E_SHOTS + "/no.png" });
      throw e;
    });
  await until(async () => (await form().count()) === 0, "the form closed");
  assert.ok(await page.getByRole("button", { name: "Create new preset" }).isVisible(), "the list dialog stays open");
  // Edit.
  await page.locator('[data-preset-row="Trip"]').getByRole("button", { name: "Edit" }).click();
  assert.equal(await formInput("title").inputValue(), "Sunset");
  await formInput("title").fill("Dusk");
  await formInput("creator").fill("Preset creator");
  await formInput("headline").fill("Preset headline");
  await formInput("tag").fill("alps, lakes\n alps");
  await form().getByRole("button", { name: "Save" }).click();
  await until(() => sql(catalog.db, "SELECT fields FROM metadata_preset WHERE name = 'Trip';").includes('["title","Dusk"]'), "the edited preset stored");
  await until(async () => (await form().count()) === 0, "the form closed after saving");
  await page.keyboard.press("Escape");
  await until(async () => (await page.getByRole("button", { name: "Create new preset" }).count()) === 0, "the dialog closed");
  // Apply: every field is written, the rating too. The creator was typed
  // into the panel before; the keywords join the image's own.
  await field("creator").fill("Typed creator");
  await until(() => column("iptc", active, "creator") === "Typed creator", "the typed creator stored");
  const before = tagsOf(active);
  await panel().locator("[data-shown-preset]").click();
  await page.getByRole("menuitem", { name: "Trip" }).click();
  await until(() => column("iptc", active, "title") === "Dusk", "the preset's title on the active image");
  assert.equal(column("image", active, "rating"), "3");
  assert.equal(column("iptc", active, "caption"), "", "a field the preset leaves empty is cleared");
  // Every panel shows what the catalog now holds.
  await until(async () => (await field("creator").inputValue()) === "Preset creator", "the preset's creator in its input");
  assert.equal(column("iptc", active, "creator"), "Preset creator");
  await until(async () => (await field("title").inputValue()) === "Dusk", "the preset's title in its input");
  assert.equal(await field("caption").inputValue(), "");
  await until(async () => (await panel().locator('[data-testid="metadata-rating"] input:checked').getAttribute("value")) === "3", "three stars");
  assert.deepEqual(tagsOf(active), [...new Set([...before, "alps", "lakes"])].sort());
  await until(async () => JSON.stringify(await chips()) === JSON.stringify([...before, "alps", "lakes"]), "the preset's keywords in the editor");
  await panel().getByLabel("Metadata type").click();
  await page.getByRole("option", { name: "Iptc", exact: true }).click();
  await until(async () => (await field("headline").inputValue()) === "Preset headline", "the preset's headline");
  await panel().getByLabel("Metadata type").click();
  await page.getByRole("option", { name: "Default", exact: true }).click();
  await field("caption").waitFor();
  // Delete.
  await openEditor();
  await page.locator('[data-preset-row="Trip"]').getByRole("button", { name: "Delete" }).click();
  await page.getByText("Are you sure you want to delete preset Trip").waitFor();
  await page.getByRole("button", { name: "Yes", exact: true }).click();
  await until(async () => (await page.locator("[data-preset-row]").count()) === 0, "the list empty");
  assert.equal(sql(catalog.db, "SELECT count(*) FROM metadata_preset;").trim(), "0");
  await page.keyboard.press("Escape");
});

test("a preset applied writes every field its form offers to the image", async () => {
  const target = await tilePath(1);
  await tile(1).click();
  const form = () => page.locator(".mantine-Modal-content", { has: page.getByLabel("Preset Name") });
  const formInput = (name) => form().locator(`[data-preset-field="${name}"]`).first();
  await panel().locator("[data-shown-preset]").click();
  await page.getByRole("menuitem", { name: "Edit preset..." }).click();
  await page.getByRole("button", { name: "Create new preset" }).click();
  await formInput("name").fill("Every field");
  // Each text field its own value; where each lands in the catalog.
  const texts = ["caption", "title", "headline", "subject", "writer", "category", "copyright", "copyright_info_url", "creator"];
  texts.push("address", "city", "province_state", "location_code", "country", "phone", "email", "website", "job_title");
  const landing = { country: ["iptc", "country_name"] };
  for (const name of texts) await formInput(name).fill("v-" + name);
  await formInput("rating").fill("4");
  await formInput("gps_status").fill("40°26′46″N 79°58′56″W");
  await formInput("gps_altitude").fill("120");
  await formInput("tag").fill("every, field");
  await formInput("copyright_status").click();
  await page.getByRole("option", { name: "Copyrighted", exact: true }).click();
  // Every field the form shows has been filled.
  const offered = await form()
    .locator("[data-preset-field]")
    .evaluateAll((els) => [...new Set(els.map((e) => e.getAttribute("data-preset-field")))]);
  assert.deepEqual(offered.filter((f) => f !== "name").sort(), [...texts, "rating", "gps_status", "gps_altitude", "tag", "copyright_status"].sort());
  await form().getByRole("button", { name: "Save" }).click();
  await page.locator('[data-preset-row="Every field"]').waitFor();
  await page.keyboard.press("Escape");
  await until(async () => (await page.getByRole("button", { name: "Create new preset" }).count()) === 0, "the dialog closed");
  await panel().locator("[data-shown-preset]").click();
  await page.getByRole("menuitem", { name: "Every field" }).click();
  await until(() => column("iptc", target, "title") === "v-title", "the preset applied");
  for (const name of texts) {
    const [t, c] = landing[name] ?? ["iptc", name];
    assert.equal(column(t, target, c), "v-" + name, `${name} in ${t}.${c}`);
  }
  assert.equal(column("iptc", target, "copyright_status"), "Copyrighted");
  assert.equal(column("exif", target, "gps_status"), "40°26′46″N 79°58′56″W");
  assert.equal(column("exif", target, "gps_altitude"), "120");
  assert.equal(column("image", target, "rating"), "4");
  assert.ok(
    ["every", "field"].every((k) => tagsOf(target).includes(k)),
    JSON.stringify(tagsOf(target)),
  );
});

test("at 1600 px the metadata labels break only between words", async () => {
  await tile(0).click();
  const views = [
    ["Default", "basic-metadata"],
    ["Exif", "exif-metadata"],
    ["Iptc", "iptc-metadata"],
  ];
  for (const [option, id] of views) {
    await panel().getByLabel("Metadata type").click();
    await page.getByRole("option", { name: option, exact: true }).click();
    await page.getByTestId(id).waitFor();
    // Every word of every label (and shown value) lies on one line.
    const { broken, seen } = await page.getByTestId(id).evaluate((view) => {
      const out = [];
      let texts = 0;
      for (const label of view.querySelectorAll("p")) {
        const node = label.firstChild;
        if (!node || node.nodeType !== Node.TEXT_NODE) continue;
        texts++;
        const text = node.textContent;
        for (const m of text.matchAll(/\S+/g)) {
          const r = document.createRange();
          r.setStart(node, m.index);
          r.setEnd(node, m.index + m[0].length);
          const lines = new Set([...r.getClientRects()].map((b) => Math.round(b.top)));
          if (lines.size > 1) out.push(m[0]);
        }
      }
      return { broken: out, seen: texts };
    });
    assert.ok(seen >= 8, `${option}: ${seen} labels`);
    assert.deepEqual(broken, [], option);
  }
  await panel().getByLabel("Metadata type").click();
  await page.getByRole("option", { name: "Default", exact: true }).click();
  await field("caption").waitFor();
});

test("deep in the folder tree a folder's name stops short of its count", async () => {
  // Three folders below the photos, the last with a long name: the eighth
  // level of the tree.
  const deep = join(catalog.photos, "d1", "d2", "A folder whose name is rather long for its row");
  mkdirSync(deep, { recursive: true });
  const file = join(deep, "deep.png");
  writeFileSync(file, png(20, 20, [10, 200, 30]));
  const folderId = (p) => `(SELECT id FROM folder WHERE path=${q(p)})`;
  let parent = catalog.photos;
  const lines = ["BEGIN;"];
  for (const name of ["d1", "d2", basename(deep)]) {
    const path = join(parent, name);
    lines.push(`INSERT INTO folder (name, path, parent_id) VALUES (${q(name)}, ${q(path)}, ${folderId(parent)});`);
    parent = path;
  }
  lines.push(
    `INSERT INTO library_file (original_file_name, base_name, extension, file_created_time, image_path, source_image_path, folder_id) VALUES ('deep.png', 'deep', 'png', '2024-01-01T00:00:00Z', ${q(file)}, '', ${folderId(deep)});`,
    `INSERT INTO image (library_file_id, rating, flag, capture_time, file_width, file_height) VALUES (last_insert_rowid(), 0, 'unpicked', '2024:01:01 00:00:00', 20, 20);`,
    "COMMIT;",
  );
  sql(catalog.db, lines.join("\n"));
  await page.reload();
  await tile(0).waitFor({ timeout: 30000 });
  const tree = page.locator('[data-testid="file-tree"]');
  for (const p of [join(catalog.photos, "d1"), join(catalog.photos, "d1", "d2")]) {
    const chevron = tree.locator(`[data-path="${p}"] [data-chevron]`).first();
    await chevron.waitFor();
    if ((await chevron.getAttribute("aria-label")) === "Open folder") await chevron.click();
  }
  const row = tree.locator(`[data-path="${deep}"]`).first();
  await row.waitFor();
  await until(async () => (await row.locator("[data-count]").textContent()) === "1", "the deep folder's count");
  const boxes = await row.evaluate((el) => {
    const box = (e) => e.getBoundingClientRect();
    const name = el.querySelector("[data-folder-name] p, [data-folder-name] span") ?? el.querySelector("[data-folder-name]");
    return { row: box(el), tree: box(el.closest('[data-testid="file-tree"]')), name: box(name), count: box(el.querySelector("[data-count]")) };
  });
  assert.ok(boxes.name.right <= boxes.count.left, JSON.stringify(boxes));
  assert.ok(boxes.count.right <= Math.min(boxes.row.right, boxes.tree.right) + 0.5, JSON.stringify(boxes));
  assert.equal(await row.locator("[data-folder-name]").getAttribute("title"), basename(deep));
});

test("under a keyword filter the panel shows and keeps every keyword of the image", async () => {
  const active = await tilePath(0);
  const all = tagsOf(active);
  assert.ok(all.length >= 3 && all.includes("alps"), JSON.stringify(all));
  const bar = () => page.locator('[data-testid="filter-bar"]');
  await bar().locator('[data-filter-button="Text"]').click();
  await bar().getByPlaceholder("Search").pressSequentially("alps");
  await until(async () => (await page.locator("[data-tile]").count()) === 1, "only the image with alps listed");
  await tile(0).click();
  await until(async () => JSON.stringify([...(await chips())].sort()) === JSON.stringify(all), "all its keywords in the editor");
  // Entering one it has already changes nothing and says nothing.
  await keywordInput().fill("dog");
  await keywordInput().press("Enter");
  await keywordInput().fill("sun");
  await keywordInput().press("Enter");
  await until(() => tagsOf(active).includes("sun"), "sun added");
  assert.deepEqual(tagsOf(active), [...all, "sun"].sort());
  assert.equal(await page.locator(".mantine-Notification-root", { hasText: "could not be changed" }).count(), 0);
  await panel().locator(".mantine-Pill-root", { hasText: "sun" }).locator("button").click();
  await until(() => !tagsOf(active).includes("sun"), "sun removed");
  await bar().getByRole("button", { name: "Clear input" }).click();
  await until(async () => (await page.locator("[data-tile]").count()) === 4, "every image again");
});

test("no errors in the page", () => {
  assert.deepEqual(pageErrors, []);
});
