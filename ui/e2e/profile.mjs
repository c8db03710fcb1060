// Profiles the grid with a 10,000-image folder: where the main thread's time
// goes from the list's arrival to the first tiles, and while scrolling.
// Run by hand: node e2e/profile.mjs (KORVEL_PAGE_DIST=<a build folder made
// with `vite build --minify false`> gives readable names).
import { makeHome, catalogSql, sql, serve, launch, cleanup, routeAssets, selectOnFirstVisit } from "./harness.mjs";

const N = 10000;
const catalog = makeHome({ big: N }, { writeFiles: false });
const server = await serve(catalog);
sql(catalog.db, catalogSql(catalog));
const browser = await launch();
function summarise(profile, label) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const n = byId.get(profile.samples[i]);
    const cf = n.callFrame;
    const key = `${cf.functionName || "(anon)"} ${cf.url.split("/").pop()}:${cf.lineNumber}:${cf.columnNumber}`;
    self.set(key, (self.get(key) || 0) + (dt[i] || 0) / 1000);
  }
  // Inclusive time per function (each sample counted once per function on its stack).
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children || []) parent.set(c, n.id);
  const incl = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const seen = new Set();
    for (let id = profile.samples[i]; id !== undefined; id = parent.get(id)) {
      const cf = byId.get(id).callFrame;
      const key = `${cf.functionName || "(anon)"} ${cf.url.split("/").pop()}:${cf.lineNumber}`;
      if (seen.has(key)) continue;
      seen.add(key);
      incl.set(key, (incl.get(key) || 0) + (dt[i] || 0) / 1000);
    }
  }
  console.log("-- inclusive");
  for (const [k, v] of [...incl.entries()].sort((a, b) => b[1] - a[1]).slice(0, 40)) console.log(v.toFixed(1).padStart(8) + " ms  " + k);
  console.log("-- self");
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log("== " + label);
  for (const [k, v] of top) console.log(v.toFixed(1).padStart(8) + " ms  " + k);
}

try {
  await selectOnFirstVisit(browser, server, catalog.folders.big.dir);

  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await routeAssets(page);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  await page.goto(server.page);
  await page.locator("[data-tile]").first().waitFor({ timeout: 30000 });
  summarise((await cdp.send("Profiler.stop")).profile, "load");

  await page.waitForTimeout(1500);
  await cdp.send("Profiler.start");
  await page.evaluate(async () => {
    const el = document.querySelector('[data-testid="thumbnail-grid"] > div');
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const max = el.scrollHeight - el.clientHeight;
    for (let i = 1; i <= 120; i++) {
      el.scrollTop = (max * i) / 120;
      await frame();
    }
    for (let i = 119; i >= 0; i--) {
      el.scrollTop = (max * i) / 120;
      await frame();
    }
  });
  summarise((await cdp.send("Profiler.stop")).profile, "scroll");
} finally {
  await browser.close();
  await server.stop();
  cleanup(catalog);
}
