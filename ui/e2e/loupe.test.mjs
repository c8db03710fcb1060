// The single-image view and the film strip, in Debian's Chromium against
// `korvel --serve`.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { makeHome, catalogSql, sql, serve, launch, png, settingsPath, cleanup, routeAssets } from "./harness.mjs";

let catalog, server, browser, page;
const pageErrors = [];
const N = 30;
// Tiles are newest first: tile t shows file N - 1 - t.
// A GIF of 2 x 2 pixels.
const GIF = Buffer.from("R0lGODlhAgACAPABAP8AAP///yH5BAAAAAAALAAAAAACAAIAAAIChF8AOw==", "base64");
const file = (t) => catalog.folders.shots.files[N - 1 - t];

async function until(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what} did not happen within ${ms} ms (last: ${JSON.stringify(last)})`);
}
const surface = () => page.locator('[data-testid="loupe-surface"]');
const shown = () =>
  surface()
    .getAttribute("data-shown")
    .catch(() => null);
const rect = (sel) =>
  page
    .locator(sel)
    .first()
    .evaluate((el) => el.getBoundingClientRect().toJSON());
const imageRect = () => rect('[data-testid="loupe-surface"] img.leaflet-image-layer');
const boxRect = () => rect('[data-testid="loupe-surface"]');
// The image's drawn box once the surface has stopped moving (zooms and
// pans are animated).
async function settled() {
  let last = null;
  return until(async () => {
    const r = await imageRect().catch(() => null);
    const same = r && last && ["x", "y", "width", "height"].every((k) => Math.abs(r[k] - last[k]) < 0.5);
    last = r;
    if (same) await page.waitForTimeout(150);
    const again = same ? await imageRect() : null;
    return same && ["x", "y", "width", "height"].every((k) => Math.abs(again[k] - r[k]) < 0.5) ? r : null;
  }, "the surface at rest");
}
// The same, once it has moved from `prev` (a loaded machine may take its
// time to start moving).
async function movedFrom(prev) {
  await until(async () => {
    const r = await imageRect().catch(() => null);
    return r && ["x", "y", "width", "height"].some((k) => Math.abs(r[k] - prev[k]) >= 0.5);
  }, "the surface moving");
  return settled();
}
const rating = (path) =>
  sql(catalog.db, `SELECT rating FROM image JOIN library_file lf ON lf.id = image.library_file_id WHERE lf.image_path = '${path}';`).trim();
const level = (r, fitted) => Math.log2(r.width / fitted.width);
const onSnap = (z) => Math.abs(z / 0.3 - Math.round(z / 0.3)) < 0.02;
const centre = (r) => ({ x: r.x + r.width / 2, y: r.y + r.height / 2 });
const near = (a, b, tol, what) => assert.ok(Math.abs(a - b) <= tol, `${what}: ${a} is not within ${tol} of ${b}`);

async function toGrid() {
  if ((await page.locator('[data-testid="loupe-view"]').count()) > 0) await page.keyboard.press("g");
  await page.locator('[data-testid="thumbnail-grid"]').waitFor();
}
async function openLoupeOn(t) {
  await toGrid();
  await page.locator(`[data-testid="thumbnail-grid"] [data-tile="${t}"]`).click();
  await page.keyboard.press("e");
  await until(async () => (await shown()) === file(t), `the loupe showing tile ${t}`);
  return settled();
}

before(async () => {
  catalog = makeHome({ shots: N });
  // Two GIFs among the oldest: one named in small letters, one in capitals.
  const f = catalog.folders.shots.files;
  for (const [i, name] of [
    [1, "shots-anim.gif"],
    [2, "shots-still.GIF"],
  ]) {
    rmSync(f[i]);
    f[i] = join(dirname(f[i]), name);
  }
  // Large images in several colours, the oldest one small.
  catalog.folders.shots.files.forEach((f, i) =>
    writeFileSync(f, i === 0 ? png(300, 200, [200, 60, 60]) : i <= 2 ? GIF : png(1600, 1000, [(i * 53) % 256, (i * 97 + 80) % 256, 140])),
  );
  const p = settingsPath(catalog);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, JSON.stringify({ "app-persisted-store": JSON.stringify({ state: { selectedDirPaths: [catalog.folders.shots.dir] }, version: 0 }) }));
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  // Pictures read from bytes (the full images) can be held back from the
  // browser's loading, as a large photo holds them on a slow machine.
  await page.addInitScript(() => {
    const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src");
    const held = [];
    window.__pictures = { hold: false, held: () => held.length };
    window.__pictures.release = () => {
      window.__pictures.hold = false;
      for (const go of held.splice(0)) go();
    };
    Object.defineProperty(HTMLImageElement.prototype, "src", {
      get() {
        return src.get.call(this);
      },
      set(v) {
        if (window.__pictures.hold && String(v).startsWith("blob:")) held.push(() => src.set.call(this, v));
        else src.set.call(this, v);
      },
    });
  });
  await routeAssets(page);
  await page.goto(server.page);
  await until(async () => (await page.locator("[data-tile]").count()) > 0, "the grid's tiles");
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (catalog) cleanup(catalog);
});

// First, while the page has read no image yet.
test("the strip shows the thumbnails the grid has at once, and asks for them again only once the image has loaded", async () => {
  await toGrid();
  // The grid's first tiles have their thumbnails.
  await until(
    async () =>
      (await page
        .locator('[data-testid="thumbnail-grid"] [data-tile="0"] img[src^="data:"], [data-testid="thumbnail-grid"] [data-tile="4"] img[src^="data:"]')
        .count()) === 2,
    "the grid's thumbnails",
  );
  const seen = [];
  const onRequest = (r) => {
    const what = r.url().split("/ipc/")[1];
    if (what === "get_thumbnail") seen.push({ what, path: JSON.parse(r.postData()).imagePath, at: Date.now() });
  };
  const onFinished = (r) => {
    if (r.url().endsWith("/ipc/get_image")) seen.push({ what: "get_image done", path: JSON.parse(r.postData()).imagePath, at: Date.now() });
  };
  page.on("request", onRequest);
  page.on("requestfinished", onFinished);
  // The image's reply is held back for a while, less than the longest the
  // strip waits for it.
  // (A read ahead still held when the test ends is let go by the unroute.)
  const hold = async (route) => {
    try {
      const reply = await route.fetch();
      await new Promise((r) => setTimeout(r, 1200));
      await route.fulfill({ response: reply });
    } catch {
      // Handled already.
    }
  };
  await page.context().route("**/ipc/get_image", hold);
  try {
    await page.locator('[data-testid="thumbnail-grid"] [data-tile="4"]').click();
    const pressed = Date.now();
    await page.keyboard.press("e");
    const strip = page.locator('[data-testid="film-strip"]');
    await strip.waitFor();
    // Its first items are drawn with the cached thumbnails straight away.
    assert.equal(await strip.locator('[data-tile="0"] img[src^="data:"]').count(), 1, "a cached thumbnail in the strip at once");
    await until(async () => (await shown()) === file(4), "the loupe showing tile 4");
    // They are asked for again, after the view's image has come (or, on a
    // machine so busy that it came later, once the strip has waited 2 s).
    await until(() => seen.some((e) => e.what === "get_thumbnail" && e.path === file(0)), "the strip's second look at its first thumbnail");
    const imageDone = seen.findIndex((e) => e.what === "get_image done" && e.path === file(4));
    const firstAsk = seen.findIndex((e) => e.what === "get_thumbnail" && e.path === file(0));
    const waitedLongest = seen[firstAsk].at - pressed >= 2000;
    assert.ok(
      (imageDone >= 0 && imageDone < firstAsk) || waitedLongest,
      `the thumbnail is asked for after the image (asked ${seen[firstAsk].at - pressed} ms after E): ` +
        JSON.stringify(seen.map((e) => e.what + " " + basename(e.path))),
    );
  } finally {
    await page.context().unroute("**/ipc/get_image", hold);
    page.off("request", onRequest);
    page.off("requestfinished", onFinished);
  }
});

test("E opens the active image fitted and centred, with the film strip; arrows move, Escape and G go back", async () => {
  const r = await openLoupeOn(0);
  const box = await boxRect();
  // 1600 x 1000 shrunk into the box: one side fills it, the other fits.
  assert.ok(r.width <= box.width + 1 && r.height <= box.height + 1, "fits the box");
  assert.ok(Math.abs(r.width - box.width) <= 1 || Math.abs(r.height - box.height) <= 1, "fills one side");
  near(r.width / r.height, 1.6, 0.01, "keeps its shape");
  near(centre(r).x, centre(box).x, 1, "centred across");
  near(centre(r).y, centre(box).y, 1, "centred down");
  assert.equal(
    await page.locator('[data-testid="loupe-surface"] .leaflet-control-zoom, [data-testid="loupe-surface"] .leaflet-control-attribution').count(),
    0,
    "no zoom buttons, no attribution",
  );

  const strip = page.locator('[data-testid="film-strip"]');
  await strip.waitFor();
  assert.equal(await page.locator('[data-testid="film-strip-file-name"]').textContent(), basename(file(0)));
  const stripBox = await strip.boundingBox();
  const item = await strip.locator("[data-tile]").first().boundingBox();
  near(item.width, stripBox.height - 10, 1, "a strip item is as wide as the strip is high less 10");

  await page.keyboard.press("ArrowRight");
  await until(async () => (await shown()) === file(1), "the next image");
  await until(async () => (await page.locator('[data-testid="film-strip-file-name"]').textContent()) === basename(file(1)), "the file name row follows");
  // Far enough along, the active item sits in the middle of the strip.
  for (let i = 0; i < 14; i++) await page.keyboard.press("l");
  await until(async () => (await shown()) === file(15), "fifteen images on");
  let seen;
  await until(async () => {
    const a = await strip.locator('[data-tile="15"]').boundingBox();
    seen = {
      a,
      stripBox,
      scroll: await strip
        .locator("div")
        .first()
        .evaluate((el) => el.scrollLeft),
    };
    return a && Math.abs(a.x + a.width / 2 - (stripBox.x + stripBox.width / 2)) <= 1;
  }, "the active item in the middle of the strip").catch((e) => {
    throw new Error(e.message + " " + JSON.stringify(seen));
  });

  // A click in the strip is a plain selection, even with Shift held.
  await strip.locator('[data-tile="13"]').click({ modifiers: ["Shift"] });
  await until(async () => (await shown()) === file(13), "the clicked image");
  await page.keyboard.press("Escape");
  await page.locator('[data-testid="thumbnail-grid"]').waitFor();
  assert.equal(await page.locator('[data-testid="loupe-view"]').count(), 0);
  assert.equal(await strip.count(), 0, "no strip in the grid");
  // A double-click in the grid opens the loupe on that image; G goes back.
  await page.locator('[data-testid="thumbnail-grid"] [data-tile="2"]').dblclick();
  await until(async () => (await shown()) === file(2), "the double-clicked image");
  await page.keyboard.press("g");
  await page.locator('[data-testid="thumbnail-grid"]').waitFor();
  assert.deepEqual(pageErrors, []);
});

test("while the picture of the image named is not drawn, the view is busy and covers the one before with a loading mark", async () => {
  await openLoupeOn(3);
  const view = page.locator('[data-testid="loupe-view"]');
  const loading = page.locator('[data-testid="loupe-loading"]');
  const name = page.locator('[data-testid="film-strip-file-name"]');
  await until(async () => (await view.getAttribute("aria-busy")) !== "true" && (await loading.count()) === 0, "the view at rest");
  await page.evaluate(() => (window.__pictures.hold = true));
  try {
    // Far from the images read ahead: its text comes, its picture waits.
    await page.locator('[data-testid="film-strip"] [data-tile="9"]').click();
    await until(async () => (await name.textContent()) === basename(file(9)), "the name of the image moved to");
    await until(() => page.evaluate(() => window.__pictures.held() > 0), "its picture held");
    assert.equal(await view.getAttribute("aria-busy"), "true");
    await loading.waitFor({ state: "visible" });
    assert.equal(await shown(), file(3), "the picture before is still on the surface");
    const [cover, box] = [await loading.boundingBox(), await view.boundingBox()];
    assert.deepEqual(cover, box, "the mark covers the whole view");
    // The strip has the image's thumbnail: the mark shows it scaled.
    assert.equal(await loading.locator('[data-testid="loupe-placeholder"]').count(), 1);
  } finally {
    await page.evaluate(() => window.__pictures.release());
  }
  await until(async () => (await shown()) === file(9), "the picture drawn");
  await until(async () => (await view.getAttribute("aria-busy")) !== "true" && (await loading.count()) === 0, "the view at rest again");
});

test("zoom by wheel, keys and double-click on multiples of 0.3 and never below the fitted size; drags stay inside the image; a resize refits", async () => {
  const fitted = await openLoupeOn(0);
  const box = await boxRect();
  await page.mouse.move(centre(box).x, centre(box).y);
  await page.mouse.wheel(0, -360);
  let r = await movedFrom(fitted);
  let z = level(r, fitted);
  assert.ok(z > 0 && onSnap(z), `one wheel notch zooms in on a multiple of 0.3 (${z})`);
  for (let i = 0; i < 4; i++) await page.mouse.wheel(0, 2000);
  r = await movedFrom(r);
  near(level(r, fitted), 0, 0.01, "zooming out stops at the fitted size");

  // A rating key rates in the loupe too.
  const ratingWrites = [];
  const onRequest = (req) => {
    if (req.url().endsWith("/ipc/update_image_attribute")) ratingWrites.push(JSON.parse(req.postData()).value);
  };
  page.on("request", onRequest);
  await page.keyboard.press("3");
  await until(() => rating(file(0)) === "3", "rating 3 from the key 3 in the loupe");

  // The surface's own keys: "=" zooms in one step, "0" returns to level 0.
  await surface().focus();
  await page.keyboard.press("=");
  r = await movedFrom(r);
  near(level(r, fitted), 0.6, 0.02, "= zooms one step of 0.6");
  await page.keyboard.press("=");
  r = await movedFrom(r);
  near(level(r, fitted), 1.2, 0.02, "and another");

  // Pan: the image follows a drag, and comes back inside its bounds after a
  // drag that leaves them.
  const before = r;
  await page.mouse.move(centre(box).x, centre(box).y);
  await page.mouse.down();
  await page.mouse.move(centre(box).x - 100, centre(box).y, { steps: 5 });
  await page.mouse.move(centre(box).x - 150, centre(box).y, { steps: 5 });
  await page.mouse.up();
  r = await movedFrom(before);
  // (and glides on a little after the release)
  assert.ok(r.x <= before.x - 145 && r.x >= before.x - 300, `the image follows the drag (${before.x} to ${r.x})`);
  await page.mouse.move(centre(box).x, centre(box).y);
  await page.mouse.down();
  await page.mouse.move(centre(box).x + 1500, centre(box).y + 1500, { steps: 10 });
  await page.mouse.up();
  r = await movedFrom(r);
  assert.ok(r.x <= box.x + 1 && r.y <= box.y + 1, `the image's corner back at the view's (${JSON.stringify(r)} in ${JSON.stringify(box)})`);

  await surface().focus();
  await page.keyboard.press("0");
  r = await movedFrom(r);
  near(level(r, fitted), 0, 0.01, "0 returns to the fitted size");
  near(centre(r).x, centre(box).x, 1, "around the centre");
  // ... and leaves the rating alone: the next write the page sends is the
  // one of the key 1, and the catalog never held 0.
  await page.keyboard.press("1");
  await until(() => rating(file(0)) === "1", "rating 1 from the key 1");
  page.off("request", onRequest);
  assert.deepEqual(ratingWrites, ["3", "1"], "no rating sent for 0");

  // Double-click: in one step around the pointer; again, back to the fit.
  await page.mouse.dblclick(centre(box).x, centre(box).y);
  r = await movedFrom(r);
  near(level(r, fitted), 0.6, 0.02, "a double-click zooms in one step");
  await page.mouse.dblclick(centre(box).x, centre(box).y);
  r = await movedFrom(r);
  near(level(r, fitted), 0, 0.01, "a double-click on a zoomed image returns to the fit");

  // A resize while zoomed in returns to the fitted image of the new box.
  await page.mouse.wheel(0, -720);
  await movedFrom(r);
  await page.setViewportSize({ width: 1200, height: 800 });
  const newBox = await until(async () => {
    const b = await boxRect();
    return b.width < box.width - 50 ? b : null;
  }, "the smaller view");
  r = await until(async () => {
    const s = await settled();
    return s.width <= newBox.width + 1 && s.height <= newBox.height + 1 && (Math.abs(s.width - newBox.width) <= 1 || Math.abs(s.height - newBox.height) <= 1)
      ? s
      : null;
  }, "the image fitted into the smaller view");
  near(centre(r).x, centre(newBox).x, 1, "centred again");
  await page.setViewportSize({ width: 1400, height: 900 });
  // Shift+0 removes the rating in the loupe as well, and moves on.
  await page.keyboard.press("Shift+Digit0");
  await until(() => rating(file(0)) === "0", "no rating after Shift+0 in the loupe");
  await until(async () => (await shown()) === file(1), "the next image after Shift+0");
  await page.keyboard.press("g");
});

test("a small image shows at its own size in the middle; an unreadable one says why; a right-click opens the image menu", async () => {
  await toGrid();
  await page.locator('[data-testid="thumbnail-grid"]').focus();
  await page.keyboard.press("End");
  const r = await openLoupeOn(N - 1);
  const box = await boxRect();
  near(r.width, 300, 0.5, "its own width");
  near(r.height, 200, 0.5, "its own height");
  near(centre(r).x, centre(box).x, 1, "centred across");
  near(centre(r).y, centre(box).y, 1, "centred down");

  // A GIF plays on its own, without the surface; one named in capitals is
  // a still image on the surface.
  await page.keyboard.press("ArrowLeft");
  const gif = page.locator('[data-testid="loupe-gif"]');
  await until(async () => (await gif.getAttribute("src").catch(() => ""))?.startsWith("data:image/gif;base64,R0lGOD"), "the GIF in its overlay");
  await until(async () => (await page.locator('[data-testid="loupe-surface"] .leaflet-pane').count()) === 0, "no surface under a GIF");
  await page.keyboard.press("ArrowLeft");
  await until(async () => (await shown()) === file(N - 3), "the .GIF on the surface");
  assert.equal(await gif.count(), 0);
  await settled();

  await page.locator('[data-testid="loupe-view"]').click({ button: "right" });
  await page.getByText("Go to Grid View", { exact: true }).click();
  await page.locator('[data-testid="thumbnail-grid"]').waitFor();

  // A file gone from the disk: the core's refusal is shown over the view.
  await page.locator('[data-testid="thumbnail-grid"]').focus();
  await page.keyboard.press("Home");
  rmSync(file(5));
  await page.locator('[data-testid="thumbnail-grid"] [data-tile="5"]').click();
  await page.keyboard.press("e");
  const error = page.getByText(/^Error loading image: /);
  await error.waitFor();
  assert.match(await error.textContent(), /Error loading image: .+/);
  await page.keyboard.press("ArrowRight");
  await until(async () => (await shown()) === file(6), "the next image shown");
  assert.equal(await error.count(), 0, "the error goes with its image");
  await page.keyboard.press("Escape");
  assert.deepEqual(pageErrors, []);
});
