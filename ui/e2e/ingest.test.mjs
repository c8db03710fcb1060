// The ingest screen and its progress row in Debian's Chromium against
// `korvel --serve`, with photo folders made here in a temporary home.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { basename, join, relative } from "node:path";
import { makeHome, png, sql, serve, launch, settingsPath, until as waitUntil, stopAll, unstyledToolkitClasses, routeAssets } from "./harness.mjs";

let catalog, server, browser, page;
// A destination that cannot be written: a read-only file system mounted
// there where the machine lets the tests mount one, else a file standing
// where the destination folder would be made.
let readOnly = { dir: "", mounted: false };
const pageErrors = [];
const src = {};

const until = (fn, what, ms = 60000) => waitUntil(fn, what, ms);

// A folder of the home with `count` photos (and `nested` more one level down).
function photoFolder(name, count, nested = 0) {
  const dir = join(catalog.home, name);
  mkdirSync(join(dir, "inner"), { recursive: true });
  const files = [];
  for (let i = 0; i < count + nested; i++) {
    const file = i < count ? join(dir, `${name}-${String(i).padStart(4, "0")}.png`) : join(dir, "inner", `${name}-in-${i}.png`);
    writeFileSync(file, png(40 + (i % 7), 30, [(i * 41) % 256, (i * 13 + 60) % 256, 200]));
    files.push(file);
  }
  return { dir, files };
}

const screen = () => page.locator('[data-testid="ingest-screen"]');
const sourceRow = (path) => page.locator(`[data-testid="source-tree"] [data-path="${path}"]`).first();
const destinationRow = (path) => page.locator(`[data-testid="destination-tree"] [data-path="${path}"]`).first();
const counter = () => page.locator('[data-testid="ingest-counter"]').textContent();
const catalogPaths = () => sql(catalog.db, "SELECT image_path FROM library_file ORDER BY image_path;").split("\n").filter(Boolean);

