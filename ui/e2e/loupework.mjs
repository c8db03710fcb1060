// What the loupe's speed test and its trace tool share: camera-sized JPEGs
// and a probe of when keys went down and the view's image was painted.
import { writeFileSync } from "node:fs";
import { openProbed, selectOnFirstVisit } from "./harness.mjs";

// A 6000 x 4000 JPEG made by the browser's own encoder: smooth gradients
// under fine detail, about the size a camera writes.
export async function makeCameraJpeg(page, seed) {
  const b64 = await page.evaluate(async (seed) => {
    const c = new OffscreenCanvas(6000, 4000);
    const g = c.getContext("2d");
    const grad = g.createLinearGradient(0, 0, 6000, 4000);
    grad.addColorStop(0, `hsl(${seed * 47} 60% 40%)`);
    grad.addColorStop(1, `hsl(${seed * 47 + 120} 60% 60%)`);
    g.fillStyle = grad;
    g.fillRect(0, 0, 6000, 4000);
    let x = seed * 9973;
    const rnd = () => (x = (x * 16807) % 2147483647) / 2147483647;
    for (let i = 0; i < 60000; i++) {
      g.fillStyle = `hsla(${rnd() * 360} 50% ${30 + rnd() * 40}% / 0.5)`;
      g.fillRect(rnd() * 6000, rnd() * 4000, 2 + rnd() * 30, 2 + rnd() * 30);
    }
    const blob = await c.convertToBlob({ type: "image/jpeg", quality: 0.92 });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }, seed);
  return Buffer.from(b64, "base64");
}

// In the page: when a key went down, and when the loupe's image for a
// path was first painted.
export const loupeProbe = () => {
  window.__loupe = { keys: [], painted: {} };
  window.addEventListener("keydown", (e) => window.__loupe.keys.push({ key: e.key, at: performance.now() }), true);
  // The view's image is marked for the element timeline: its entry says
  // when it was first painted.
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      const path = e.element?.closest('[data-testid="loupe-surface"]')?.dataset.shown;
      if (e.identifier === "loupe-image" && path) window.__loupe.painted[path] ??= e.renderTime || e.loadTime;
    }
  }).observe({ type: "element", buffered: true });
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: "longtask", buffered: true });
};

// The camera folder's files written as camera-sized JPEGs under JPEG
// names (the core reads a file by its extension).
export async function writeCameraJpegs(browser, folder) {
  folder.files = folder.files.map((f) => f.replace(/\.png$/, ".jpg"));
  const maker = await browser.newPage();
  for (const [i, f] of folder.files.entries()) writeFileSync(f, await makeCameraJpeg(maker, i + 1));
  await maker.close();
}

// A page with the probe, showing the camera folder's grid with its first
// tile selected; gives the page, the tiles' paths in order, and a function
// that waits for a path's image to be painted and gives the time from the
// last press of a key to it.
export async function openCameraGrid(browser, server, catalog) {
  await selectOnFirstVisit(browser, server, catalog.folders.camera.dir);
  const page = await openProbed(browser, server, loupeProbe);
  await page.locator("[data-tile]").first().waitFor({ timeout: 30000 });
  await page.locator('[data-tile="0"]').click();
  const paths = await page.$$eval("[data-tile]", (els) => els.sort((a, b) => +a.dataset.tile - +b.dataset.tile).map((e) => e.dataset.imagePath));
  const paintedAfter = async (path, key) => {
    await page.waitForFunction((p) => window.__loupe.painted[p] > 0, path, { timeout: 60000 });
    return page.evaluate(([p, k]) => window.__loupe.painted[p] - window.__loupe.keys.filter((e) => e.key === k).at(-1).at, [path, key]);
  };
  return { page, paths, paintedAfter };
}
