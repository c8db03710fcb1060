// The export dialog and the export run in Debian's Chromium against
// `korvel --serve`, with a small catalog made here.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeHome, catalogSql, sql, serve, launch, cleanup } from "./harness.mjs";

let catalog, server, browser, page, opened;
const pageErrors = [];
const sent = [];
const replies = [];

async function until(fn, what, ms = 60000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what} did not happen within ${ms} ms (last: ${JSON.stringify(last)})`);
}

const dialog = () => page.locator('[data-testid="export-dialog"]');
// A required field's label ends with a star.
const field = (label) => dialog().getByLabel(new RegExp("^" + label + "( \\*)?$"));
const tiles = () => page.locator('[data-testid="main-view"] [data-tile]');
const tile = (i) => page.locator(`[data-testid="main-view"] [data-tile="${i}"]`);
const openedPaths = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);
const callsOf = (command) => sent.filter((r) => r.command === command);
const store = (command, args) => server.post("/ipc/" + encodeURIComponent("plugin:store|" + command), { path: "in.dravel.korvel", ...args });

// Picks an entry of one of the dialog's selects.
async function choose(label, option) {
  await dialog()
    .getByRole("textbox", { name: label, exact: true })
    .or(dialog().getByRole("combobox", { name: label, exact: true }))
    .click();
  await page.getByRole("option", { name: option, exact: true }).click();
}

// Every state the progress panel shows, noted by the page as it changes.
async function watchPanel() {
  await page.evaluate(() => {
    window.__panel = [];
    window.__panelBox = null;
    const note = () => {
      const panel = document.querySelector('[data-testid="export-progress"]');
      // Seen: drawn, and wholly inside the window.
      const r = panel?.getBoundingClientRect();
      const inside = r && r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
      const visible = inside && getComputedStyle(panel).display !== "none";
      const bar = panel?.querySelector("[data-value]");
      // A panel without a value is on its way out.
      const value = bar?.getAttribute("data-value");
      const text = visible && value ? panel.textContent + "|" + value : "(hidden)";
      if (window.__panel.at(-1) !== text) window.__panel.push(text);
      if (visible && value === "100" && !window.__panelBox) {
        // Where its fixed container stands: the panel's own box moves while
        // it pops in.
        let fixed = panel;
        while (fixed && getComputedStyle(fixed).position !== "fixed") fixed = fixed.parentElement;
        const f = fixed?.getBoundingClientRect();
        window.__panelBox = f
          ? { right: innerWidth - f.right, bottom: innerHeight - f.bottom, width: f.width, height: f.height, text: panel.textContent }
          : { fixed: false };
      }
    };
    note();
    window.__panelWatch?.disconnect();
    window.__panelWatch = new MutationObserver(note);
    window.__panelWatch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}
const panelStates = () => page.evaluate(() => window.__panel);

async function selectAllAndOpen() {
  // A test that failed may have left dialogs open.
  for (let i = 0; i < 3 && (await page.locator(".mantine-Modal-root").count()) > 0; i++) {
    await page.keyboard.press("Escape");
    await page.waitForTimeout(300);
  }
  await until(async () => (await tiles().count()) === 5, "five tiles");
  await tile(0).click();
  await tile(4).click({ modifiers: ["Shift"] });
  await tile(0).click({ button: "right" });
  await page.getByText("Export", { exact: true }).click();
  await dialog().waitFor();
  await until(async () => (await page.getByRole("dialog", { name: "Export (5 selected images)" }).count()) === 1, "the title with five images");
}

async function submitAndWaitForRun() {
  const before = callsOf("export_images").length;
  await dialog().getByRole("button", { name: "Export", exact: true }).click();
  await until(() => callsOf("export_images").length > before, "an export sent");
}

const outDir = () => join(catalog.root, "out");

before(async () => {
  catalog = makeHome({ shots: 5 });
  const bin = join(catalog.root, "bin");
  opened = join(catalog.root, "opened.txt");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  writeFileSync(join(bin, "gdbus"), "#!/bin/sh\nexit 1\n", { mode: 0o755 });
  server = await serve(catalog, { PATH: bin + ":" + process.env.PATH });
  sql(catalog.db, catalogSql(catalog));
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1500, height: 1000 } });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("response", async (r) => {
    const m = r.url().match(/\/ipc\/export_images$/);
    if (m) replies.push(await r.json().catch(() => null));
  });
  page.on("request", (r) => {
    const m = r.url().match(/\/ipc\/([^?]+)$/);
    if (m) sent.push({ command: decodeURIComponent(m[1]), body: r.postData() ? JSON.parse(r.postData()) : null });
  });
  await page.goto(server.page);
  const dir = catalog.folders.shots.dir;
  let at = "";
  for (const p of dir.split("/").filter(Boolean).slice(0, -1)) {
    at += "/" + p;
    await page.locator(`[data-path="${at}"] [data-chevron]`).first().click();
  }
  await page.locator(`[data-path="${dir}"] [data-folder-name]`).first().click();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (catalog) cleanup(catalog);
});

test("the default form asks for a folder and sends nothing", async () => {
  await selectAllAndOpen();
  assert.equal(await field("Folder").inputValue(), "");
  await dialog().getByRole("button", { name: "Export", exact: true }).click();
  await dialog().getByText("Please select a folder").waitFor();
  assert.equal(callsOf("export_output_paths").length + callsOf("export_images").length, 0);
  // The box reads "Don't Enlarge"; ticked, it means no enlarging.
  assert.equal(await dialog().getByText("Don't Enlalrge").count(), 0);
  assert.equal(await dialog().getByLabel("Don't Enlarge").isChecked(), true);
  // A number emptied, or below its least value, blocks the export with the
  // schema's words, under its field, also while its control is disabled.
  await dialog().getByLabel("Enable renaming").check();
  await choose("Rename To", "Filename - Sequence");
  await dialog().getByLabel("Enable renaming").uncheck();
  await field("Start Number").fill("0");
  await dialog().getByRole("button", { name: "Export", exact: true }).click();
  await dialog().getByText("Number must be greater than or equal to 1").waitFor();
  await field("Start Number").fill("1");
  assert.equal(await dialog().getByText("Number must be greater than or equal to 1").count(), 0, "the message goes when the value changes");
  await dialog().getByLabel("Enable renaming").check();
  await choose("Rename To", "Filename");
  await dialog().getByLabel("Enable renaming").uncheck();
  await dialog().getByRole("button", { name: "Cancel", exact: true }).click();
  await dialog().waitFor({ state: "detached" });
  assert.equal(callsOf("export_output_paths").length + callsOf("export_images").length, 0);
});

test("an export with renaming writes into the chosen folder, shows its progress and the folder", async () => {
  mkdirSync(outDir());
  await selectAllAndOpen();
  // "Choose..." asks the dialog plug-in for one folder.
  await server.post("/test/dialog-answer", { answer: outDir() });
  await dialog().getByRole("button", { name: "Choose..." }).click();
  await until(async () => (await field("Folder").inputValue()) === outDir(), "the chosen folder shown");
  const asked = await server.post("/test/dialogs", {});
  assert.equal(asked.at(-1).kind, "open");
  assert.equal(asked.at(-1).directory, true);
  await dialog().getByLabel("Enable renaming").check();
  await choose("Rename To", "Date - Filename");
  await choose("Extensions", "UPPERCASE");
  // The name written for the first image (the grid's first, latest
  // captured), with the extension of the format written.
  assert.equal(await dialog().getByTestId("export-example").textContent(), "Example: 20240101-shots-00004.JPEG");
  await dialog().getByLabel("Enable resizing").check();
  await dialog().getByLabel("Don't Enlarge").uncheck();
  await watchPanel();
  await submitAndWaitForRun();
  await dialog().waitFor({ state: "detached" });
  // No file existed: no question, and the core got "ask_what_to_do".
  assert.equal(await page.getByText("Problem exporting files").count(), 0);
  const { body } = callsOf("export_images").at(-1);
  assert.equal(body.exportSettings.exportLocation.existingFileAction, "ask_what_to_do");
  assert.equal(body.exportSettings.imageSizing.enlarge, true, "an unticked box allows enlarging");
  assert.equal(body.imageIds.length, 5);
  await until(() => readdirSync(outDir()).length === 5, "five files written");
  assert.deepEqual(
    readdirSync(outDir()).sort(),
    [0, 1, 2, 3, 4].map((i) => `20240101-shots-0000${i}.JPEG`),
  );
  for (const f of readdirSync(outDir())) assert.deepEqual([...readFileSync(join(outDir(), f)).subarray(0, 3)], [0xff, 0xd8, 0xff], f + " is a JPEG");
  await until(() => openedPaths().some((p) => p.replace(/\/$/, "") === outDir()), "the folder shown in the file manager");
  // The panel: 2 at the start, then k × 100 / n; "Export complete!" at
  // 100; gone some seconds after the reply.
  await until(async () => (await panelStates()).at(-1) === "(hidden)" && (await panelStates()).length > 2, "the panel come and go");
  const states = await panelStates();
  // The panel opens at 2; on a busy machine a later export-progress
  // event, even the last one, can replace that before it is drawn.
  assert.match(states[1], /^Export progress(Export complete!)?\|(2|20|40|60|80|100)$/);
  const percents = states.slice(1, -1).map((s) => Number(s.split("|")[1]));
  assert.deepEqual(
    percents,
    [...percents].sort((a, b) => a - b),
    "the bar never goes back",
  );
  assert.ok(states.includes("Export progressExport complete!|100"), JSON.stringify(states));
  // The panel floats 30 px from the window's bottom and right edges.
  const box = await page.evaluate(() => window.__panelBox);
  assert.ok(box && Math.abs(box.right - 30) <= 1 && Math.abs(box.bottom - 30) <= 1 && box.width > 100 && box.height > 40, JSON.stringify(box));
  for (const s of states.slice(1, -1)) assert.match(s, /^Export progress(Export complete!)?\|(2|20|40|60|80|100)$/);
  // The form is kept for the next time.
  const form = (await store("get", { key: "export-form" })).ok;
  assert.equal(form.exportLocation.folderPath, outDir());
  assert.equal(form.fileRenaming.renameTo, "date_filename");
});

test("asked about existing files, Skip leaves them as they are and exports the others", async () => {
  // Two of the five planned files exist, with bytes of their own.
  const names = readdirSync(outDir()).sort();
  for (const n of names.slice(2)) rmSync(join(outDir(), n));
  const kept = { [names[0]]: Buffer.from("first, not a photo"), [names[1]]: Buffer.from("second, not a photo") };
  for (const [n, bytes] of Object.entries(kept)) writeFileSync(join(outDir(), n), bytes);
  await selectAllAndOpen();
  assert.equal(await field("Folder").inputValue(), outDir(), "the form came back");
  await dialog().getByRole("button", { name: "Export", exact: true }).click();
  const conflicts = page.getByTestId("export-conflicts");
  await page.getByText("Problem exporting files").waitFor();
  await page.getByText("The following files already exist").waitFor();
  const listed = await page.locator("[data-conflict-path]").allTextContents();
  assert.deepEqual(
    listed.sort(),
    names.slice(0, 2).map((n) => join(outDir(), n)),
  );
  assert.ok(conflicts);
  assert.equal(callsOf("export_images").filter((c) => c.body.exportSettings.exportLocation.existingFileAction === "skip").length, 0);
  await page.getByRole("button", { name: "Skip", exact: true }).click();
  await until(async () => readdirSync(outDir()).length === 5, "the three others written");
  const { body } = callsOf("export_images").at(-1);
  assert.equal(body.exportSettings.exportLocation.existingFileAction, "skip");
  assert.equal(body.imageIds.length, 3, "the conflicting images left out");
  for (const [n, bytes] of Object.entries(kept)) assert.ok(readFileSync(join(outDir(), n)).equals(bytes), n + " left byte for byte");
  // The choice stays: the next export skips without asking.
  await until(async () => (await store("get", { key: "export-form" })).ok.exportLocation.existingFileAction === "skip", "skip stored");
  const asked = callsOf("export_output_paths").length;
  await selectAllAndOpen();
  await submitAndWaitForRun();
  assert.equal(callsOf("export_output_paths").length, asked);
  for (const [n, bytes] of Object.entries(kept)) assert.ok(readFileSync(join(outDir(), n)).equals(bytes));
});

test("the images are numbered in the order of the grid, the example's image first", async () => {
  // The grid shows the latest capture first, the reverse of the catalog's
  // rows.
  const numbered = join(catalog.root, "numbered");
  mkdirSync(numbered);
  await selectAllAndOpen();
  const names = [];
  for (let i = 0; i < 5; i++)
    names.push(
      (await tile(i).getAttribute("data-image-path"))
        .split("/")
        .pop()
        .replace(/\.png$/, ""),
    );
  assert.equal(names[0], "shots-00004");
  await server.post("/test/dialog-answer", { answer: numbered });
  await dialog().getByRole("button", { name: "Choose..." }).click();
  await until(async () => (await field("Folder").inputValue()) === numbered, "the chosen folder shown");
  await dialog().getByLabel("Enable renaming").check();
  await choose("Rename To", "Filename - Sequence");
  await choose("Image Format", "JPEG");
  assert.equal(await dialog().getByTestId("export-example").textContent(), `Example: ${names[0]}-1.JPEG`);
  await submitAndWaitForRun();
  await until(() => readdirSync(numbered).length === 5, "five files written");
  assert.deepEqual(readdirSync(numbered).sort(), names.map((n, i) => `${n}-${i + 1}.JPEG`).sort());
});

test("images that fail are listed after the run, and the folder is shown all the same", async () => {
  // One photo is gone from the disk; the others export.
  rmSync(catalog.folders.shots.files[2]);
  const errorsDir = join(catalog.root, "errors-out");
  mkdirSync(errorsDir);
  const before = openedPaths().length;
  await selectAllAndOpen();
  await server.post("/test/dialog-answer", { answer: errorsDir });
  await dialog().getByRole("button", { name: "Choose..." }).click();
  await until(async () => (await field("Folder").inputValue()) === errorsDir, "the chosen folder shown");
  await choose("Existing files", "Choose a new name for the exported file");
  await choose("Image Format", "PNG");
  await submitAndWaitForRun();
  const lines = page.getByTestId("export-errors");
  await lines.first().waitFor({ timeout: 60000 });
  await page.getByText("Error exporting some or all the images").waitFor();
  assert.equal(await lines.count(), 1);
  assert.match(await lines.first().textContent(), /shots-00002\.png/);
  await until(() => openedPaths().length > before && openedPaths().at(-1).replace(/\/$/, "") === errorsDir, "the folder shown");
  assert.equal(readdirSync(errorsDir).filter((n) => n.endsWith(".PNG")).length, 4);
  await page.keyboard.press("Escape");
  await lines.first().waitFor({ state: "detached" });
});

test("a form stored with the old Rec. 2020 spelling is sent as the core's and exports", async () => {
  const form = (await store("get", { key: "export-form" })).ok;
  form.fileSettings.colorSpace = "rec_2020";
  await store("set", { key: "export-form", value: form });
  await store("save", {});
  await page.reload();
  const dir = catalog.folders.shots.dir;
  await page.locator(`[data-path="${dir}"] [data-folder-name]`).first().click();
  await until(async () => (await tiles().count()) === 5, "five tiles");
  await tile(0).click();
  await tile(0).click({ button: "right" });
  await page.getByText("Export", { exact: true }).click();
  await dialog().waitFor();
  await submitAndWaitForRun();
  const { body } = callsOf("export_images").at(-1);
  assert.equal(body.exportSettings.fileSettings.colorSpace, "rec2020");
  await until(() => replies.length === callsOf("export_images").length, "the export's reply");
  assert.deepEqual(replies.at(-1), { ok: [] }, "the core took the whole call and exported the photo");
  await until(async () => (await store("get", { key: "export-form" })).ok.fileSettings.colorSpace === "rec2020", "the stored form mended");
  assert.deepEqual(pageErrors, []);
});

test("a custom name or a subfolder that leads out of the chosen folder, or a blank name, is refused, by the form and by the core", async () => {
  const nameText = "A file name cannot contain a slash (/), two dots (..) or a NUL character";
  const blankText = "A file name cannot be empty or only blanks";
  await selectAllAndOpen();
  const folder = await field("Folder").inputValue();
  assert.ok(folder.startsWith("/"), folder);
  const sentBefore = callsOf("export_output_paths").length + callsOf("export_images").length;
  const exportButton = dialog().getByRole("button", { name: "Export", exact: true });
  // A subfolder that leads out of the folder is refused under its field, in
  // the core's words.
  for (const [subfolder, text] of [
    ["../../y", 'The subfolder "../../y" leads outside the chosen folder (".." is not allowed)'],
    ["x/..", 'The subfolder "x/.." leads outside the chosen folder (".." is not allowed)'],
    ["/tmp/y", 'The subfolder "/tmp/y" is an absolute path; give a folder name inside the chosen folder'],
  ]) {
    await field("Put in Subfolder").fill(subfolder);
    await exportButton.click();
    await dialog().getByText(text, { exact: true }).waitFor();
  }
  // A nested subfolder is fine; a custom name with a slash is not, while
  // it is in use, nor one that is empty or blank, which the example says.
  await field("Put in Subfolder").fill("2024/trip");
  await dialog().getByLabel("Enable renaming").check();
  await choose("Rename To", "Custom name");
  for (const [name, text] of [
    ["../../escaped", nameText],
    ["day/one", nameText],
    ["", blankText],
    ["   ", blankText],
  ]) {
    await field("Custom Text").fill(name);
    await exportButton.click();
    await dialog().getByText(text, { exact: true }).waitFor();
  }
  assert.equal(await dialog().getByTestId("export-example").textContent(), `Example: none (${blankText})`);
  assert.equal(callsOf("export_output_paths").length + callsOf("export_images").length, sentBefore, "nothing was sent");
  // The core refuses a blank name and a subfolder that leads out as well.
  await until(async () => (await store("get", { key: "export-form" })).ok.fileRenaming.customName === "   ", "the form stored");
  const blankForm = (await store("get", { key: "export-form" })).ok;
  const someIds = catalog.folders.shots.files.map((_, i) => i + 1);
  assert.deepEqual(await server.post("/ipc/export_images", { imageIds: someIds, exportSettings: blankForm }), {
    err: "Error exporting images " + JSON.stringify(blankText),
  });
  const outForm = structuredClone(blankForm);
  outForm.fileRenaming.enableRenaming = false;
  outForm.exportLocation.subfolder = "../../y";
  assert.deepEqual(await server.post("/ipc/export_output_paths", { imageIds: someIds, exportSettings: outForm }), {
    err: "Error getting export output paths " + JSON.stringify('the subfolder "../../y" leads outside the chosen folder (".." is not allowed)'),
  });
  await field("Custom Text").fill("day/one");
  // The form as it stands, sent to the core directly, is refused whole
  // with the same text, and nothing is written.
  await until(async () => (await store("get", { key: "export-form" })).ok.fileRenaming.customName === "day/one", "the form stored");
  const form = (await store("get", { key: "export-form" })).ok;
  const ids = catalog.folders.shots.files.map((_, i) => i + 1);
  const refused = await server.post("/ipc/export_images", { imageIds: ids, exportSettings: form });
  assert.deepEqual(refused, { err: "Error exporting images " + JSON.stringify(nameText) });
  assert.equal(existsSync(join(folder, "2024")), false);
  // Put right, the form exports again.
  await field("Custom Text").fill("day");
  await submitAndWaitForRun();
  await until(() => existsSync(join(folder, "2024", "trip")) && readdirSync(join(folder, "2024", "trip")).length === 4, "four files in the subfolder");
  assert.ok(readdirSync(join(folder, "2024", "trip")).every((n) => n.startsWith("day")));
  assert.deepEqual(pageErrors, []);
});