// Everything the progress row and the catalog root's count show, noted by
// the page as it changes, so that no state is missed however short.
async function watchRow() {
  await page.evaluate(() => {
    window.__row = [];
    window.__rootCounts = [];
    window.__geometry = [];
    // Where the row, the search box and the folder panel are, at each
    // state of the row.
    const geometry = (row) => {
      const search = document.querySelector("[data-korvel-search]").getBoundingClientRect();
      const tree = document.querySelector('[data-testid="file-tree"]').getBoundingClientRect();
      return { row: row ? row.getBoundingClientRect().height : null, searchX: search.x, searchY: search.y, treeTop: tree.top };
    };
    const note = () => {
      const row = document.querySelector('[data-testid="ingest-progress"]');
      const bar = row?.querySelector("[data-value]");
      const text = row ? row.textContent + (bar ? "|" + bar.getAttribute("data-value") : "") : "(hidden)";
      if (window.__row[window.__row.length - 1] !== text) {
        window.__row.push(text);
        window.__geometry.push(geometry(row));
      }
      const count = document.querySelector('[data-testid="file-tree"] [data-path="/"] [data-count]')?.textContent ?? "";
      if (window.__rootCounts[window.__rootCounts.length - 1] !== count) window.__rootCounts.push(count);
    };
    note();
    window.__watch?.disconnect();
    window.__watch = new MutationObserver(note);
    window.__watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}
const rowStates = () => page.evaluate(() => window.__row);

async function openScreen() {
  // A test that failed may have left it open.
  if (await screen().count()) {
    await page.keyboard.press("Escape");
    await screen().waitFor({ state: "detached" });
  }
  await page.getByRole("button", { name: "Ingest", exact: true }).first().click();
  await screen().waitFor();
  await sourceRow(catalog.home).waitFor();
}

async function chooseSource(dir, expectedCount) {
  await sourceRow(dir).locator("[data-folder-name]").click();
  await until(async () => (await counter()) === `${expectedCount} of ${expectedCount} selected`, `${expectedCount} files listed and ticked`);
}

before(async () => {
  catalog = makeHome({});
  src.add = photoFolder("card-add", 6, 2);
  src.copy = photoFolder("card-copy", 5);
  src.cancel = photoFolder("card-cancel", 1500);
  src.fail = photoFolder("card-fail", 3);
  src.readOnly = photoFolder("card-ro", 4);
  src.taken = photoFolder("card-taken", 3);
  src.next = photoFolder("card-next", 2);
  src.held = photoFolder("card-held", 40);
  src.outside = photoFolder("card-outside", 2);
  mkdirSync(join(catalog.home, "library"));
  readOnly.dir = join(catalog.home, "library-ro");
  mkdirSync(readOnly.dir);
  try {
    execFileSync("mount", ["-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", readOnly.dir], { stdio: "ignore" });
    readOnly.mounted = true;
  } catch {
    readOnly.mounted = false;
  }
  // A stranger's file under the name of one of the card's photos.
  mkdirSync(join(catalog.home, "library-taken"));
  writeFileSync(join(catalog.home, "library-taken", basename(src.taken.files[1])), "someone else's file");
  server = await serve(catalog);
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await routeAssets(page);
  page.on("pageerror", (e) => pageErrors.push(e.message));
  // The page's 3 s timers (those that hide a finished ingest's row) still
  // to run, so that a test can wait until an earlier ingest's timer can no
  // longer hide the row of the next. While `__holdHideTimers` is set, those
  // that come due wait in `__dueTimers` until `__releaseHideTimers()`, so
  // that a test decides when a finished ingest's timer runs out.
  await page.addInitScript(() => {
    const pending = new Set();
    const due = new Map();
    window.__hideTimers = pending;
    window.__dueTimers = due;
    window.__holdHideTimers = false;
    window.__releaseHideTimers = () => {
      window.__holdHideTimers = false;
      const ready = [...due.values()];
      due.clear();
      for (const run of ready) run();
      return ready.length;
    };
    const set = window.setTimeout.bind(window);
    const clear = window.clearTimeout.bind(window);
    window.setTimeout = (fn, ms, ...args) => {
      if (ms !== 3000 || typeof fn !== "function") return set(fn, ms, ...args);
      const id = set(
        (...a) => {
          const run = () => {
            pending.delete(id);
            fn(...a);
          };
          if (window.__holdHideTimers) due.set(id, run);
          else run();
        },
        ms,
        ...args,
      );
      pending.add(id);
      return id;
    };
    window.clearTimeout = (id) => {
      pending.delete(id);
      due.delete(id);
      clear(id);
    };
  });
  await page.goto(server.page);
  await page.locator('[data-testid="file-tree"] [data-path="/"]').waitFor();
});

after(async () => {
  if (readOnly.mounted) execFileSync("umount", [readOnly.dir]);
  await stopAll({ browser, server, catalog });
});

// True when nothing lies over the screen's "Ingest" button: its middle and
// its corners are the button's own.
async function startButtonFree() {
  const box = await page.locator('[data-testid="start-ingest"]').boundingBox();
  if (!box) return false;
  return page.evaluate(({ x, y, width, height }) => {
    const points = [
      [0.5, 0.5],
      [0.1, 0.2],
      [0.9, 0.2],
      [0.1, 0.8],
      [0.9, 0.8],
    ];
    return points.every(([fx, fy]) => document.elementFromPoint(x + fx * width, y + fy * height)?.closest('[data-testid="start-ingest"]'));
  }, box);
}

test("an add ingest of a folder shows its progress to the end and the catalog tree's count rises", async () => {
  await openScreen();
  // Every part of the screen has its style sheet: the disposition's
  // indicator lies under the chosen choice.
  assert.deepEqual(await unstyledToolkitClasses(page), []);
  const boxes = await page.evaluate(() => {
    const box = (el) => el && (({ x, y, width, height }) => ({ x, y, width, height }))(el.getBoundingClientRect());
    const control = document.querySelector('[data-testid="file-disposition"]');
    return {
      indicator: box(control.querySelector(".mantine-SegmentedControl-indicator")),
      chosen: box(control.querySelector(".mantine-SegmentedControl-control:has([data-active]), .mantine-SegmentedControl-control[data-active]")),
    };
  });
  assert.ok(boxes.indicator && boxes.chosen, JSON.stringify(boxes));
  for (const k of ["x", "y", "width", "height"]) assert.ok(Math.abs(boxes.indicator[k] - boxes.chosen[k]) <= 2, JSON.stringify(boxes));
  // No source yet: nothing listed, "All Photos" ticked, no grid, no start.
  assert.equal(await counter(), "0 of 0 selected");
  assert.equal(await page.getByLabel("All Photos").isChecked(), true);
  assert.equal(await page.locator('[data-testid="start-ingest"]').count(), 0);
  await chooseSource(src.add.dir, 8);
  await until(async () => (await screen().locator("[data-tile]").count()) === 8, "eight tiles");
  // "Include subfolders" off lists only the folder's own files, and ticks them all again.
  await screen().locator("[data-tile] [data-action=check]").first().click();
  assert.equal(await counter(), "7 of 8 selected");
  await page.getByLabel("Include subfolders").click();
  await until(async () => (await counter()) === "6 of 6 selected", "six files, all ticked");
  await page.getByLabel("Include subfolders").click();
  await until(async () => (await counter()) === "8 of 8 selected", "eight files again");

  await watchRow();
  await page.locator('[data-testid="start-ingest"]').click();
  await screen().waitFor({ state: "detached" });
  await until(async () => catalogPaths().length === 8, "eight photos in the catalog");
  // The row shows at the first event, reaches "Ingest complete!" with the
  // last one, and goes a few seconds later.
  await until(async () => (await rowStates()).at(-1) === "(hidden)" && (await rowStates()).some((s) => s.includes("Ingest complete!")), "the row come and go");
  // Between them, only percentages (a short ingest may show its end at once).
  const states = await rowStates();
  assert.equal(states[0], "(hidden)");
  for (const s of states.slice(1, -1)) assert.match(s, /^Ingest progress(Ingest complete!)?\|\d+(\.\d+)?$/);
  assert.ok(states.includes("Ingest progressIngest complete!|100"), JSON.stringify(states));
  // The row is 50 px high, and nothing else in the window moves when it
  // shows or goes.
  const geometry = await page.evaluate(() => window.__geometry);
  const [hidden] = geometry;
  for (const g of geometry) {
    if (g.row !== null) assert.equal(g.row, 50, JSON.stringify(geometry));
    assert.deepEqual([g.searchX, g.searchY, g.treeTop], [hidden.searchX, hidden.searchY, hidden.treeTop], JSON.stringify(geometry));
  }
  assert.deepEqual(catalogPaths(), [...src.add.files].sort(), "added where they are");
  // The catalog tree refreshes its counts from the events.
  await until(async () => (await page.locator('[data-testid="file-tree"] [data-path="/"] [data-count]').textContent()) === "8", "the root's count at 8");
  const counts = await page.evaluate(() => window.__rootCounts);
  assert.notEqual(counts[0], "8");
  // The choices persist.
  const stored = JSON.parse(JSON.parse(readFileSync(settingsPath(catalog), "utf8"))["app-ingest-settings"]);
  assert.deepEqual(stored.state.ingestSettings.selectedFolderPaths, [src.add.dir]);
});

test("files landing in a folder open in the main window show up in its list", async () => {
  const mainRow = (path) => page.locator(`[data-testid="file-tree"] [data-path="${path}"]`).first();
  let at = "";
  for (const p of src.add.dir.split("/").filter(Boolean).slice(0, -1)) {
    at += "/" + p;
    const chevron = mainRow(at).locator("[data-chevron]");
    if ((await chevron.getAttribute("aria-label")) === "Open folder") await chevron.click();
  }
  await mainRow(src.add.dir).locator("[data-folder-name]").click();
  const mainTiles = page.locator('[data-testid="main-view"] [data-tile]');
  await until(async () => (await mainTiles.count()) === 8, "the folder's eight photos");
  // Two new photos on the card; the eight known ones are not ingested again.
  for (const i of [1, 2]) writeFileSync(join(src.add.dir, `new-${i}.png`), png(50, 50, [i * 90, 40, 40]));
  await openScreen();
  await chooseSource(src.add.dir, 10);
  await watchRow();
  await page.locator('[data-testid="start-ingest"]').click();
  await screen().waitFor({ state: "detached" });
  await until(async () => (await mainTiles.count()) === 10, "ten photos in the open folder's list");
  assert.equal(catalogPaths().filter((p) => p.startsWith(src.add.dir + "/")).length, 10);
  // The row tells the files left out as already in the catalog.
  await until(
    async () => (await rowStates()).some((s) => s.includes("Ingest complete! 8 of 10 files skipped as already in the catalog")),
    "the row tell the skipped files",
  );
  // The whole card again, at once: nothing is ingested, the row says so
  // rather than "Ingest complete!", and it goes.
  await openScreen();
  await chooseSource(src.add.dir, 10);
  await page.locator('[data-testid="start-ingest"]').click();
  await screen().waitFor({ state: "detached" });
  await until(
    async () => (await rowStates()).at(-1) === "(hidden)" && (await rowStates()).some((s) => s.includes("Nothing ingested: 10 files already in the catalog")),
    "the row say nothing came in, and go",
  );
  assert.ok(!(await rowStates()).includes("Ingest progressIngest complete!|100"), JSON.stringify(await rowStates()));
  assert.equal(catalogPaths().filter((p) => p.startsWith(src.add.dir + "/")).length, 10);
});

test("a new ingest's row is its own: the hide timer of the one before does not take it", async () => {
  // The first ingest ends, and its row's timer comes due only when the
  // test lets it: the next ingest has started by then, however slow the
  // machine.
  await until(
    () => page.evaluate(() => document.querySelector('[data-testid="ingest-progress"]') === null && window.__hideTimers.size === 0),
    "the last row gone",
  );
  await page.evaluate(() => (window.__holdHideTimers = true));
  await openScreen();
  await page.getByText("add", { exact: true }).click();
  await chooseSource(src.next.dir, 2);
  await watchRow();
  await page.locator('[data-testid="start-ingest"]').click();
  await screen().waitFor({ state: "detached" });
  await until(async () => (await rowStates()).some((s) => s.includes("Ingest complete!")), "the first ingest complete");
  // The second one is held in the core after its first file, so it runs on.
  await server.post("/test/hold", { step: "ingest", held: true });
  try {
    await openScreen();
    await chooseSource(src.held.dir, 40);
    await page.locator('[data-testid="start-ingest"]').click();
    await screen().waitFor({ state: "detached" });
    const cancel = page.getByRole("button", { name: "Cancel ingest" });
    await until(
      () => page.evaluate(() => Number(document.querySelector('[data-testid="ingest-progress"] [data-value]')?.getAttribute("data-value") ?? 100) < 100),
      "the second ingest's row",
    );
    await cancel.waitFor({ timeout: 60000 });
    await watchRow();
    // The first ingest's timer runs out now (if it still runs): the row
    // stays, with its cancel control. Two frames let the page draw it.
    await page.evaluate(() => window.__releaseHideTimers());
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.ok(!(await rowStates()).includes("(hidden)"), JSON.stringify(await rowStates()));
    assert.equal(await cancel.count(), 1);
    await cancel.click();
  } finally {
    await page.evaluate(() => window.__releaseHideTimers());
    await server.post("/test/hold", { step: "ingest", held: false });
  }
  await until(async () => (await rowStates()).at(-1) === "(hidden)", "the cancelled row gone");
});

// The strftime pattern "%Y%m%d" of a file's creation time in UTC.
function dayOf(file) {
  const st = statSync(file);
  const t = new Date(st.birthtimeMs > 0 ? st.birthtimeMs : st.mtimeMs);
  return `${t.getUTCFullYear()}${String(t.getUTCMonth() + 1).padStart(2, "0")}${String(t.getUTCDate()).padStart(2, "0")}`;
}
function filesBelow(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...filesBelow(p));
    else out.push(p);
  }
  return out;
}

