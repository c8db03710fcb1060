// What the browser tests share: a temporary home with a small catalog, the
// real korvel binary serving it headless, and Debian's Chromium.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir, loadavg, cpus } from "node:os";
import { join, dirname, basename } from "node:path";
import { deflateSync } from "node:zlib";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const here = dirname(new URL(import.meta.url).pathname);
export const KORVEL = process.env.KORVEL_BIN || join(here, "..", "..", "build", "bin", "korvel");
export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

// A small PNG of one colour with a darker square, so thumbnails differ.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
export function png(w, h, [r, g, b]) {
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = Buffer.alloc(1 + w * 3);
    for (let x = 0; x < w; x++) {
      const inner = x > w / 4 && x < (3 * w) / 4 && y > h / 4 && y < (3 * h) / 4;
      row[1 + x * 3] = inner ? r >> 1 : r;
      row[2 + x * 3] = inner ? g >> 1 : g;
      row[3 + x * 3] = inner ? b >> 1 : b;
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const q = (s) => "'" + String(s).replace(/'/g, "''") + "'";

// A temporary home: photo folders on disk and their catalog rows.
//   folders: { name: count } below <root>/photos
export function makeHome(folders, { writeFiles = true } = {}) {
  const root = mkdtempSync(join(tmpdir(), "korvel-e2e-"));
  const home = join(root, "home");
  const data = join(root, "data");
  mkdirSync(home, { recursive: true });
  mkdirSync(data, { recursive: true });
  const photos = join(root, "photos");
  const catalog = { root, home, data, photos, folders: {}, db: join(data, "in.dravel.korvel", "korvel_database.db") };
  for (const [name, count] of Object.entries(folders)) {
    const dir = join(photos, name);
    mkdirSync(dir, { recursive: true });
    const files = [];
    for (let i = 0; i < count; i++) {
      const file = join(dir, `${name}-${String(i).padStart(5, "0")}.png`);
      if (writeFiles) writeFileSync(file, png(48, 32, [(i * 53) % 256, (i * 97 + 80) % 256, (name.length * 71) % 256]));
      files.push(file);
    }
    catalog.folders[name] = { dir, files };
  }
  return catalog;
}

// SQL that adds every folder of the catalog, with its chain up to "/", and
// its images (capture times ascending with the file names, every third one
// flagged "picked").
export function catalogSql(catalog) {
  const lines = ["PRAGMA foreign_keys=ON;", "BEGIN;"];
  const seen = new Set();
  const folderId = (path) => `(SELECT id FROM folder WHERE path=${q(path)})`;
  const addChain = (dir) => {
    const parts = dir.split("/").filter(Boolean);
    if (!seen.has("/")) {
      lines.push(`INSERT OR IGNORE INTO folder (name, path, parent_id) VALUES ('/', '/', NULL);`);
      seen.add("/");
    }
    let parent = "/";
    for (const p of parts) {
      const path = parent === "/" ? "/" + p : parent + "/" + p;
      if (!seen.has(path)) {
        lines.push(`INSERT OR IGNORE INTO folder (name, path, parent_id) VALUES (${q(p)}, ${q(path)}, ${folderId(parent)});`);
        seen.add(path);
      }
      parent = path;
    }
  };
  for (const [name, { dir, files }] of Object.entries(catalog.folders)) {
    addChain(dir);
    if (files.length > 2000) {
      // Large folders in one statement.
      lines.push(`WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${files.length - 1})
        INSERT INTO library_file (original_file_name, base_name, extension, file_created_time, image_path, source_image_path, folder_id)
        SELECT printf('${name}-%05d.png', i), printf('${name}-%05d', i), 'png', '2024-01-01T00:00:00Z', printf(${q(dir + "/" + name)} || '-%05d.png', i), '', ${folderId(dir)} FROM n;`);
      lines.push(`INSERT INTO image (library_file_id, rating, flag, capture_time, file_width, file_height)
        SELECT id, 0, CASE WHEN (CAST(substr(base_name, -5) AS INTEGER) % 3) = 0 THEN 'picked' ELSE 'unpicked' END,
               printf('2024:01:01 %02d:%02d:%02d', CAST(substr(base_name, -5) AS INTEGER) / 3600, (CAST(substr(base_name, -5) AS INTEGER) / 60) % 60, CAST(substr(base_name, -5) AS INTEGER) % 60), 48, 32
        FROM library_file WHERE folder_id = ${folderId(dir)};`);
      continue;
    }
    files.forEach((file, i) => {
      const fname = basename(file);
      lines.push(
        `INSERT INTO library_file (original_file_name, base_name, extension, file_created_time, image_path, source_image_path, folder_id) VALUES (${q(fname)}, ${q(fname.replace(/\.png$/, ""))}, 'png', '2024-01-01T00:00:00Z', ${q(file)}, '', ${folderId(dir)});`,
        `INSERT INTO image (library_file_id, rating, flag, capture_time, file_width, file_height) VALUES (last_insert_rowid(), 0, ${i % 3 === 0 ? "'picked'" : "'unpicked'"}, '2024:01:01 00:00:${String(i % 60).padStart(2, "0")}', 48, 32);`,
      );
    });
  }
  lines.push("COMMIT;");
  return lines.join("\n");
}

export function sql(db, text) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 10000", db], { input: text, encoding: "utf8" });
}

// Starts `korvel --serve` on the home; resolves with its address and token.
// `program` is another copy of the binary to run; `args` come after
// "--serve".
export async function serve(catalog, extraEnv = {}, program = KORVEL, args = []) {
  const proc = spawn(program, ["--serve", ...args], {
    env: { ...process.env, KORVEL_TEST_HOOKS: "1", HOME: catalog.home, XDG_DATA_HOME: catalog.data, DISPLAY: "", WAYLAND_DISPLAY: "", ...extraEnv },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const lines = createInterface({ input: proc.stdout });
  const first = await new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error("korvel did not print its address: " + stderr)), 60000);
    lines.once("line", (l) => {
      clearTimeout(t);
      resolve(l);
    });
    proc.once("exit", (code) => reject(new Error(`korvel ended with ${code}: ${stderr}`)));
  });
  const { url, token } = JSON.parse(first);
  const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
  return {
    url,
    token,
    page: url + "#token=" + token,
    proc,
    exited,
    stderr: () => stderr,
    async post(path, body) {
      const r = await fetch(url.replace(/\/$/, "") + path, {
        method: "POST",
        headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      return r.json();
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      await exited;
    },
  };
}

// Playwright gives the browser a new, empty profile of its own.
export function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// How many distinct colours a PNG screenshot holds, counted in the page.
export async function distinctColours(page, pngBuffer) {
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/png;base64," + b64;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    const seen = new Set();
    for (let i = 0; i < d.length && seen.size < 1000; i += 4 * 7) seen.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
    return seen.size;
  }, pngBuffer.toString("base64"));
}

