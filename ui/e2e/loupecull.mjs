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
import { makeHome, sql, serve, launch, routeAssets, until, perfFigures, stopAll } from "./harness.mjs";

const PHOTOS = Number(process.env.PHOTOS || 20);
const PACE_MS = Number(process.env.PACE_MS || 100);
const ROUNDS = Number(process.env.ROUNDS || 2);
const BUILDS = (process.env.BUILDS || "page:")
  .split(",")
  .map((b) => b.split(":"))
  .map(([name, dist]) => ({ name, dist: dist || "" }));
const { report, printAll } = perfFigures();

const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";

// A few 6000 × 4000 JPEGs of noise and shapes, encoded by the browser.
async function bigJpegs(browser, kinds) {
  const p = await browser.newPage();
  const list = [];
  for (let k = 0; k < kinds; k++) {
    list.push(
      await p.evaluate(async (k) => {
        const c = new OffscreenCanvas(6000, 4000);
        const g = c.getContext("2d");
        for (let i = 0; i < 4000; i++) {
          g.fillStyle = `hsl(${(i * 37 + k * 90) % 360} ${40 + (i % 50)}% ${30 + (i % 40)}%)`;
          g.fillRect((i * 7919) % 6000, (i * 104729) % 4000, 40 + (i % 300), 30 + (i % 200));
        }
        const img = g.getImageData(0, 0, 6000, 4000);
        for (let i = 0; i < img.data.length; i += 4 * 3) img.data[i] ^= (i * 2654435761) >>> 28;
        g.putImageData(img, 0, 0);
        const blob = await c.convertToBlob({ type: "image/jpeg", quality: 0.92 });
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let s = "";
        for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(s);
      }, k),
    );
  }
  await p.close();
  return list.map((b) => Buffer.from(b, "base64"));
}

const catalog = makeHome({ big: 0 });
const dir = catalog.folders.big.dir;
const server = await serve(catalog);
const browser = await launch();
try {
  const kinds = await bigJpegs(browser, 4);
  const files = Array.from({ length: PHOTOS }, (_, i) => join(dir, `DSC_${String(i).padStart(4, "0")}.jpg`));
  files.forEach((f, i) => writeFileSync(f, kinds[i % kinds.length]));
  const lines = ["BEGIN;", `INSERT INTO folder (name, path, parent_id) VALUES ('/', '/', NULL);`];
  let parent = "/";
  for (const part of dir.split("/").filter(Boolean)) {
    const path = parent === "/" ? "/" + part : parent + "/" + part;
    lines.push(`INSERT INTO folder (name, path, parent_id) VALUES (${q(part)}, ${q(path)}, (SELECT id FROM folder WHERE path=${q(parent)}));`);
    parent = path;
  }
  files.forEach((f, i) => {
    const name = f.split("/").pop();
    lines.push(
      `INSERT INTO library_file (original_file_name, base_name, extension, file_created_time, image_path, source_image_path, folder_id) VALUES (${q(name)}, ${q(name.replace(/\.jpg$/, ""))}, 'jpg', '2024-01-01T00:00:00Z', ${q(f)}, '', (SELECT id FROM folder WHERE path=${q(dir)}));`,
      `INSERT INTO image (library_file_id, rating, flag, capture_time, file_width, file_height) VALUES (last_insert_rowid(), 0, 'unpicked', '2024:01:01 00:00:${String(i % 60).padStart(2, "0")}', 6000, 4000);`,
    );
  });
  lines.push("COMMIT;");
  sql(catalog.db, lines.join("\n"));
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
