// Speed of the ingest screen with a card folder of 2,000 small JPEGs, and
// of an "add" ingest started from the page against the same ingest called
// straight through the server. The figures are printed for the report; the
// assertions check only that the work was done.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeHome, sql, serve, launch, perfFigures, stopAll } from "./harness.mjs";

const N = 2000;
let catalog, server, browser, page;
const { report, printAll } = perfFigures();

async function until(fn, what, ms = 120000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`${what} did not happen within ${ms} ms (last: ${JSON.stringify(last)})`);
}

// Small JPEGs of a few kinds, encoded by the browser.
async function jpegs(count) {
  const p = await browser.newPage();
  const list = await p.evaluate(async (count) => {
    const out = [];
    for (let i = 0; i < count; i++) {
      const c = new OffscreenCanvas(96, 64);
      const g = c.getContext("2d");
      g.fillStyle = `hsl(${(i * 37) % 360} 60% 50%)`;
      g.fillRect(0, 0, 96, 64);
      g.fillStyle = "#222";
      g.fillRect(10 + (i % 40), 10, 30, 30);
      const blob = await c.convertToBlob({ type: "image/jpeg", quality: 0.8 });
      out.push(btoa(String.fromCharCode(...new Uint8Array(await blob.arrayBuffer()))));
    }
    return out;
  }, count);
  await p.close();
  return list.map((b) => Buffer.from(b, "base64"));
}

function card(name, kinds) {
  const dir = join(catalog.home, name);
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < N; i++) writeFileSync(join(dir, `IMG_${String(i).padStart(4, "0")}.jpg`), kinds[i % kinds.length]);
  return dir;
}
const inCatalog = (dir) => Number(sql(catalog.db, `SELECT count(*) FROM library_file WHERE image_path LIKE '${dir}/%';`).trim());

const settingsFor = (dir) => ({
  metadata: { preset: null, tags: [] },
  folderPath: dir,
  selectedFolderPaths: [dir],
  includeSubfolders: true,
  ingestSuspectedDuplicates: false,
  fileDisposition: { type: "add" },
  selectedImages: [],
});

before(async () => {
  catalog = makeHome({});
  server = await serve(catalog);
  browser = await launch();
});

after(async () => {
  printAll();
  await stopAll({ browser, server, catalog });
});

test("the ingest screen's grid of 2,000 files and an add ingest from the page against the direct call", async () => {
  const kinds = await jpegs(24);
  const dirs = ["ref-1", "page", "ref-2"].map((n) => card(n, kinds));

  // The reference: ingest_images called straight through the server.
  const direct = async (dir) => {
    const t0 = performance.now();
    const r = await server.post("/ipc/ingest_images", { ingestSettings: settingsFor(dir) });
    const ms = performance.now() - t0;
    assert.deepEqual(r, { ok: null });
    assert.equal(inCatalog(dir), N);
    return ms;
  };
  const ref1 = await direct(dirs[0]);

  page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await page.goto(server.page);
  await page.getByRole("button", { name: "Ingest", exact: true }).first().click();
  await page.locator(`[data-testid="source-tree"] [data-path="${dirs[1]}"]`).waitFor();
  await page.evaluate(() => {
    window.__perf = { longTasks: [] };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__perf.longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask" });
    const screen = document.querySelector('[data-testid="ingest-screen"]');
    new MutationObserver((_, obs) => {
      if (screen.querySelector("[data-tile]")) {
        obs.disconnect();
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => (window.__perf.firstTile = performance.now());
          ch.port2.postMessage(0);
        });
      }
    }).observe(screen, { childList: true, subtree: true });
    document.addEventListener("click", () => (window.__perf.clicked ??= performance.now()), { capture: true, once: true });
  });
  await page.locator(`[data-testid="source-tree"] [data-path="${dirs[1]}"] [data-folder-name]`).click();
  await until(async () => (await page.locator('[data-testid="ingest-counter"]').textContent()) === `${N} of ${N} selected`, "every file listed and ticked");
  const p = await page.evaluate(() => window.__perf);
  report("ingest grid: first tiles after the folder is chosen", p.firstTile - p.clicked, "ms");
  const l0 = performance.now();
  await server.post("/ipc/get_images_in_folder", { path: dirs[1], includeSubfolders: true });
  report("ingest grid: the listing alone, straight through the server", performance.now() - l0, "ms");

  // Ticking boxes, and scrolling: the longest main-thread tasks of each.
  const longest = async (what, work) => {
    await page.evaluate(() => (window.__perf.longTasks = []));
    await work();
    await page.waitForTimeout(300);
    const tasks = await page.evaluate(() => window.__perf.longTasks);
    report(
      `ingest grid: longest main-thread task while ${what}`,
      tasks.reduce((m, t) => Math.max(m, t.duration), 0),
      "ms",
    );
    report(`ingest grid: tasks over 50 ms while ${what}`, tasks.filter((t) => t.duration > 50).length, "");
  };
  const box = (i) => page.locator(`[data-testid="ingest-screen"] [data-tile="${i}"] [data-action=check]`);
  await longest("ticking", async () => {
    for (let i = 0; i < 8; i++) await box(i).click({ modifiers: i % 4 === 3 ? ["Shift"] : [] });
  });
  const scroller = page.locator('[data-testid="ingest-screen"] [data-testid="thumbnail-grid"] > div').first();
  await scroller.hover();
  await longest("scrolling", async () => {
    for (let i = 0; i < 40; i++) {
      await page.mouse.wheel(0, 600);
      await page.waitForTimeout(16);
    }
  });
  // The same ingest from the page: from the click on "Ingest" to "Ingest complete!".
  await page.getByLabel("All Photos").check();
  await until(async () => (await page.locator('[data-testid="ingest-counter"]').textContent()) === `${N} of ${N} selected`, "every file ticked");
  await page.evaluate(() => {
    window.__done = null;
    new MutationObserver((_, obs) => {
      const row = document.querySelector('[data-testid="ingest-progress"]');
      if (row && row.textContent.includes("Ingest complete!")) {
        window.__done = performance.now();
        obs.disconnect();
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
    document.addEventListener("click", () => (window.__start = performance.now()), { capture: true, once: true });
  });
  await page.locator('[data-testid="start-ingest"]').click();
  const viaPage = await until(() => page.evaluate(() => window.__done && window.__done - window.__start), "Ingest complete!");
  assert.equal(inCatalog(dirs[1]), N);
  const ref2 = await direct(dirs[2]);
  const ref = (ref1 + ref2) / 2;
  report("add ingest of 2,000 JPEGs: through the page, click to Ingest complete!", viaPage, "ms");
  report("add ingest of 2,000 JPEGs: ingest_images straight through the server (mean of two)", ref, "ms");
  report("add ingest: page / direct", viaPage / ref, "x");
  const rss = Number((await import("node:fs")).readFileSync(`/proc/${server.proc.pid}/status`, "utf8").match(/VmHWM:\s+(\d+)/)[1]);
  report("korvel peak resident memory", rss / 1024, "MiB");
});
