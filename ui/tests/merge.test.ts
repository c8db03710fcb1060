import { describe, expect, it } from "vitest";
import { deepMerge } from "../state/merge";

describe("deepMerge of stored state into the defaults", () => {
  it.each([
    ["stored selection [0] over the default [0] stays [0]", [0], [0], [0]],
    ["stored [3, 4] over [0]", [0], [3, 4], [0, 3, 4]],
    ["stored [0, 3] over [0]: the repeated 0 is dropped", [0], [0, 3], [0, 3]],
    ["paths over the empty default", [], ["/a", "/b"], ["/a", "/b"]],
    ["a number replaces", 180, 250, 250],
    ["null replaces", "x", null, null],
    ["kinds differ: stored wins", { a: 1 }, [1], [1]],
  ])("%s", (_name, current, stored, want) => {
    expect(deepMerge(current, stored)).toEqual(want);
  });

  it("keeps default members that the stored state lacks, current members first", () => {
    const current = { ui: { showToolbar: true, showFilmstrip: true }, thumbnailWidth: 180 };
    const stored = { extra: 1, ui: { showToolbar: false } };
    const merged = deepMerge(current, stored);
    expect(merged).toEqual({ ui: { showToolbar: false, showFilmstrip: true }, thumbnailWidth: 180, extra: 1 });
    expect(Object.keys(merged)).toEqual(["ui", "thumbnailWidth", "extra"]);
  });

  it("does not grow a selection over repeated starts", () => {
    let stored: unknown = { selection: { activeImageIndex: 0, selectedImageIndices: [0] } };
    const defaults = { selection: { activeImageIndex: 0, selectedImageIndices: [0] } };
    for (let start = 0; start < 5; start++) stored = deepMerge(defaults, stored as typeof defaults);
    expect(stored).toEqual(defaults);
  });
});
