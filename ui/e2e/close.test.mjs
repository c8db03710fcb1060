// Closing the application: a close request opens the backup dialog, whose
// "Backup" and "Skip this time" end the process with code 0.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeHome, catalogSql, sql, serve, launch, cleanup, routeAssets, until } from "./harness.mjs";

let browser;
const homes = [];

after(async () => {
  await browser?.close();
  for (const c of homes) cleanup(c);
});

async function start() {
  const catalog = makeHome({ alpha: 2 });
  homes.push(catalog);
  const server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  browser ??= await launch();
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await routeAssets(page);
  await page.goto(server.page);
  await page.locator('[data-path="/"]').first().waitFor();
  const dialog = page.getByRole("dialog", { name: "Backup catalog" });
  return { catalog, server, page, dialog };
}

test("a close request opens the dialog; Backup writes the backup into a new folder and ends with code 0", async () => {
  const { catalog, server, page, dialog } = await start();
  try {
    assert.deepEqual(await server.post("/window/close", {}), { prevented: true });
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId("backup-folder").textContent(), catalog.home + "/Pictures/Korvel/backups", "the folder starts below the home folder");
    // A second request while the dialog is open changes nothing.
    assert.deepEqual(await server.post("/window/close", {}), { prevented: true });
    assert.equal(await page.getByRole("dialog").count(), 1);

    // A cancelled picker keeps the folder; a chosen one replaces it.
    await server.post("/test/dialog-answer", { answer: null });
    await dialog.getByText("Choose...").click();
    await until(async () => (await server.post("/test/dialogs", {})).length === 1, "the folder picker asked");
    assert.equal(await dialog.getByTestId("backup-folder").textContent(), catalog.home + "/Pictures/Korvel/backups");
    const target = join(catalog.root, "not", "yet", "there");
    await server.post("/test/dialog-answer", { answer: target });
    await dialog.getByText("Choose...").click();
    await until(async () => (await dialog.getByTestId("backup-folder").textContent()) === target, "the chosen folder shown");
    const asked = await server.post("/test/dialogs", {});
    assert.equal(asked[1].kind, "open");
    assert.equal(asked[1].directory, true);

    await dialog.getByRole("button", { name: "Backup" }).click();
    const { code } = await server.exited;
    assert.equal(code, 0);
    const files = readdirSync(target);
    assert.equal(files.length, 1);
    assert.match(files[0], /^korvel_catalog_backup_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.db$/);
    // The copy is a whole catalog.
    assert.equal(sql(join(target, files[0]), "SELECT count(*) FROM image;").trim(), "2");
  } finally {
    await page.close();
    await server.stop();
  }
});

test("Skip this time ends with code 0 and writes nothing", async () => {
  const { catalog, server, page, dialog } = await start();
  try {
    await server.post("/window/close", {});
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Skip this time" }).click();
    const { code } = await server.exited;
    assert.equal(code, 0);
    assert.equal(existsSync(join(catalog.home, "Pictures")), false);
  } finally {
    await page.close();
    await server.stop();
  }
});

test("a failed backup says why in the dialog, keeps the application running, and a good folder then backs up", async () => {
  const { catalog, server, page, dialog } = await start();
  try {
    // The folder cannot be made: a file stands in its place.
    const blocked = join(catalog.root, "blocked");
    writeFileSync(blocked, "a file");
    await server.post("/test/dialog-answer", { answer: join(blocked, "backups") });
    await server.post("/window/close", {});
    await dialog.waitFor();
    await dialog.getByText("Choose...").click();
    await until(async () => (await dialog.getByTestId("backup-folder").textContent()).startsWith(blocked), "the folder chosen");
    const alerts = [];
    page.on("dialog", (d) => {
      alerts.push(d.message());
      void d.dismiss();
    });
    const backup = dialog.getByRole("button", { name: "Backup" });
    await backup.click();
    const failure = dialog.getByTestId("backup-failure");
    await failure.waitFor();
    assert.equal(await failure.textContent(), `Error backing up catalog into ${join(blocked, "backups")}: Not a directory (${join(blocked, "backups")})`);
    assert.equal(await backup.getAttribute("data-loading"), null, "the busy state over");
    assert.equal(await backup.isEnabled(), true);
    assert.deepEqual(alerts, [], "no alert for a failure other than an integrity fault");
    assert.equal(server.proc.exitCode, null);
    // Closing it by Escape keeps the application; opened again, the old
    // failure is gone.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(server.proc.exitCode, null);
    await server.post("/test/menu", { id: "backup_catalog" });
    await dialog.waitFor();
    assert.equal(await failure.count(), 0);

    // A folder that can be written: the backup is made and the application ends.
    const good = join(catalog.root, "good");
    await server.post("/test/dialog-answer", { answer: good });
    await dialog.getByText("Choose...").click();
    await until(async () => (await dialog.getByTestId("backup-folder").textContent()) === good, "the good folder chosen");
    await backup.click();
    assert.equal((await server.exited).code, 0);
    assert.equal(readdirSync(good).length, 1);
  } finally {
    await page.close();
    await server.stop();
  }
});