test("a copy ingest into a dated destination writes every copy whole", async () => {
  await openScreen();
  await chooseSource(src.copy.dir, 5);
  await page.getByText("copy", { exact: true }).click();
  const panel = page.locator('[data-testid="destination-panel"]');
  await panel.waitFor();
  // Without a destination the start is refused, and the screen stays.
  await page.locator('[data-testid="start-ingest"]').click();
  assert.equal(
    await page
      .locator('[data-testid="ingest-error"]')
      .innerText()
      .then((t) => t.includes("Please select a destination to copy/move file to")),
    true,
  );
  await destinationRow(join(catalog.home, "library")).locator("[data-folder-name]").click();
  await page.getByLabel("Into subfolder").fill("trip");
  await page.getByRole("combobox", { name: "Date format" }).click();
  await page
    .getByRole("option")
    .filter({ hasText: /^\d{8}$/ })
    .click();
  // The settings sent are the screen's whole state.
  const sent = page.waitForRequest((r) => r.url().endsWith("/ipc/ingest_images"));
  await page.locator('[data-testid="start-ingest"]').click();
  const body = JSON.parse((await sent).postData()).ingestSettings;
  assert.deepEqual(Object.keys(body), [
    "metadata",
    "folderPath",
    "selectedFolderPaths",
    "includeSubfolders",
    "ingestSuspectedDuplicates",
    "fileDisposition",
    "selectedImages",
  ]);
  assert.deepEqual(body.fileDisposition, {
    type: "copy",
    organizeBy: { type: "date", dateFormat: "%Y%m%d" },
    destination: { subfolder: "trip", path: join(catalog.home, "library") },
  });
  const target = join(catalog.home, "library", "trip");
  await until(async () => catalogPaths().filter((p) => p.startsWith(target)).length === 5, "five copies in the catalog");
  const copies = filesBelow(target).sort();
  const expected = src.copy.files.map((f) => join(target, dayOf(f), f.split("/").pop())).sort();
  assert.deepEqual(copies, expected);
  for (const f of src.copy.files) {
    const copy = join(target, dayOf(f), f.split("/").pop());
    assert.ok(readFileSync(copy).equals(readFileSync(f)), "the copy of " + relative(catalog.home, f) + " is whole");
  }
  // The sources stay.
  for (const f of src.copy.files) assert.ok(statSync(f).isFile());
});

