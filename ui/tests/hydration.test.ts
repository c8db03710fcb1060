import { beforeEach, describe, expect, it, vi } from "vitest";
import { core } from "./fakeCore";

const KEY = "app-persisted-store";

// A fresh page: modules evaluated again, the settings file opened, the store
// restored from whatever the file holds.
async function startPage() {
  vi.resetModules();
  const settings = await import("../state/settings");
  const { useAppStore } = await import("../state/appStore");
  await settings.openSettingsFile();
  await vi.waitFor(() => expect(useAppStore.getState()._hasHydrated).toBe(true), { timeout: 20000 });
  return useAppStore;
}

const written = () => JSON.parse(core.store.get(KEY) as string);

beforeEach(() => {
  core.reset();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "log").mockImplementation(() => undefined);
});

describe("restoring AppStore", () => {
  it.each([
    ["a missing entry", undefined],
    ["a stored null", null],
    ["text that is not JSON", "{oops"],
    ["a JSON null text", "null"],
    ["version 1", JSON.stringify({ state: { config: { thumbnailWidth: 300 } }, version: 1 })],
    ["an envelope without state", JSON.stringify({ version: 0 })],
  ])("%s keeps the defaults and writes them back at once", async (_n, stored) => {
    if (stored !== undefined) core.store.set(KEY, stored);
    const store = await startPage();
    expect(store.getState().config.thumbnailWidth).toBe(180);
    expect(store.getState().selection).toEqual({ activeImageIndex: 0, selectedImageIndices: [0] });
    await vi.waitFor(() => expect(core.callsOf("plugin:store|save").length).toBeGreaterThan(0), { timeout: 20000 });
    const env = written();
    expect(Object.keys(env)).toEqual(["state", "version"]);
    expect(env.version).toBe(0);
    expect(Object.keys(env.state).sort()).toEqual(["config", "resume", "scrollOffsets", "selectedDirPaths", "selection", "sortBy"]);
    // No image shown yet: nothing to come back to.
    expect(env.state.resume).toBeNull();
    expect(env.state.config.thumbnailWidth).toBe(180);
  });

  it("a version-1 entry is reported on the console", async () => {
    core.store.set(KEY, JSON.stringify({ state: {}, version: 1 }));
    await startPage();
    expect(console.error).toHaveBeenCalled();
  });

  it("stored state is merged over the defaults, without repeated positions", async () => {
    const stored = {
      state: {
        config: { thumbnailWidth: 250, ui: { showToolbar: false, showLeftPanel: true, showRightPanel: false, showFilterBar: true } },
        selection: { activeImageIndex: 4, selectedImageIndices: [0, 3, 4] },
        selectedDirPaths: ["/photos/a", "/photos/b"],
        sortBy: { order: "asc", option: { value: "name", label: "File Name" } },
      },
      version: 0,
    };
    core.store.set(KEY, JSON.stringify(stored));
    const s = (await startPage()).getState();
    expect(s.config).toEqual({
      autoAdvance: false,
      thumbnailWidth: 250,
      metadataTypeToShow: "default",
      ui: { showToolbar: false, showLeftPanel: true, showRightPanel: false, showFilmstrip: true, showFilterBar: true },
    });
    expect(s.selection).toEqual({ activeImageIndex: 4, selectedImageIndices: [0, 3, 4] });
    expect(s.selectedDirPaths).toEqual(["/photos/a", "/photos/b"]);
    expect(s.sortBy.option.value).toBe("name");
    expect(s.view).toBe("grid");
    expect(s.filters.semanticSearchText).toBeNull();
  });

  it("a selection survives many starts without growing", async () => {
    core.store.set(KEY, JSON.stringify({ state: { selection: { activeImageIndex: 0, selectedImageIndices: [0] } }, version: 0 }));
    for (let i = 0; i < 3; i++) await startPage();
    await vi.waitFor(() => expect(written().state.selection.selectedImageIndices).toEqual([0]), { timeout: 20000 });
  });

  it("a change made while the stored state is still being read does not replace it", async () => {
    core.store.set(KEY, JSON.stringify({ state: { selectedDirPaths: ["/photos/a"] }, version: 0 }));
    // The core reads the key when it gets to the call, after whatever
    // reached it first on another connection.
    let answerRead!: () => void;
    core.handlers.set("plugin:store|get", (args) => new Promise((r) => (answerRead = () => r(core.store.get(args!.key as string) ?? null))));
    vi.resetModules();
    const settings = await import("../state/settings");
    const { useAppStore } = await import("../state/appStore");
    await settings.openSettingsFile();
    // The shell's first (empty) image list comes before the stored state.
    useAppStore.getState().updateSelectedPathContent([]);
    await vi.waitFor(() => expect(answerRead).toBeDefined());
    await new Promise((r) => setTimeout(r, 20));
    answerRead();
    await vi.waitFor(() => expect(useAppStore.getState()._hasHydrated).toBe(true));
    expect(useAppStore.getState().selectedDirPaths).toEqual(["/photos/a"]);
    await vi.waitFor(() => expect(written().state.selectedDirPaths).toEqual(["/photos/a"]));
  });

  it("every change writes the envelope as compact text, then saves", async () => {
    const store = await startPage();
    core.calls = [];
    store.getState().setFolderSelection(["/x"]);
    await vi.waitFor(() => expect(core.callsOf("plugin:store|save")).toHaveLength(1), { timeout: 20000 });
    const order = core.calls.map((c) => c.command);
    expect(order.indexOf("plugin:store|set")).toBeLessThan(order.indexOf("plugin:store|save"));
    const text = core.store.get(KEY) as string;
    expect(text).toBe(JSON.stringify(JSON.parse(text)));
    expect(JSON.parse(text).state.selectedDirPaths).toEqual(["/x"]);
  });

  it("the place this tab showed last comes before the file's, whose write may not have landed, and follows every move at once", async () => {
    const tab = new Map<string, string>();
    vi.stubGlobal("sessionStorage", {
      getItem: (k: string) => tab.get(k) ?? null,
      setItem: (k: string, v: string) => void tab.set(k, v),
      removeItem: (k: string) => void tab.delete(k),
    });
    try {
      core.store.set(KEY, JSON.stringify({ state: { resume: { imageId: 30, view: "grid" } }, version: 0 }));
      tab.set("korvel-place", JSON.stringify({ imageId: 31, view: "loupe" }));
      const store = await startPage();
      expect(store.getState().resume).toEqual({ imageId: 31, view: "loupe" });
      const image = (id: number) => ({ id, image_path: `/p/${id}.jpg`, original_file_name: `${id}.jpg` }) as never;
      store.getState().updateSelectedPathContent([image(30), image(31), image(32)]);
      expect(store.getState().selection.activeImageIndex).toBe(1);
      expect(store.getState().view).toBe("loupe");
      // No write of the file has to land for the tab to know.
      core.handlers.set("plugin:store|set", () => new Promise(() => undefined));
      store.getState().selectImage(2);
      expect(JSON.parse(tab.get("korvel-place")!)).toEqual({ imageId: 32, view: "loupe" });
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
