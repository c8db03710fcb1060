// The page's changes when it goes away while Korvel cannot take them, in
// Debian's Chromium against `korvel --serve`: a select-all changed three
// times and the tab closed while Korvel is stopped, marks made while it is
// stopped and then ended and started again on its port, and a title typed
// at speed before a reload. Every change reaches the catalog.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { makeHome, catalogSql, sql, serve, launch, settingsPath, until, cleanup, routeAssets } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const tile = (page, i) => page.locator(`[data-tile="${i}"]`);
const count = (catalog, where) => Number(sql(catalog.db, `SELECT count(*) FROM image WHERE ${where};`).trim());

// A home whose one folder the page lists at once.
function home(name, n) {
  const catalog = makeHome({ [name]: n });
  const p = settingsPath(catalog);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(
    p,
    JSON.stringify({
      "app-persisted-store": JSON.stringify({ state: { selectedDirPaths: [catalog.folders[name].dir], config: { thumbnailWidth: 100 } }, version: 0 }),
    }),
  );
  return catalog;
}

// One browser profile: its tabs share the page's storage, as a user's do.
async function tabIn(context, address) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  await routeAssets(page);
  await page.goto(address);
  await tile(page, 0).waitFor({ timeout: 60000 });
  return page;
}

// The program is stopped (as when it is busy) until `resume`.
const stop = (server) => server.proc.kill("SIGSTOP");
const resume = (server) => server.proc.kill("SIGCONT");

test("a select-all rated, flagged and labelled while Korvel is stopped, then the tab closed: every mark reaches the catalog", async () => {
  // Past what the browser lets a closing page send: three changes of 8,000
  // ids are some 120 KiB of requests.
  const N = 8000;
  const catalog = home("many", N);
  const server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  const context = await browser.newContext();
  // Counts the requests that outlive the page.
  await context.addInitScript(() => {
    const send = window.fetch;
    window.__keepalive = 0;
    window.fetch = (url, init) => (init?.keepalive && window.__keepalive++, send(url, init));
  });
  try {
    const page = await tabIn(context, server.page);
    await tile(page, 0).click();
    await page.keyboard.press("Control+a");
    stop(server);
    for (const key of ["3", "p", "6"]) await page.keyboard.press(key);
    await until(async () => (await tile(page, 0).locator('[data-action="flag"]').getAttribute("data-flag")) === "picked", "the marks on the tiles");
    // Hidden behind another tab and shown again, the page stays as it was:
    // nothing is handed over (and so nothing refused or sent twice).
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      document.dispatchEvent(new Event("visibilitychange"));
      delete document.visibilityState;
      document.dispatchEvent(new Event("visibilitychange"));
    });
    assert.equal(await page.evaluate(() => window.__keepalive), 0, "nothing handed over for a hidden tab");
    await page.close();
    resume(server);
    const again = await tabIn(context, server.page);
    await until(() => count(catalog, "rating = 3 AND flag = 'picked' AND color_label = 'red'") === N, "every mark in the catalog", 120000);
    await again.close();
  } finally {
    resume(server);
    await context.close();
    await server.stop();
    cleanup(catalog);
  }
});

for (const signal of ["SIGKILL", "SIGTERM"])
  test(`marks made while Korvel is stopped, then ended (${signal}) and started again: the new address in the same tab saves them all`, async () => {
    const catalog = home("again", 24);
    let first = await serve(catalog, {}, undefined, ["--port", "0"]);
    sql(catalog.db, catalogSql(catalog));
    const port = new URL(first.url).port;
    await first.stop();
    first = await serve(catalog, {}, undefined, ["--port", port]);
    let second = null;
    const context = await browser.newContext();
    try {
      const page = await tabIn(context, first.page);
      await tile(page, 0).click();
      stop(first);
      const want = [];
      for (let i = 0; i < 12; i++) {
        const key = i % 2 ? "x" : "p";
        await page.keyboard.press(key);
        want.push(key === "p" ? "picked" : "rejected");
        await page.keyboard.press("ArrowRight");
      }
      await until(async () => (await tile(page, 11).locator('[data-action="flag"]').getAttribute("data-flag")) === want[11], "the marks on the tiles");
      first.proc.kill(signal);
      resume(first);
      await first.exited;
      second = await serve(catalog, {}, undefined, ["--port", port]);
      // Some time on the old address, refused.
      await page.evaluate(() => new Promise((r) => setTimeout(r, 1500)));
      await page.goto(second.page);
      const flags = () => sql(catalog.db, "SELECT flag FROM image ORDER BY capture_time DESC, id DESC;").trim().split("\n").slice(0, 12);
      await until(() => JSON.stringify(flags()) === JSON.stringify(want), "every mark in the catalog", 60000);
    } finally {
      resume(first);
      await context.close();
      await first.stop();
      await second?.stop();
      cleanup(catalog);
    }
  });

test("a title typed at speed then a reload, while Korvel is busy: the catalog holds the whole text and the field shows it", async () => {
  const catalog = home("typed", 3);
  const server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  sql(catalog.db, "INSERT INTO exif (image_id) SELECT id FROM image; INSERT INTO iptc (image_id, title) SELECT id, '' FROM image;");
  const context = await browser.newContext();
  // Once the test says so, the page's next write of a field never leaves it,
  // so the later ones wait in the page, as they do behind a busy Korvel.
  // (Held in the page itself: a request the browser holds for the test is
  // lost with the page.)
  await context.addInitScript(() => {
    const send = window.fetch;
    window.__hold = false;
    window.fetch = (url, init) =>
      window.__hold && String(url).endsWith("/ipc/update_metadata") && !init?.keepalive ? new Promise(() => undefined) : send(url, init);
  });
  try {
    const page = await tabIn(context, server.page);
    const field = () => page.locator('[data-testid="properties-panel"] input[data-field="title"]').first();
    await field().waitFor({ timeout: 30000 });
    const path = await tile(page, 0).getAttribute("data-image-path");
    const stored = () =>
      sql(
        catalog.db,
        `SELECT title FROM iptc WHERE image_id = (SELECT image.id FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.image_path = '${path}');`,
      ).trim();
    const text = "Grey heron lifting off the reed bed at first light, Texel";
    await field().click();
    // The first letters land; the rest wait.
    await field().pressSequentially(text.slice(0, 3), { delay: 15 });
    await until(() => stored() === text.slice(0, 3), "the first letters in the catalog");
    await page.evaluate(() => (window.__hold = true));
    await field().pressSequentially(text.slice(3), { delay: 15 });
    await page.reload();
    await until(() => stored() === text, "the whole title in the catalog", 60000);
    const shown = () =>
      field()
        .inputValue({ timeout: 1000 })
        .catch(() => "(none)");
    await until(async () => (await shown()) === text, "the whole title in its field");
  } finally {
    resume(server);
    await context.close();
    await server.stop();
    cleanup(catalog);
  }
});