test("a subfolder that would lead out of the destination, of only blanks or the folder itself is shown at its field and keeps the ingest from starting", async () => {
  await openScreen();
  await chooseSource(src.outside.dir, 2);
  await page.getByText("move", { exact: true }).click();
  await page.locator('[data-testid="destination-panel"]').waitFor();
  await destinationRow(join(catalog.home, "library")).locator("[data-folder-name]").click();
  const field = page.getByLabel("Into subfolder");
  const start = page.locator('[data-testid="start-ingest"]');
  const sent = [];
  const note = (r) => {
    if (r.url().endsWith("/ipc/ingest_images")) sent.push(r.url());
  };
  page.on("request", note);
  const outside = join(catalog.home, "elsewhere");
  for (const [text, reason] of [
    ["../../x", 'The subfolder "../../x" leads outside the chosen folder (".." is not allowed)'],
    ["day1/../../x", 'The subfolder "day1/../../x" leads outside the chosen folder (".." is not allowed)'],
    [outside, `The subfolder "${outside}" is an absolute path; give a folder name inside the chosen folder`],
    ["  ", 'The subfolder "  " has a name of only blanks; give a folder name, or leave it empty'],
    [".", 'The subfolder "." is the chosen folder itself; leave it empty to put the files there'],
  ]) {
    await field.fill(text);
    await page.getByText(reason, { exact: true }).waitFor();
    assert.equal(await start.isDisabled(), true, text);
    // Enter in the field starts nothing either.
    await field.press("Enter");
  }
  // Nested names are a folder below another: the button comes back.
  await field.fill("day1/picks");
  await until(async () => !(await start.isDisabled()), "the Ingest button enabled again");
  assert.equal(await page.getByText("leads outside the chosen folder").count(), 0);
  page.off("request", note);
  assert.deepEqual(sent, []);
  for (const f of src.outside.files) assert.ok(statSync(f).isFile());
  // The next tests start from an add.
  await page.getByText("add", { exact: true }).click();
  await page.keyboard.press("Escape");
  await screen().waitFor({ state: "detached" });
  assert.deepEqual(pageErrors, []);
});

