// How long a flag takes to reach the catalog while a folder of 24 MP photos
// fills with thumbnails, against the same with every thumbnail made: a
// click on a tile and "x", timed from the pointer going down to the end of
// the write's answer (the core answers once the catalog holds the flag).
// Figures only; run by hand:
//   node e2e/cullspeed.mjs            (the binary's page)
//   KORVEL_PAGE_DIST=<page build> node e2e/cullspeed.mjs
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { bigJpegs, enterBigPhotos } from "./bigPhotos.mjs";
import { makeHome, serve, launch, routeAssets, until, perfFigures, stopAll } from "./harness.mjs";

const PHOTOS = Number(process.env.PHOTOS || 150);
const SAMPLES = 8;
const { report, printAll } = perfFigures();

const catalog = makeHome({ big: 0 });
const dir = catalog.folders.big.dir;
const server = await serve(catalog);
const browser = await launch();
try {
  const kinds = await bigJpegs(browser, 4);
  const files = Array.from({ length: PHOTOS }, (_, i) => join(dir, `DSC_${String(i).padStart(4, "0")}.jpg`));
  enterBigPhotos(catalog, dir, files, kinds);
  writeFileSync(
    join(catalog.data, "in.dravel.korvel", "in.dravel.korvel"),
    JSON.stringify({ "app-persisted-store": JSON.stringify({ state: { selectedDirPaths: [dir], config: { thumbnailWidth: 100 } }, version: 0 }) }),
  );

  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await routeAssets(page);
  await page.goto(server.page);
  await until(async () => (await page.locator("[data-tile]").count()) > 0, "the tiles");
  const drawn = () => page.locator("[data-tile] img").count();
  const tiles = await page.locator("[data-tile]").count();

  // One click and "x": from the pointer going down to the answer's end.
  const flagOnce = async (i) => {
    await page.evaluate(() => {
      window.__flagTimes ??= [];
      document.addEventListener("pointerdown", () => (window.__t0 = performance.now()), { capture: true, once: true });
    });
    await page.locator(`[data-tile="${i}"]`).click();
    await page.keyboard.press("x");
    return until(
      () =>
        page.evaluate(() => {
          const e = performance.getEntriesByType("resource").filter((r) => r.name.endsWith("/ipc/update_image_attribute") && r.startTime >= window.__t0);
          return e.length > 0 && e[0].responseEnd - window.__t0;
        }),
      "the flag's answer",
      120000,
    );
  };
  const filling = [];
  for (let i = 0; i < SAMPLES; i++) {
    if ((await drawn()) >= tiles) break;
    filling.push({ ms: await flagOnce(i), drawnBefore: await drawn() });
    await page.waitForTimeout(400);
  }
  await until(async () => (await drawn()) >= tiles, "every tile drawn", 600000);
  const idle = [];
  for (let i = 0; i < SAMPLES; i++) idle.push(await flagOnce(SAMPLES + i));
  const fmt = (xs) => xs.map((x) => Math.round(x)).join(", ");
  report("click + x to the catalog while the folder fills (ms)", fmt(filling.map((f) => f.ms)), "");
  report("tiles drawn at those moments", filling.map((f) => f.drawnBefore).join(", "), `of ${tiles}`);
  report("click + x to the catalog with every thumbnail made (ms)", fmt(idle), "");
} finally {
  printAll();
  await stopAll({ browser, server, catalog });
}
