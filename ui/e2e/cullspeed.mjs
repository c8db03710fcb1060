// How long a flag takes to reach the catalog while a folder of 24 MP photos
// fills with thumbnails, against the same with every thumbnail made: a
// click on a tile and "x", timed from the pointer going down to the end of
// the write's answer (the core answers once the catalog holds the flag).
// Figures only; run by hand:
//   node e2e/cullspeed.mjs            (the binary's page)
//   KORVEL_PAGE_DIST=<page build> node e2e/cullspeed.mjs
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { makeHome, sql, serve, launch, routeAssets, until, perfFigures, stopAll } from "./harness.mjs";

const PHOTOS = Number(process.env.PHOTOS || 150);
const SAMPLES = 8;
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