test("cancelling an ingest stops it, shows that it is cancelling, and hides the row at its end", async () => {
  await openScreen();
  await page.getByText("add", { exact: true }).click();
  await chooseSource(src.cancel.dir, 1500);
  const before = catalogPaths().length;
  // The row of the ingest before has gone, and no earlier ingest's timer
  // is left to hide the next row.
  await until(
    () => page.evaluate(() => document.querySelector('[data-testid="ingest-progress"]') === null && window.__hideTimers.size === 0),
    "the last row gone",
  );
  await watchRow();
  // Every worker of the core's ingest is held after its first file, so the
  // cancel reaches it while files are left, however fast the machine. The
  // core itself is stopped while the page asks, so the cancelling text
  // stays until it is let go. The hold ends once the ingest has; the
  // first event comes once the core listens for the cancel.
  await server.post("/test/hold", { step: "ingest", held: true });
  try {
    // The core is stopped only once the page has shown the row: the page
    // may take its events later than another listener would.
    const cancel = page.getByRole("button", { name: "Cancel ingest" });
    await page.locator('[data-testid="start-ingest"]').click();
    await cancel.waitFor({ timeout: 60000 });
    process.kill(server.proc.pid, "SIGSTOP");
    try {
      await cancel.click({ timeout: 30000 });
      await until(async () => (await rowStates()).includes("Canceling ingest..."), "the cancelling text");
    } finally {
      process.kill(server.proc.pid, "SIGCONT");
    }
    await until(async () => (await rowStates()).at(-1) === "(hidden)", "the row gone after the last event");
  } finally {
    await server.post("/test/hold", { step: "ingest", held: false });
  }
  const states = await rowStates();
  assert.ok(!states.some((s) => s.includes("Ingest complete!")), JSON.stringify(states));
  // The last event ends the ingest at once; then the catalog holds what
  // was done before the cancel, less than the whole folder.
  await new Promise((r) => setTimeout(r, 500));
  const added = catalogPaths().length - before;
  console.log(`cancel: ${added} of 1500 files ingested`);
  assert.ok(added < 1500, `${added} of 1500 files ingested after the cancel`);
});

