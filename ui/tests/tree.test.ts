import { describe, expect, it } from "vitest";
import { clickSelection, closeSelection, isToggle, rowCount, shouldAutoOpen, touchesCountsOf } from "../folders/tree";
import type { DirContent } from "../state/types";

const dir = (path: string, item_count: number | null): DirContent => ({ original_file_name: path, path, is_directory: true, item_count });

describe("the count on a row", () => {
  it.each([
    ["its own count", dir("/a", 7), [dir("/a/b", 3)], 7],
    ["0 with children listed: their sum, null counting 0", dir("/", 0), [dir("/a", 3), dir("/b", null), dir("/c", 4)], 7],
    ["null with children listed", dir("/v", null), [dir("/v/x", null)], 0],
    ["0 without a listing", dir("/", 0), undefined, 0],
    ["null without a listing shows nothing", dir("/v", null), undefined, null],
    ["an opened disk folder without subfolders", dir("/v", null), [], 0],
  ])("%s", (_n, item, children, want) => {
    expect(rowCount(item, children)).toBe(want);
  });
});

describe("selection in the tree", () => {
  it.each([
    ["plain click: only this folder", ["/a", "/b"], "/c", false, ["/c"]],
    ["ctrl-click adds at the end", ["/a"], "/c", true, ["/a", "/c"]],
    ["ctrl-click removes", ["/a", "/c"], "/a", true, ["/c"]],
    ["ctrl-click on the only folder leaves none", ["/a"], "/a", true, []],
  ])("%s", (_n, selected, path, toggle, want) => {
    expect(clickSelection(selected, path, toggle)).toEqual(want);
  });

  it("Ctrl is the multi-select modifier on Linux; Meta is accepted too", () => {
    expect(isToggle({ ctrlKey: true, metaKey: false })).toBe(true);
    expect(isToggle({ ctrlKey: false, metaKey: true })).toBe(true);
    expect(isToggle({ ctrlKey: false, metaKey: false })).toBe(false);
  });

  it("closing drops what lies below by text prefix and keeps the node itself", () => {
    expect(closeSelection(["/a/bc", "/a/b", "/x"], "/a/b")).toEqual(["/a/b", "/x"]);
    expect(closeSelection(["/", "/a", "/b/c"], "/")).toEqual(["/"]);
  });

  it.each([
    ["/a/b opens for a selected /a/bc (prefix by text)", ["/a/bc"], "/a/b", true],
    ["not when the node itself is selected", ["/a/b", "/a/b/c"], "/a/b", false],
    ["not for an unrelated selection", ["/x"], "/a", false],
  ])("%s", (_n, selected, path, want) => {
    expect(shouldAutoOpen(selected, path)).toBe(want);
  });
});

describe("the listings a folder's change touches", () => {
  const key = (path: string) => ["get_folders_in_path", path, "file_tree_main_screen"];
  it.each([
    ["the folder's own listing", "/p/a", key("/p/a"), true],
    ["its parent's, which holds its count", "/p/a", key("/p"), true],
    ["the root's, which holds the top counts", "/p/a", key("/"), true],
    ["a sibling's", "/p/a", key("/p/b"), false],
    ["a subfolder's, whose files may have changed too", "/p/a", key("/p/a/x"), true],
    ["another command's", "/p/a", ["get_catalog_dir_images", "/p/a"], false],
  ])("%s", (_n, path, queryKey, want) => {
    expect(touchesCountsOf(path, queryKey)).toBe(want);
  });
});