export const settingsPath = (catalog) => join(catalog.data, "in.dravel.korvel", "in.dravel.korvel");
export function readSettings(catalog) {
  const p = settingsPath(catalog);
  return existsSync(p) ? JSON.parse(readFileSync(p, "utf8")) : null;
}
export const cleanup = (catalog) => rmSync(catalog.root, { recursive: true, force: true });

// Ends what a test file started: its browser, its server and its home.
export async function stopAll({ browser, server, catalog }) {
  await browser?.close();
  await server?.stop();
  if (catalog) cleanup(catalog);
}

// The figures of a speed test: `report` prints each as it is taken; `printAll`
// adds the machine's load and prints them all once more, for the report.
export function perfFigures() {
  const figures = {};
  const report = (name, value, unit) => {
    figures[name] = value;
    console.log(`PERF ${name}: ${typeof value === "number" ? Math.round(value * 10) / 10 : value} ${unit}`);
  };
  const printAll = () => {
    report("machine load (1 min) at the end", `${loadavg()[0].toFixed(1)} on ${cpus().length} processors`, "");
    console.log("PERF figures " + JSON.stringify(figures));
  };
  return { report, printAll };
}

// With KORVEL_PAGE_DIST set, a page is given the script and style sheet of
// that build folder in place of the binary's own (to compare two builds of
// the page against one server, or to profile one built without minifying).
export async function routeAssets(page) {
  const dist = process.env.KORVEL_PAGE_DIST;
  if (!dist) return;
  const files = readdirSync(join(dist, "assets"));
  await page.route(/\/assets\/index-[^/]*\.(js|css)$/, (route) => {
    const ext = route.request().url().endsWith(".js") ? ".js" : ".css";
    const file = files.find((n) => n.startsWith("index-") && n.endsWith(ext));
    route.fulfill({ body: readFileSync(join(dist, "assets", file)), contentType: ext === ".js" ? "text/javascript" : "text/css" });
  });
  // The build's other scripts (workers), which the binary may not have.
  const others = new Set(files.filter((n) => !n.startsWith("index-") && n.endsWith(".js")));
  await page.route(/\/assets\/[^/]*\.js$/, (route) => {
    const name = route.request().url().split("/").pop();
    if (!others.has(name)) return route.fallback();
    route.fulfill({ body: readFileSync(join(dist, "assets", name)), contentType: "text/javascript" });
  });
}

