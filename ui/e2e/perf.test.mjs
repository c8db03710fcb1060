// Speed of the page with a 10,000-image folder, read from the browser's
// performance timeline and printed; the assertions check only that the work
// was done, the figures are for the report.
import { test, before, after } from "node:test";
import { readFileSync } from "node:fs";
import { loadavg, cpus } from "node:os";
import assert from "node:assert/strict";
import { brotliCompressSync, constants } from "node:zlib";
import { makeHome, catalogSql, sql, serve, launch, openProbed, selectOnFirstVisit, perfFigures, stopAll } from "./harness.mjs";

const N = 10000;
let catalog, server, browser;
const { report, printAll } = perfFigures();

// Marks, inside the page, when the image list has arrived and when the first
// tile is in the document; keeps every long task.
const probe = () => {
  window.__perf = { longTasks: [] };
  const original = window.fetch;
  window.fetch = async (...args) => {
    const r = await original(...args);
    if (String(args[0]).includes("get_catalog_dir_images")) {
      r.clone()
        .text()
        .then(() => (window.__perf.listArrived ??= performance.now()));
    }
    return r;
  };
  // The first tiles count as drawn once the frame that holds them has been
  // made: the next animation frame runs before that frame's style, layout
  // and paint, and a message posted from it is handled after them.
  new MutationObserver((_, obs) => {
    if (document.querySelector("[data-tile]")) {
      window.__perf.firstTileInDocument = performance.now();
      obs.disconnect();
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => (window.__perf.firstTile = performance.now());
        ch.port2.postMessage(0);
      });
    }
  }).observe(document, { childList: true, subtree: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__perf.longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: "longtask", buffered: true });
};

before(async () => {
  catalog = makeHome({ big: N });
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  browser = await launch();
});

after(async () => {
  printAll();
  await stopAll({ browser, server, catalog });
});

test("the built script is small after Brotli", async () => {
  const html = await (await fetch(server.url)).text();
  const src = html.match(/src="(\/assets\/[^"]+\.js)"/)[1];
  const script = Buffer.from(await (await fetch(server.url.replace(/\/$/, "") + src)).arrayBuffer());
  const packed = brotliCompressSync(script, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  report("script bytes", script.length, "B");
  report("script bytes after Brotli", packed.length, "B");
  assert.ok(packed.length > 0);
});