test("an integrity fault is told under the program's name, closes the dialog and keeps the application and the dialog's values", async () => {
  const { catalog, server, page, dialog } = await start();
  try {
    // An index whose definition no longer fits its entries; the schema's
    // version is raised so that the running program reads the new one.
    const version = Number(sql(catalog.db, "PRAGMA schema_version;").trim());
    sql(
      catalog.db,
      `CREATE TABLE broken(a, b); CREATE INDEX broken_a ON broken(a);
       INSERT INTO broken VALUES (1, 10), (2, 20), (3, 30), (4, 40);
       PRAGMA writable_schema=ON;
       UPDATE sqlite_schema SET sql='CREATE INDEX broken_a ON broken(b)' WHERE name='broken_a';
       PRAGMA writable_schema=OFF;
       PRAGMA schema_version=${version + 10};`,
    );
    assert.notEqual(sql(catalog.db, "PRAGMA integrity_check;").trim(), "ok");
    const alerts = [];
    page.on("dialog", (d) => {
      alerts.push(d.message());
      void d.dismiss();
    });
    await server.post("/window/close", {});
    await dialog.waitFor();
    await dialog.getByLabel("Optimize catalog after backing up").uncheck();
    await dialog.getByRole("button", { name: "Backup" }).click();
    await dialog.waitFor({ state: "detached" });
    // The program's own modal, titled with its name; not the web view's
    // dialog (titled with the page's address).
    const alert = page.getByRole("dialog", { name: "Korvel" });
    await alert.waitFor();
    assert.deepEqual(alerts, []);
    // What to do, naming the catalog file, and the check's first findings.
    assert.equal(sql(catalog.db, "PRAGMA integrity_check;").trim().split("\n").length, 4);
    const missing = (row) => `row ${row} missing from index broken_a`;
    const backups = join(catalog.home, "Pictures", "Korvel", "backups");
    assert.equal(
      await alert.getByTestId("integrity-advice").textContent(),
      `No backup was found in ${backups}. Quit Korvel and put your newest backup of the catalog in place of the catalog ${catalog.db}; then start Korvel again.`,
    );
    assert.equal(await alert.getByTestId("integrity-findings").innerText(), [missing(1), missing(2), `${missing(3)} (and 1 more finding)`].join("\n"));
    await alert.getByRole("button", { name: "OK" }).click();
    await alert.waitFor({ state: "detached" });
    assert.equal(existsSync(join(catalog.home, "Pictures", "Korvel", "backups")), false, "nothing copied");
    assert.equal(server.proc.exitCode, null, "the application keeps running");

    await server.post("/test/menu", { id: "quit_app" });
    await dialog.waitFor();
    assert.equal(await dialog.getByTestId("backup-folder").textContent(), catalog.home + "/Pictures/Korvel/backups");
    assert.equal(await dialog.getByLabel("Check integrity before backing up").isChecked(), true);
    assert.equal(await dialog.getByLabel("Optimize catalog after backing up").isChecked(), false);

    // A long list of findings on a small window: it scrolls inside the
    // alert, whose OK stays in view; the newest backup in the folder is named.
    mkdirSync(backups, { recursive: true });
    for (const n of ["korvel_catalog_backup_2026-03-01_09-00-00.db", "korvel_catalog_backup_2026-11-30_18-05-59.db", "notes.txt"])
      writeFileSync(join(backups, n), "");
    const findings = Array.from({ length: 100 }, (_, i) => `row ${i + 1} missing from index broken_a`);
    await page.route("**/ipc/backup_catalog", (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({ err: `Database integrity check failed for the catalog ${catalog.db}: ${findings.join("; ")}` }),
      }),
    );
    await page.setViewportSize({ width: 1000, height: 600 });
    await dialog.getByRole("button", { name: "Backup" }).click();
    await alert.waitFor();
    assert.equal(
      await alert.getByTestId("integrity-advice").textContent(),
      `Quit Korvel and put the newest backup, ${backups}/korvel_catalog_backup_2026-11-30_18-05-59.db, in place of the catalog ${catalog.db}; then start Korvel again.`,
    );
    const ok = await alert.getByRole("button", { name: "OK" }).boundingBox();
    assert.ok(ok.y >= 0 && ok.y + ok.height <= 600, `OK in view at ${JSON.stringify(ok)}`);
    const list = alert.getByTestId("integrity-findings").locator("[data-radix-scroll-area-viewport], .mantine-ScrollArea-viewport").first();
    const [scrollH, clientH] = await list.evaluate((el) => [el.scrollHeight, el.clientHeight]);
    assert.ok(scrollH > clientH && clientH > 0, `the list scrolls (${scrollH} in ${clientH})`);
    await alert.getByRole("button", { name: "OK" }).click();
    await alert.waitFor({ state: "detached" });
  } finally {
    await page.close();
    await server.stop();
  }
});