// A page of the window's size with the page build under test, `probe`
// run before the page's own scripts, at the page's address.
export async function openProbed(browser, server, probe) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await routeAssets(page);
  await page.addInitScript(probe);
  await page.goto(server.page);
  return page;
}

// A first visit opens the tree down to the folder and selects it, so that
// the next start of the page lists it at once.
export async function selectOnFirstVisit(browser, server, dir) {
  const first = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await routeAssets(first);
  await first.goto(server.page);
  let at = "";
  for (const p of dir.split("/").filter(Boolean).slice(0, -1)) {
    at += "/" + p;
    await first.locator(`[data-path="${at}"] [data-chevron]`).first().click();
  }
  await first.locator(`[data-path="${dir}"] [data-folder-name]`).first().click();
  await first.locator("[data-tile]").first().waitFor({ timeout: 30000 });
  await first.close();
}

// Waits until `fn` gives a true value; deadlines are wide, since a loaded
// machine may take its time and a pass returns at once.
export async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not happen within ${ms} ms (last: ${JSON.stringify(last)})`);
}

// The indices of the grid's tiles drawn wholly inside its box, top to bottom.
export const tilesWhollyInView = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('[data-testid="thumbnail-grid"] > div').getBoundingClientRect();
    return [...document.querySelectorAll("[data-tile]")]
      .filter((t) => {
        const r = t.getBoundingClientRect();
        return r.top >= box.top + 1 && r.bottom <= box.bottom - 1;
      })
      .map((t) => +t.dataset.tile)
      .sort((a, b) => a - b);
  });

// The toolkit's classes (m_ and eight hex digits) that elements of the page
// bear and that no rule of its style sheets names: components drawn without
// their style sheet, such as a floating panel that is then not placed.
export function unstyledToolkitClasses(page) {
  return page.evaluate(() => {
    const named = new Set();
    const walk = (rules) => {
      for (const r of rules) {
        for (const m of (r.selectorText ?? "").matchAll(/\.(m_[0-9a-f]{8})\b/g)) named.add(m[1]);
        if (r.cssRules) walk(r.cssRules);
      }
    };
    for (const sheet of document.styleSheets) walk(sheet.cssRules);
    const used = new Set();
    for (const el of document.querySelectorAll("[class*='m_']")) for (const c of el.classList) if (/^m_[0-9a-f]{8}$/.test(c)) used.add(c);
    return [...used].filter((c) => !named.has(c)).sort();
  });
}
