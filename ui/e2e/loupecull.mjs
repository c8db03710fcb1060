// A cull in the single-image view over 24 MP photos at a culler's pace: a
// flag and an arrow every 100 ms over the folder, timed from the last key
// until the catalog holds every flag (the core answers a write once the
// catalog holds it). Each page build given is measured against the same
// server in one run, one after the other and then again, so that a
// reference is measured beside the build under test. Figures only; run by
// hand:
//   node e2e/loupecull.mjs                                  (the binary's page)
//   BUILDS=before:<page build>,after: node e2e/loupecull.mjs  (an empty path: the binary's page)
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { bigJpegs, enterBigPhotos } from "./bigPhotos.mjs";
import { makeHome, sql, serve, launch, routeAssets, until, perfFigures, stopAll } from "./harness.mjs";

const PHOTOS = Number(process.env.PHOTOS || 20);
const PACE_MS = Number(process.env.PACE_MS || 100);
const ROUNDS = Number(process.env.ROUNDS || 2);
const BUILDS = (process.env.BUILDS || "page:")
  .split(",")
  .map((b) => b.split(":"))
  .map(([name, dist]) => ({ name, dist: dist || "" }));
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
    JSON.stringify({ "app-persisted-store": JSON.stringify({ state: { selectedDirPaths: [dir] }, version: 0 }) }),
  );
  const rejected = () => Number(sql(catalog.db, "SELECT count(*) FROM image WHERE flag = 'rejected';").trim());

  const cull = async (build) => {
    if (build.dist) process.env.KORVEL_PAGE_DIST = build.dist;
    else delete process.env.KORVEL_PAGE_DIST;
    sql(catalog.db, "UPDATE image SET flag = 'unpicked';");
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    try {
      await routeAssets(page);
      await page.goto(server.page);
      await page.locator('[data-tile="0"]').waitFor({ timeout: 120000 });
      await page.locator('[data-tile="0"]').click();
      await page.keyboard.press("e");
      await until(
        async () =>
          (await page
            .locator('[data-testid="loupe-surface"]')
            .getAttribute("data-shown")
            .catch(() => null)) === files[PHOTOS - 1],
        "the first picture",
        120000,
      );
      for (let i = 0; i < PHOTOS; i++) {
        await page.keyboard.press("x");
        await page.waitForTimeout(PACE_MS);
        if (i < PHOTOS - 1) {
          await page.keyboard.press("ArrowRight");
          await page.waitForTimeout(PACE_MS);
        }
      }
      const last = Date.now();
      await until(() => rejected() === PHOTOS, "every flag in the catalog", 600000);
      return Date.now() - last;
    } finally {
      await page.close();
    }
  };
  const times = Object.fromEntries(BUILDS.map((b) => [b.name, []]));
  for (let r = 0; r < ROUNDS; r++) for (const b of BUILDS) times[b.name].push(await cull(b));
  for (const b of BUILDS)
    report(
      `${b.name}: last key to every flag in the catalog, ${PHOTOS} photos at ${PACE_MS} ms a key (ms)`,
      times[b.name].map((t) => Math.round(t)).join(", "),
      "",
    );
} finally {
  printAll();
  await stopAll({ browser, server, catalog });
}