test("files that cannot be ingested are counted and named, and their notice leaves the screen's controls free", async () => {
  const before = catalogPaths().length;
  // A copy to a destination that cannot be written: every file fails.
  await openScreen();
  await chooseSource(src.readOnly.dir, 4);
  await page.getByText("copy", { exact: true }).click();
  await page.locator('[data-testid="destination-panel"]').waitFor();
  await destinationRow(readOnly.dir).locator("[data-folder-name]").click();
  if (!readOnly.mounted) {
    rmSync(readOnly.dir, { recursive: true });
    writeFileSync(readOnly.dir, "not a folder");
  }
  await watchRow();
  await page.locator('[data-testid="start-ingest"]').click();
  await screen().waitFor({ state: "detached" });
  const floating = (title) => page.locator(".mantine-Notification-root").filter({ hasText: title });
  await floating("4 files could not be ingested").waitFor({ timeout: 60000 });
  const cause = readOnly.mounted ? "the destination cannot be written to (read-only)" : "a file stands where the destination folder should be";
  const text = await floating("4 files could not be ingested").innerText();
  // The first three in the order they failed, by name and cause.
  assert.equal(src.readOnly.files.filter((f) => text.includes(basename(f) + ": " + cause)).length, 3, text);
  assert.ok(text.includes("and 1 more"), text);
  await until(
    async () => (await rowStates()).at(-1) === "(hidden)" && (await rowStates()).some((s) => s.includes("4 of 4 files failed")),
    "the row tell the failures",
  );
  assert.ok(!(await rowStates()).some((s) => s.includes("Ingest complete!")), JSON.stringify(await rowStates()));
  assert.equal(catalogPaths().length, before);
  for (const f of src.readOnly.files) assert.ok(statSync(f).isFile());

  // Opened again, the screen shows the notice above its controls, and none
  // lies over them.
  await openScreen();
  await chooseSource(src.taken.dir, 3);
  await until(startButtonFree, "the Ingest button free of notices");
  const inScreen = page.locator('[data-testid="ingest-notice"]');
  assert.ok((await inScreen.innerText()).includes("4 files could not be ingested"));

  // A move into a folder that already holds one photo's name: that photo
  // stays on the card, and the page says so.
  await page.getByText("move", { exact: true }).click();
  await page.locator('[data-testid="destination-panel"]').waitFor();
  await destinationRow(join(catalog.home, "library-taken")).locator("[data-folder-name]").click();
  await page.getByRole("combobox", { name: "Organize" }).click();
  await page.getByRole("option", { name: "Into one folder" }).click();
  await watchRow();
  await page.locator('[data-testid="start-ingest"]').click();
  await screen().waitFor({ state: "detached" });
  await floating("1 file could not be ingested").waitFor({ timeout: 60000 });
  const taken = basename(src.taken.files[1]);
  assert.ok((await floating("1 file could not be ingested").innerText()).includes(taken + ": a file of that name is already in the destination"));
  await until(async () => (await rowStates()).some((s) => s.includes("1 of 3 files failed")), "the row tell the failure");
  assert.ok(statSync(src.taken.files[1]).isFile(), "the photo whose name was taken stays on the card");
  assert.equal(readFileSync(join(catalog.home, "library-taken", taken), "utf8"), "someone else's file");
  for (const f of [src.taken.files[0], src.taken.files[2]]) assert.ok(catalogPaths().includes(join(catalog.home, "library-taken", basename(f))));
  assert.equal(catalogPaths().length, before + 2);
});

