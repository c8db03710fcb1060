// Records a Chromium trace of the grid with a 10,000-image folder (load and a
// scroll to the end and back) and prints each long task's make-up; with
// --sum, the main thread's work summed instead: wall time and the thread's
// own CPU time (which a loaded machine changes less) for each kind of work,
// and the longest tasks.
// Run by hand: node e2e/trace.mjs [--sum] [runs]
import { makeHome, catalogSql, sql, serve, launch, cleanup, routeAssets, selectOnFirstVisit } from "./harness.mjs";

const N = 10000;
const args = process.argv.slice(2);
const sumUp = args.includes("--sum");
const runs = Number(args.find((x) => x !== "--sum") || 1);
const catalog = makeHome({ big: N }, { writeFiles: false });
const server = await serve(catalog);
sql(catalog.db, catalogSql(catalog));
const browser = await launch();

async function record(cdp, work) {
  const events = [];
  const collect = (d) => events.push(...d.value);
  cdp.on("Tracing.dataCollected", collect);
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", {
    traceConfig: { includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "blink.user_timing"] },
    transferMode: "ReportEvents",
  });
  await work();
  await cdp.send("Tracing.end");
  await done;
  cdp.off("Tracing.dataCollected", collect);
  return events;
}

function mainThread(events) {
  const main = events.find(
    (e) => e.name === "thread_name" && e.args?.name === "CrRendererMain" && events.some((x) => x.pid === e.pid && x.name === "FunctionCall"),
  );
  return events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === "X");
}

function longTasks(events, label) {
  const on = mainThread(events);
  const tasks = on.filter((e) => e.name === "RunTask" && e.dur > 30000).sort((a, b) => b.dur - a.dur);
  console.log(`== ${label}: ${tasks.length} tasks over 30 ms`);
  for (const t of tasks.slice(0, 8)) {
    const inside = on.filter((e) => e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur);
    const by = new Map();
    for (const e of inside)
      if (
        [
          "Layout",
          "UpdateLayoutTree",
          "RecalculateStyles",
          "FunctionCall",
          "MinorGC",
          "MajorGC",
          "Paint",
          "ParseHTML",
          "EvaluateScript",
          "EventDispatch",
          "TimerFire",
          "FireAnimationFrame",
          "XHRLoad",
          "HitTest",
          "PrePaint",
          "Layerize",
          "UpdateLayer",
          "v8.run",
          "ResourceReceivedData",
        ].includes(e.name)
      )
        by.set(e.name, (by.get(e.name) || 0) + e.dur / 1000);
    const fn = inside.filter((e) => e.name === "FunctionCall").sort((a, b) => b.dur - a.dur)[0];
    const ult = inside
      .filter((e) => e.name === "UpdateLayoutTree")
      .map((e) => `${(e.dur / 1000).toFixed(0)}ms/${e.args?.elementCount}`)
      .join(" ");
    console.log("   style recalcs: " + ult);
    console.log(
      `${(t.dur / 1000).toFixed(1)} ms: ` +
        [...by.entries()]
          .sort((a, b) => b[1] - a[1])
          .map(([k, v]) => `${k} ${v.toFixed(1)}`)
          .join(", ") +
        (fn ? `  | biggest call ${fn.args?.data?.functionName} ${fn.args?.data?.url?.split("/").pop()}:${fn.args?.data?.lineNumber}` : ""),
    );
  }
}

function summary(events, label) {
  const on = mainThread(events);
  const tasks = on.filter((e) => e.name === "RunTask");
  const sum = (name, f) => on.filter((e) => e.name === name).reduce((a, e) => a + (e[f] || 0), 0) / 1000;
  const kinds = ["RunTask", "FunctionCall", "UpdateLayoutTree", "Layout", "PrePaint", "Paint", "MinorGC", "MajorGC"];
  const longest = tasks.map((t) => t.dur / 1000).sort((a, b) => b - a);
  const longestCpu = tasks.map((t) => (t.tdur ?? 0) / 1000).sort((a, b) => b - a);
  console.log(
    `== ${label}: ${tasks.length} tasks, ${longest.filter((d) => d > 50).length} over 50 ms; longest wall ${longest
      .slice(0, 5)
      .map((d) => d.toFixed(0))
      .join(" ")}; longest cpu ${longestCpu
      .slice(0, 5)
      .map((d) => d.toFixed(0))
      .join(" ")}`,
  );
  console.log("   " + kinds.map((k) => `${k} ${sum(k, "dur").toFixed(0)}/${sum(k, "tdur").toFixed(0)}`).join(", ") + "  (wall/cpu ms)");
}

const report = sumUp ? summary : longTasks;

try {
  await selectOnFirstVisit(browser, server, catalog.folders.big.dir);
  for (let r = 0; r < runs; r++) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    await routeAssets(page);
    const cdp = await page.context().newCDPSession(page);
    report(
      await record(cdp, async () => {
        await page.goto(server.page);
        await page.locator("[data-tile]").first().waitFor({ timeout: 30000 });
        await page.waitForTimeout(300);
      }),
      "load",
    );
    await page.waitForTimeout(1500);
    report(
      await record(cdp, () =>
        page.evaluate(async () => {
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
        }),
      ),
      "scroll",
    );
    await page.close();
  }
} finally {
  await browser.close();
  await server.stop();
  cleanup(catalog);
}
