// Speed of the single-image view on 24 MP camera-sized JPEGs, and of the
// grid while the wheel scrolls 10,000 images as their thumbnails arrive:
// read from the browser's timeline and printed. The assertions check only
// that the work was done; the figures are for the report.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { loadavg, cpus } from "node:os";
import { readFileSync } from "node:fs";
import { makeHome, catalogSql, sql, serve, launch, cleanup, openProbed } from "./harness.mjs";
import { loupeProbe, openCameraGrid, writeCameraJpegs } from "./loupework.mjs";

let catalog, server, browser;
const figures = {};
const report = (name, value, unit) => {
  figures[name] = value;
  console.log(`PERF ${name}: ${typeof value === "number" ? Math.round(value * 10) / 10 : value} ${unit}`);
};
const load = () => `${loadavg()[0].toFixed(1)} on ${cpus().length} processors`;

before(async () => {
  catalog = makeHome({ camera: 5, big: 10000 }, { writeFiles: false });
  browser = await launch();
  await writeCameraJpegs(browser, catalog.folders.camera);
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
});

after(async () => {
  report("machine load (1 min) at the end", load(), "");
  console.log("PERF figures " + JSON.stringify(figures));
  await browser?.close();
  await server?.stop();
  if (catalog) cleanup(catalog);
});

test("the loupe from the key E to the painted 24 MP image, and to the next one with the arrow key", async () => {
  const bytes = catalog.folders.camera.files.map((f) => readFileSync(f).length);
  report("camera JPEG size", bytes[0] / 2 ** 20, "MiB");
  const thumb = await server.post("/ipc/get_thumbnail", { imagePath: catalog.folders.camera.files[0] });
  report("its thumbnail's text", (thumb.ok ?? "").length / 1024, "KiB");
  const { page, paths, paintedAfter } = await openCameraGrid(browser, server, catalog);
  report("machine load (1 min) before the loupe", load(), "");
  // The image's request, seen from outside: when it went and its reply came.
  const timing = [];
  page.on("requestfinished", (r) => {
    if (r.url().endsWith("/ipc/get_image")) timing.push(r.timing());
  });
  const t0 = await page.evaluate(() => ((window.__longTasks = []), performance.now()));
  await page.keyboard.press("e");
  report("loupe: key E to the image painted", await paintedAfter(paths[0], "e"), "ms");
  if (timing[0]) report("loupe: get_image from sent to its reply's end", timing[0].responseEnd - timing[0].requestStart, "ms");
  await page.keyboard.press("ArrowRight");
  report("loupe: ArrowRight to the next image painted", await paintedAfter(paths[1], "ArrowRight"), "ms");
  await page.keyboard.press("ArrowRight");
  report("loupe: ArrowRight to the third image painted", await paintedAfter(paths[2], "ArrowRight"), "ms");
  const longest = await page.evaluate((t0) => Math.max(0, ...window.__longTasks.filter((t) => t.start >= t0).map((t) => t.duration)), t0);
  report("loupe: longest main-thread task after E", longest, "ms");
  // The key E at once after a click on an image the view has not read
  // ahead (the grid reads its active image only once it has stayed put).
  await page.keyboard.press("g");
  await page.locator('[data-tile="4"]').click();
  await page.keyboard.press("e");
  report("loupe: key E at once after a click in the grid", await paintedAfter(paths[4], "e"), "ms");
  const hwm = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${server.proc.pid}/status`, "utf8"));
  if (hwm) report("korvel peak resident memory", Number(hwm[1]) / 1024, "MiB");
  await page.close();
});

test("wheel-scrolling 10,000 images while their thumbnails arrive", async () => {
  // The files exist only as catalog rows: the core refuses their thumbnails
  // at once, so answers keep arriving during the whole scroll. The tree
  // opens down to the camera folder selected before, beside this one.
  const page = await openProbed(browser, server, loupeProbe);
  await page.locator(`[data-path="${catalog.folders.big.dir}"] [data-folder-name]`).first().click({ timeout: 30000 });
  await page.locator('[data-tile="10"]').waitFor({ timeout: 30000 });
  const grid = await page.locator('[data-testid="thumbnail-grid"]').boundingBox();
  await page.mouse.move(grid.x + grid.width / 2, grid.y + grid.height / 2);
  report("machine load (1 min) before the wheel", load(), "");
  const t0 = await page.evaluate(() => ((window.__longTasks = []), performance.now()));
  // Bursts of wheel notches with pauses between them, long enough for the
  // tiles that stop to ask for their thumbnails and get them.
  for (let burst = 0; burst < 12; burst++) {
    for (let i = 0; i < 10; i++) {
      await page.mouse.wheel(0, 400);
      await page.waitForTimeout(16);
    }
    await page.waitForTimeout(1300);
  }
  const r = await page.evaluate((t0) => {
    const during = window.__longTasks.filter((t) => t.start >= t0);
    const el = document.querySelector('[data-testid="thumbnail-grid"] > div');
    return { longest: Math.max(0, ...during.map((t) => t.duration)), over50: during.filter((t) => t.duration > 50).length, scrolled: el.scrollTop };
  }, t0);
  report("wheel: tasks over 50 ms", r.over50, "");
  report("wheel: longest main-thread task", r.longest, "ms");
  assert.ok(r.scrolled > 10000, "the wheel scrolled the grid");
  await page.close();
});