test("an ingest the core refuses is shown with the core's message", async () => {
  // A destination stored by an earlier version, relative: the core refuses
  // the whole call.
  await openScreen();
  await chooseSource(src.fail.dir, 3);
  await page.getByText("move", { exact: true }).click();
  await destinationRow(join(catalog.home, "library")).locator("[data-folder-name]").click();
  await page.getByRole("dialog", { name: "Import photos" }).getByRole("button").first().click();
  await screen().waitFor({ state: "detached" });
  const key = "app-ingest-settings";
  const store = (command, args) => server.post("/ipc/" + encodeURIComponent("plugin:store|" + command), { path: "in.dravel.korvel", ...args });
  const env = JSON.parse((await store("get", { key })).ok);
  env.state.ingestSettings.fileDisposition.destination.path = "library";
  await store("set", { key, value: JSON.stringify(env) });
  await page.reload();
  await page.locator('[data-testid="file-tree"] [data-path="/"]').waitFor();
  await openScreen();
  await until(async () => (await counter()) === "3 of 3 selected", "the stored source listed");
  await page.locator('[data-testid="start-ingest"]').click();
  await screen().waitFor({ state: "detached" });
  const note = page.locator(".mantine-Notification-root").filter({ hasText: "Failed to ingest" });
  await note.waitFor({ timeout: 30000 });
  const text = await note.innerText();
  // The core's text as it reads, without the quoting of its log.
  assert.ok(text.includes('Error ingesting images the destination folder "library" is not an absolute path'), text);
  assert.ok(!text.includes("\\"), text);
  // Nothing moved.
  for (const f of src.fail.files) assert.ok(statSync(f).isFile());
  // Opened again, the screen keeps the notice above its controls until it
  // is closed, and no notice covers its "Ingest" button.
  await openScreen();
  await until(async () => (await counter()) === "3 of 3 selected", "the stored source listed");
  await until(startButtonFree, "the Ingest button free of notices");
  const inScreen = page.locator('[data-testid="ingest-notice"]').filter({ hasText: "Failed to ingest" });
  assert.ok((await inScreen.innerText()).includes("is not an absolute path"));
  // Refused again: still one notice of the cause, not one per try. The
  // new start dismisses the one before.
  await page.locator('[data-testid="start-ingest"]').click();
  await screen().waitFor({ state: "detached" });
  await note.waitFor({ timeout: 30000 });
  assert.equal(await note.count(), 1);
  await openScreen();
  await until(async () => (await counter()) === "3 of 3 selected", "the stored source listed");
  assert.equal(await inScreen.count(), 1);
  assert.equal(await page.locator('[data-testid="ingest-notice"]').count(), 1);
  await inScreen.getByRole("button").click();
  await inScreen.waitFor({ state: "detached" });
  assert.deepEqual(pageErrors, []);
});