test("first paint, first tiles, scrolling and thumbnails with 10,000 images", async () => {
  await selectOnFirstVisit(browser, server, catalog.folders.big.dir);

  const page = await openProbed(browser, server, probe);
  await page.locator("[data-tile]").first().waitFor({ timeout: 30000 });
  await page.waitForFunction(() => window.__perf.firstTile > 0, null, { timeout: 30000 });
  const start = await page.evaluate(() => {
    const paint = performance.getEntriesByType("paint").find((e) => e.name === "first-contentful-paint");
    return { fcp: paint?.startTime, ...window.__perf };
  });
  report("first contentful paint after navigation", start.fcp, "ms");
  report("image list (10,000) arrived", start.listArrived, "ms");
  report("machine load (1 min) at the start", `${loadavg()[0].toFixed(1)} on ${cpus().length} processors`, "");
  report("first tiles in the document after the list arrived", start.firstTileInDocument - start.listArrived, "ms");
  report("first tiles drawn after the list arrived", start.firstTile - start.listArrived, "ms");
  assert.ok(start.firstTile > 0 && start.listArrived > 0);

  // Which thumbnails the page asks for, and when.
  let asked = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/ipc/get_thumbnail")) asked.push(JSON.parse(r.postData()).imagePath);
  });

  // Scroll to the end and back as a user would, one step per frame.
  const startTiles = await page.locator("[data-tile]").count();
  asked = [];
  const scroll = await page.evaluate(async () => {
    const el = document.querySelector('[data-testid="thumbnail-grid"] > div');
    window.__perf.longTasks = [];
    const t0 = performance.now();
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const max = el.scrollHeight - el.clientHeight;
    const steps = 120;
    for (let i = 1; i <= steps; i++) {
      el.scrollTop = (max * i) / steps;
      await frame();
    }
    const atEnd = el.scrollTop;
    for (let i = steps - 1; i >= 0; i--) {
      el.scrollTop = (max * i) / steps;
      await frame();
    }
    await new Promise((r) => setTimeout(r, 200));
    const during = window.__perf.longTasks.filter((t) => t.start >= t0);
    return { max, atEnd, longest: Math.max(0, ...during.map((t) => t.duration)), count: during.length, ms: performance.now() - t0 };
  });
  report("scroll to the end and back", scroll.ms, "ms");
  report("long tasks while scrolling", scroll.count, "");
  report("longest task while scrolling", scroll.longest, "ms");
  assert.ok(scroll.atEnd > 0.99 * scroll.max, "the grid reached its end");
  assert.ok((await page.locator("[data-tile]").count()) < 200, "only the rows in view exist");
  report("thumbnails asked while scrolling", asked.length, "");
  // Tiles passed by within a second ask nothing; only a slow frame on a busy
  // machine may let a screenful stay that long.
  assert.ok(asked.length <= 2 * startTiles, `${asked.length} thumbnails asked while scrolling past 10,000 images`);
  // The same with the keys: End, once the last rows are drawn Home, until the
  // first rows are drawn again.
  const keysAt = await page.evaluate(() => ((window.__perf.longTasks = []), performance.now()));
  const lastIndex = N - 1;
  await page.keyboard.press("End");
  await page.locator(`[data-tile="${lastIndex}"]`).waitFor({ timeout: 30000 });
  await page.keyboard.press("Home");
  await page.locator('[data-tile="0"]').waitFor({ timeout: 30000 });
  const keyed = await page.evaluate(async (t0) => {
    await new Promise((r) => setTimeout(r, 200));
    const during = window.__perf.longTasks.filter((t) => t.start >= t0);
    return { longest: Math.max(0, ...during.map((t) => t.duration)), count: during.length };
  }, keysAt);
  report("long tasks for End and Home", keyed.count, "");
  report("longest task for End and Home", keyed.longest, "ms");
  // The timeline does see long tasks in this page: a zero above is a zero.
  const seen = await page.evaluate(async () => {
    window.__perf.longTasks = [];
    setTimeout(() => {
      const t = performance.now();
      while (performance.now() - t < 100);
    });
    for (let i = 0; i < 200 && window.__perf.longTasks.length === 0; i++) await new Promise((r) => setTimeout(r, 25));
    return window.__perf.longTasks.map((t) => t.duration);
  });
  assert.ok(
    seen.some((d) => d >= 80),
    "the long-task observer records a task of 100 ms: " + JSON.stringify(seen),
  );
  asked = [];

  // Stop in the middle: the visible tiles' thumbnails arrive (the grid waits 1 s);
  // should the core refuse thumbnails, the tiles' shown refusals are timed instead.
  const probeThumb = await server.post("/ipc/get_thumbnail", { imagePath: catalog.folders.big.files[5000] });
  const shown = await page.evaluate(async (available) => {
    const el = document.querySelector('[data-testid="thumbnail-grid"] > div');
    el.scrollTop = el.scrollHeight / 2;
    const t0 = performance.now();
    const box = el.getBoundingClientRect();
    const visible = () =>
      [...document.querySelectorAll("[data-tile]")].filter((t) => {
        const r = t.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      });
    while (performance.now() - t0 < 30000) {
      await new Promise((r) => setTimeout(r, 25));
      const v = visible();
      // A thumbnail counts once its picture is decoded.
      const shownIn = (t) => {
        const img = t.querySelector('img[src^="data:image/jpeg;base64, "]');
        return img && img.complete && img.naturalWidth > 0;
      };
      const done = v.filter((t) => (available ? shownIn(t) : t.querySelector("[data-error]")));
      if (v.length > 0 && done.length === v.length) return { ms: performance.now() - t0, tiles: v.length };
    }
    return { ms: null, tiles: visible().length };
  }, "ok" in probeThumb);
  report(
    "visible tiles answered after the scroll stopped" + ("ok" in probeThumb ? "" : " (the probe's thumbnail was refused: the tiles' refusals counted)"),
    shown.ms,
    "ms",
  );
  report("visible tiles", shown.tiles, "");
  // Memory beside the speed: the page's script heap now, and the core's peak.
  const heap = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? null);
  if (heap !== null) report("page script heap in use", heap / 2 ** 20, "MiB");
  const hwm = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${server.proc.pid}/status`, "utf8"));
  if (hwm) report("korvel peak resident memory", Number(hwm[1]) / 1024, "MiB");
  assert.ok(shown.ms !== null, "every visible tile got its answer");
  const visible = await page.evaluate(() => {
    const el = document.querySelector('[data-testid="thumbnail-grid"] > div');
    const box = el.getBoundingClientRect();
    return [...document.querySelectorAll("[data-tile]")]
      .filter((t) => {
        const r = t.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      })
      .map((t) => t.dataset.imagePath);
  });
  for (const path of visible) assert.equal(asked.filter((a) => a === path).length, 1, "one request for " + path);
  // The visible tiles are asked for first (a figure: a loaded machine may
  // fire a tile's timer after the queue has sent its first requests).
  const firstAsked = asked.slice(0, visible.length);
  report("visible tiles among the first requests", `${firstAsked.filter((a) => visible.includes(a)).length} of ${visible.length}`, "");
});
