// The native menu as the page builds it, driven through the headless
// server's test route in place of a click on the menu bar.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { makeHome, catalogSql, sql, serve, launch, until, stopAll } from "./harness.mjs";

let catalog, server, browser, page;

const tree = () => server.post("/test/menu-tree", {});
const submenu = async (id) => (await tree()).submenus.find((s) => s.id === id);
const texts = async (id) => (await submenu(id)).items.map((i) => (i.separator ? "—" : i.text));
const choose = (id) => server.post("/test/menu", { id });

before(async () => {
  catalog = makeHome({ alpha: 3 });
  server = await serve(catalog);
  sql(catalog.db, catalogSql(catalog));
  browser = await launch();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(server.page);
  await until(async () => (await tree()) !== null, "the menu installed");
});

after(() => stopAll({ browser, server, catalog }));

test("the menu has its four submenus, their items, separators and accelerators", async () => {
  const t = await tree();
  assert.equal(t.id, "mainMenu");
  assert.deepEqual(
    t.submenus.map((s) => [s.id, s.text]),
    [
      ["app_submenu", "Korvel"],
      ["file_submenu", "File"],
      ["photo_submenu", "Photo"],
      ["view_submenu", "View"],
    ],
  );
  assert.deepEqual(await texts("app_submenu"), []);
  assert.deepEqual(await texts("file_submenu"), ["Export", "Backup catalog", "—", "Open data folder", "—", "Quit Korvel"]);
  assert.deepEqual(await texts("photo_submenu"), ["Auto Advance", "Delete selected photos", "Delete rejected photos"]);
  assert.deepEqual(await texts("view_submenu"), [
    "Hide Toolbar",
    "—",
    "Hide Filter Bar",
    "—",
    "Hide Left Panel",
    "Hide Right Panel",
    "Hide Side Panels",
    "—",
    "Hide Filmstrip",
    "—",
    "Increase Grid Size",
    "Decrease Grid Size",
    "—",
    "Grid",
    "Loupe",
  ]);
  const accel = Object.fromEntries(t.submenus.flatMap((s) => s.items.filter((i) => !i.separator).map((i) => [i.id, i.accelerator])));
  assert.equal(accel.export, "Shift+Cmd+E");
  assert.equal(accel.quit_app, "Cmd+Q");
  assert.equal(accel.get_data_dir_path, "");
  assert.equal(accel.toggle_filter_bar, "\\");
  assert.equal(accel.delete_rejected_photos, "Cmd+Backspace");
});

test("a chosen toggle runs on the page and the menu's texts follow it", async () => {
  const fileTree = page.locator('[data-testid="file-tree"]');
  await fileTree.waitFor();
  assert.equal(await choose("toggle_left_panel"), null);
  await fileTree.waitFor({ state: "detached" });
  const panelTexts = async () => (await texts("view_submenu")).slice(4, 7).join(", ");
  await until(async () => (await panelTexts()) === "Show Left Panel, Hide Right Panel, Show Side Panels", "the panel items renamed");

  // Side panels with one hidden: both end up shown.
  await choose("toggle_side_panels");
  await fileTree.waitFor();
  await until(async () => (await panelTexts()) === "Hide Left Panel, Hide Right Panel, Hide Side Panels", "the panel items renamed back");

  await choose("toggle_auto_advance");
  await until(async () => (await texts("photo_submenu"))[0] === "✓ Auto Advance", "the auto advance item checked");
  await choose("toggle_toolbar");
  await until(async () => (await texts("view_submenu"))[0] === "Show Toolbar", "the toolbar item renamed");
});

test("after quick panel toggles the menu's texts are those of the last state", async () => {
  // The page's menu calls under way, and how many have started. A call
  // that started before these listeners were added is not counted when it
  // ends, so the two never disagree for ever.
  const inFlight = new Set();
  let started = 0;
  const isMenuCall = (r) => r.url().includes(encodeURIComponent("plugin:menu|"));
  page.on("request", (r) => {
    if (!isMenuCall(r)) return;
    started++;
    inFlight.add(r);
  });
  page.on("requestfinished", (r) => inFlight.delete(r));
  page.on("requestfailed", (r) => inFlight.delete(r));
  // The texts once no menu call is under way, before or during the read.
  const settledTexts = async () => {
    for (;;) {
      const before = started;
      if (inFlight.size > 0) {
        await new Promise((r) => setTimeout(r, 20));
        continue;
      }
      const t = (await texts("view_submenu")).slice(4, 7).join(", ");
      if (started === before && inFlight.size === 0) return t;
    }
  };
  const fileTree = page.locator('[data-testid="file-tree"]');
  await fileTree.waitFor();
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  // From both panels shown, each burst ends with the left one hidden only;
  // the second one's first toggle leads elsewhere. The menu calls of a
  // burst reach the core in the reverse of the order they are made in, as
  // on a busy machine: each is held back less than the one before it.
  let held = 0;
  const menuCalls = (url) => url.pathname.includes(encodeURIComponent("plugin:menu|"));
  await page.route(menuCalls, async (route) => {
    const wait = Math.max(0, 1500 - 250 * held++);
    await new Promise((r) => setTimeout(r, wait));
    await route.continue();
  });
  for (const keys of [
    ["F7", "F8", "Tab", "F8", "Tab", "F7"],
    ["F8", "F7", "Tab", "F8", "Tab", "F7"],
  ]) {
    held = 0;
    for (const key of keys) await page.keyboard.press(key);
    await fileTree.waitFor({ state: "detached" });
    await until(async () => (await settledTexts()) === "Show Left Panel, Hide Right Panel, Show Side Panels", `${keys}: the texts of the last state`);
    await page.keyboard.press("F7");
    await fileTree.waitFor();
    await until(async () => (await settledTexts()) === "Hide Left Panel, Hide Right Panel, Hide Side Panels", `${keys}: both shown again`);
  }
  await page.unroute(menuCalls);
});

test("the next start builds the menu from the restored state", async () => {
  // Auto advance was switched on above and is kept in the settings file.
  await page.close();
  await server.stop();
  server = await serve(catalog);
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.goto(server.page);
  await until(async () => (await tree()) !== null, "the menu installed");
  assert.equal((await texts("photo_submenu"))[0], "✓ Auto Advance");
  assert.equal((await texts("view_submenu"))[0], "Show Toolbar");
});

test("the file menu's backup and quit items open the backup dialog", async () => {
  const dialog = page.getByRole("dialog", { name: "Backup catalog" });
  await choose("backup_catalog");
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await choose("quit_app");
  await dialog.waitFor();
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(server.proc.exitCode, null, "closing the dialog keeps the application");
});

test("an id that the menu does not hold is refused and the route needs the test hooks", async () => {
  const post = (srv, path, body) =>
    fetch(srv.url.replace(/\/$/, "") + path, {
      method: "POST",
      headers: { Authorization: "Bearer " + srv.token, "Content-Type": "application/json" },
      body,
    });
  let r = await post(server, "/test/menu", JSON.stringify({ id: "no_such_item" }));
  assert.equal(r.status, 404);
  assert.match(await r.text(), /no item no_such_item/);
  r = await post(server, "/test/menu", "{}");
  assert.equal(r.status, 400);

  // One process per data folder: the first one ends before the next starts.
  await server.stop();
  const plain = await serve(catalog, { KORVEL_TEST_HOOKS: "" });
  try {
    r = await post(plain, "/test/menu", JSON.stringify({ id: "grid_view" }));
    assert.equal(r.status, 404);
    r = await post(plain, "/test/menu-tree", "{}");
    assert.equal(r.status, 404);
  } finally {
    await plain.stop();
  }
});
