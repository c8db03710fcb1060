// Records a Chromium trace of the single-image view on 24 MP JPEGs: the key
// "E" and two arrow keys, each to its painted image, and prints what every
// thread of the page did in that time (work over 2 ms, from the key press),
// with the network timing of the image requests.
// Run by hand: node e2e/loupetrace.mjs [--all]
import { makeHome, catalogSql, sql, serve, launch, cleanup } from "./harness.mjs";
import { openCameraGrid, writeCameraJpegs } from "./loupework.mjs";

const all = process.argv.includes("--all");
const catalog = makeHome({ camera: 4 }, { writeFiles: false });
const browser = await launch();
await writeCameraJpegs(browser, catalog.folders.camera);
const server = await serve(catalog);
sql(catalog.db, catalogSql(catalog));

const NAMES = new Set([
  "RunTask",
  "FunctionCall",
  "EventDispatch",
  "UpdateLayoutTree",
  "Layout",
  "PrePaint",
  "Paint",
  "Layerize",
  "MinorGC",
  "MajorGC",
  "Decode Image",
  "ImageDecodeTask",
  "Decode LazyPixelRef",
  "RasterTask",
  "ResourceReceivedData",
  "ResourceFinish",
  "v8.compile",
  "ParseHTML",
  "XHRLoad",
  "TimerFire",
  "FireAnimationFrame",
  "v8.callFunction",
  "BlobDataItem",
  "ImageDecoder::Decode",
]);

try {
  const { page, paths, paintedAfter: painted } = await openCameraGrid(browser, server, catalog);
  await page.waitForTimeout(1500);
  const requests = [];
  page.on("requestfinished", (r) => {
    if (r.url().includes("/ipc/")) requests.push({ url: r.url().split("/ipc/")[1], t: r.timing() });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  const events = [];
  const collect = (d) => events.push(...d.value);
  cdp.on("Tracing.dataCollected", collect);
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", {
    traceConfig: {
      includedCategories: [
        "devtools.timeline",
        "disabled-by-default-devtools.timeline",
        "v8.execute",
        "blink.user_timing",
        "loading",
        "blink",
        "cc",
        "gpu",
        "disabled-by-default-devtools.timeline.frame",
      ],
    },
    transferMode: "ReportEvents",
  });
  const figures = [];
  await page.keyboard.press("e");
  figures.push(["E", await painted(paths[0], "e")]);
  await page.keyboard.press("ArrowRight");
  figures.push(["next", await painted(paths[1], "ArrowRight")]);
  await page.keyboard.press("ArrowRight");
  figures.push(["third", await painted(paths[2], "ArrowRight")]);
  await cdp.send("Tracing.end");
  await done;
  const { profile } = await cdp.send("Profiler.stop");
  const keysAt = await page.evaluate(() => window.__loupe.keys.map((k) => ({ key: k.key, at: k.at, origin: performance.timeOrigin })));
  console.log("figures", figures.map(([k, v]) => `${k} ${v.toFixed(0)} ms`).join(", "));
  for (const r of requests)
    console.log(
      `request ${r.url}: sent ${r.t.requestStart.toFixed(0)} first byte ${r.t.responseStart.toFixed(0)} end ${r.t.responseEnd.toFixed(0)} (from its start)`,
    );

  // Thread names.
  const threads = new Map();
  for (const e of events) if (e.name === "thread_name") threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const main = events.find(
    (e) => e.name === "thread_name" && e.args?.name === "CrRendererMain" && events.some((x) => x.pid === e.pid && x.name === "FunctionCall"),
  );
  const pid = main.pid;
  // Key presses in trace time: the EventDispatch of keydown.
  const keyEvents = events.filter((e) => e.pid === pid && e.name === "EventDispatch" && e.args?.data?.type === "keydown").sort((a, b) => a.ts - b.ts);
  const t0 = keyEvents[0]?.ts ?? events[0].ts;
  console.log("keydowns at", keyEvents.map((e) => ((e.ts - t0) / 1000).toFixed(0)).join(" "), "ms");
  const interesting = events.filter((e) => e.pid === pid && e.ph === "X" && (all || NAMES.has(e.name)) && e.dur > 2000).sort((a, b) => a.ts - b.ts);
  // The profile's samples, in trace time, each with its function and the
  // functions on its stack.
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children || []) parent.set(c, n.id);
  const name = (n) => `${n.callFrame.functionName || "(anon)"}:${n.callFrame.lineNumber}`;
  const samples = [];
  let at = profile.startTime;
  for (let i = 0; i < profile.samples.length; i++) {
    at += profile.timeDeltas[i];
    samples.push({ at, id: profile.samples[i], dt: profile.timeDeltas[i + 1] ?? 0 });
  }
  const topIn = (from, to) => {
    const self = new Map();
    const incl = new Map();
    for (const s of samples) {
      if (s.at < from || s.at > to) continue;
      const k = name(byId.get(s.id));
      if (k.startsWith("(idle)") || k.startsWith("(program)")) continue;
      self.set(k, (self.get(k) || 0) + s.dt / 1000);
      const seen = new Set();
      for (let id = s.id; id !== undefined; id = parent.get(id)) {
        const n = name(byId.get(id));
        if (seen.has(n)) continue;
        seen.add(n);
        incl.set(n, (incl.get(n) || 0) + s.dt / 1000);
      }
    }
    const fmt = (m, k) =>
      [...m.entries()]
        .sort((a, b) => b[1] - a[1])
        .slice(0, k)
        .map(([n, v]) => `${n} ${v.toFixed(0)}`)
        .join(", ");
    return `self: ${fmt(self, 8)}\n            incl: ${fmt(incl, all ? 60 : 12)}`;
  };
  const sends = events.filter(
    (e) => e.pid === pid && (e.name === "ResourceSendRequest" || e.name === "ResourceFinish" || e.name === "ResourceReceiveResponse"),
  );
  const urls = new Map();
  for (const e of sends) if (e.args?.data?.url) urls.set(e.args.data.requestId, e.args.data.url.split("/").pop());
  for (const e of sends) {
    const u = urls.get(e.args?.data?.requestId) ?? "";
    if (u.startsWith("get_image") || u.startsWith("get_thumbnail") || all)
      console.log(`${((e.ts - t0) / 1000).toFixed(1).padStart(8)}          ${e.name} ${u}`);
  }
  for (const e of interesting) {
    const th = threads.get(`${e.pid}:${e.tid}`) ?? e.tid;
    const d = e.args?.data;
    const what = d?.functionName || d?.type || d?.url?.split("/").pop() || "";
    console.log(`${((e.ts - t0) / 1000).toFixed(1).padStart(8)} +${(e.dur / 1000).toFixed(1).padStart(6)}  ${String(th).padEnd(22)} ${e.name} ${what}`);
    if (e.name === "RunTask" && e.dur > 15000 && th === "CrRendererMain") console.log("            " + topIn(e.ts, e.ts + e.dur));
  }
  void keysAt;
  await page.close();
} finally {
  await browser.close();
  await server.stop();
  cleanup(catalog);
}
