import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { core } from "./fakeCore";

const GRID = "app-thumbnail-grid-state";
const APP = "app-persisted-store";

// A fresh page with both stores restored from an empty file; the calls of
// the start are forgotten.
async function startPage() {
  vi.resetModules();
  const settings = await import("../state/settings");
  const { useGridStateStore } = await import("../grid/gridStateStore");
  const { useAppStore } = await import("../state/appStore");
  await settings.openSettingsFile();
  await vi.waitFor(() => expect(useAppStore.getState()._hasHydrated).toBe(true), { timeout: 20000 });
  await settings.flushSettings();
  core.calls = [];
  return { settings, grid: useGridStateStore, app: useAppStore };
}

const sets = (key: string) => core.callsOf("plugin:store|set").filter((c) => c.args!.key === key);
const offsets = () => JSON.parse(core.store.get(GRID) as string).state.scrollOffsets;

// Sets of the store that answer only when the test says so.
function holdSets() {
  const waiting: (() => void)[] = [];
  let running = 0;
  let most = 0;
  core.handlers.set("plugin:store|set", (args) => {
    running++;
    most = Math.max(most, running);
    return new Promise((resolve) =>
      waiting.push(() => {
        core.store.set(args!.key as string, args!.value);
        running--;
        resolve(null);
      }),
    );
  });
  return {
    release: async () => {
      while (waiting.length) waiting.shift()!();
      await vi.advanceTimersByTimeAsync(0);
    },
    most: () => most,
  };
}

beforeEach(() => {
  core.reset();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "log").mockImplementation(() => undefined);
});
afterEach(() => vi.useRealTimers());

describe("saving scroll offsets", () => {
  it("a scroll of many steps writes at most one offset per half second, the newest last", async () => {
    const { grid } = await startPage();
    vi.useFakeTimers();
    for (let i = 1; i <= 100; i++) {
      grid.getState().setScrollOffset("/photos", i * 10);
      await vi.advanceTimersByTimeAsync(10); // one second of scrolling in all
    }
    const during = sets(GRID).length;
    expect(during).toBeGreaterThan(0);
    expect(during).toBeLessThanOrEqual(3);
    await vi.advanceTimersByTimeAsync(600);
    expect(offsets()).toEqual({ "/photos": 1000 });
    expect(sets(GRID).length).toBeLessThanOrEqual(4);
    // Every write is followed by its save.
    expect(core.callsOf("plugin:store|save").length).toBe(sets(GRID).length);
  });

  it("what still waits is written at once by a flush, before the half second is over", async () => {
    const { grid, settings } = await startPage();
    vi.useFakeTimers();
    grid.getState().setScrollOffset("/a", 100);
    grid.getState().setScrollOffset("/a", 200);
    grid.getState().setScrollOffset("/b", 50);
    await settings.flushSettings();
    expect(offsets()).toEqual({ "/a": 200, "/b": 50 });
  });
});

describe("writes of one key", () => {
  it("run one at a time; while one runs only the newest change waits", async () => {
    const { app } = await startPage();
    vi.useFakeTimers();
    const held = holdSets();
    app.getState().setFolderSelection(["/1"]);
    for (const p of ["/2", "/3", "/4"]) app.getState().setFolderSelection([p]);
    await vi.advanceTimersByTimeAsync(0);
    expect(sets(APP)).toHaveLength(1);
    await held.release();
    await held.release();
    expect(held.most()).toBe(1);
    expect(sets(APP).map((c) => JSON.parse(c.args!.value as string).state.selectedDirPaths)).toEqual([["/1"], ["/4"]]);
    expect(JSON.parse(core.store.get(APP) as string).state.selectedDirPaths).toEqual(["/4"]);
  });

  it("a change of a field that is not stored writes nothing; a stored change writes at once", async () => {
    const { app, settings } = await startPage();
    app.getState().setColumnCount(7);
    app.getState().updateSelectedPathContent([]);
    await settings.flushSettings();
    expect(sets(APP)).toHaveLength(0);
    app.getState().setThumbnailWidth(250);
    await settings.flushSettings();
    expect(sets(APP)).toHaveLength(1);
    expect(JSON.parse(core.store.get(APP) as string).state.config.thumbnailWidth).toBe(250);
  });

  it("after a failed write the same state is written again at the next change", async () => {
    const { app, settings } = await startPage();
    core.handlers.set("plugin:store|save", () => {
      throw "disk full";
    });
    app.getState().setThumbnailWidth(250);
    await settings.flushSettings();
    expect(console.error).toHaveBeenCalledWith("Setting a value in the settings store failed", "disk full");
    core.handlers.delete("plugin:store|save");
    app.getState().setColumnCount(3); // the stored fields are as they were
    await settings.flushSettings();
    expect(sets(APP)).toHaveLength(2);
    expect(core.callsOf("plugin:store|save")).toHaveLength(2);
  });
});

describe("settings when the page goes away", () => {
  it("a write still on its way and one still waiting are both handed over, each with its newest text", async () => {
    const { app, grid } = await startPage();
    const { pageEnds } = await import("../platform/pageEnd");
    vi.useFakeTimers();
    holdSets();
    app.getState().setFolderSelection(["/on-its-way"]);
    await vi.advanceTimersByTimeAsync(0);
    grid.getState().setScrollOffset("/photos", 40);
    await vi.advanceTimersByTimeAsync(0);
    grid.getState().setScrollOffset("/photos", 80);
    core.calls = [];
    pageEnds();
    const handed = core.callsOf("plugin:store|set").filter((c) => c.options?.keepalive);
    const of = (key: string) => handed.filter((c) => c.args!.key === key).map((c) => JSON.parse(c.args!.value as string).state);
    expect(of(APP).map((s) => s.selectedDirPaths)).toEqual([["/on-its-way"]]);
    expect(of(GRID).map((s) => s.scrollOffsets)).toEqual([{ "/photos": 80 }]);
  });
});
