// Records a Chromium trace of the grid with a 10,000-image folder (load and a
// scroll to the end and back) and prints each long task's make-up.
// Run by hand: node e2e/trace.mjs
import { makeHome, catalogSql, sql, serve, launch, cleanup, routeAssets, selectOnFirstVisit } from "./harness.mjs";

const N = 10000;
const catalog = makeHome({ big: N }, { writeFiles: false });
const server = await serve(catalog);
sql(catalog.db, catalogSql(catalog));
const browser = await launch();

async function record(cdp, work) {
  const events = [];
  cdp.on("Tracing.dataCollected", (d) => events.push(...d.value));
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", {
    traceConfig: { includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "blink.user_timing"] },
    transferMode: "ReportEvents",
  });
  await work();
  await cdp.send("Tracing.end");
  await done;
  return events;
}

function longTasks(events, label) {
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain" && events.some((x) => x.pid === e.pid && x.name === "FunctionCall"));
  const on = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === "X");
  const tasks = on.filter((e) => e.name === "RunTask" && e.dur > 30000).sort((a, b) => b.dur - a.dur);
  console.log(`== ${label}: ${tasks.length} tasks over 30 ms`);
  for (const t of tasks.slice(0, 8)) {
    const inside = on.filter((e) => e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur);
    const by = new Map();
    for (const e of inside) if (["Layout", "UpdateLayoutTree", "RecalculateStyles", "FunctionCall", "MinorGC", "MajorGC", "Paint", "ParseHTML", "EvaluateScript", "EventDispatch", "TimerFire", "FireAnimationFrame", "XHRLoad", "HitTest", "PrePaint", "Layerize", "UpdateLayer", "v8.run", "ResourceReceivedData"].includes(e.name)) by.set(e.name, (by.get(e.name) || 0) + e.dur / 1000);
    const fn = inside.filter((e) => e.name === "FunctionCall").sort((a, b) => b.dur - a.dur)[0];
    const ult = inside.filter((e) => e.name === "UpdateLayoutTree").map((e) => `${(e.dur/1000).toFixed(0)}ms/${e.args?.elementCount}`).join(" ");
    console.log("   style recalcs: " + ult);
    console.log(`${(t.dur / 1000).toFixed(1)} ms: ` + [...by.entries()].sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(", ") + (fn ? `  | biggest call ${fn.args?.data?.functionName} ${fn.args?.data?.url?.split("/").pop()}:${fn.args?.data?.lineNumber}` : ""));
  }
}

try {
  await selectOnFirstVisit(browser, server, catalog.folders.big.dir);

  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await routeAssets(page);
  const cdp = await page.context().newCDPSession(page);
  longTasks(await record(cdp, async () => {
    await page.goto(server.page);
    await page.locator("[data-tile]").first().waitFor({ timeout: 30000 });
    await page.waitForTimeout(300);
  }), "load");
  await page.waitForTimeout(1500);
  longTasks(await record(cdp, () => page.evaluate(async () => {
    const el = document.querySelector('[data-testid="thumbnail-grid"] > div');
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const max = el.scrollHeight - el.clientHeight;
    for (let i = 1; i <= 120; i++) { el.scrollTop = (max * i) / 120; await frame(); }
    for (let i = 119; i >= 0; i--) { el.scrollTop = (max * i) / 120; await frame(); }
  })), "scroll");
} finally {
  await browser.close();
  await server.stop();
  cleanup(catalog);
}
