// Large photos for the measuring scripts: 6000 × 4000 JPEGs made by the
// browser, written as a folder of the catalog with their rows.
import { writeFileSync } from "node:fs";
import { sql } from "./harness.mjs";

const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";

// A few 6000 × 4000 JPEGs of noise and shapes, encoded by the browser.
export async function bigJpegs(browser, kinds) {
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

// Writes `files` (the photos of `kinds` in turn) and enters them, with the
// folder chain of `dir`, into the catalog's file.
export function enterBigPhotos(catalog, dir, files, kinds) {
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
}
