// The folder tree's rules, apart from its drawing.
import type { DirContent } from "../state/types";

// The count shown on a row: the item's own count, or, when that is null or
// 0 and the children are listed, the sum of theirs (null counting as 0).
export function rowCount(item: DirContent, children: DirContent[] | undefined): number | null {
  if ((item.item_count === null || item.item_count === 0) && children) {
    return children.reduce((sum, c) => sum + (c.item_count ?? 0), 0);
  }
  return item.item_count;
}

// A click on a row's name. With the multi-select modifier (Ctrl, or Meta)
// the path is added or removed; otherwise it becomes the only selection.
export function clickSelection(selected: string[], path: string, toggle: boolean): string[] {
  if (!toggle) return [path];
  return selected.includes(path) ? selected.filter((p) => p !== path) : [...selected, path];
}

// Closing a node drops every selected path below it (by text prefix); the
// node's own path stays.
export function closeSelection(selected: string[], path: string): string[] {
  return selected.filter((p) => p === path || !p.startsWith(path));
}

// A closed node opens by itself when a selected path lies below it and the
// node itself is not selected.
export function shouldAutoOpen(selected: string[], path: string): boolean {
  return !selected.includes(path) && selected.some((p) => p.startsWith(path));
}

export const isToggle = (e: { ctrlKey: boolean; metaKey: boolean }) => e.ctrlKey || e.metaKey;

// The listings whose counts a change of a folder's files touches: the
// folder's own and its subfolders' (their children's counts) and those of
// every folder above it (its count and theirs). By text prefix, like the
// rest of the tree.
export function touchesCountsOf(path: string, queryKey: readonly unknown[]): boolean {
  if (queryKey[0] !== "get_folders_in_path" || typeof queryKey[1] !== "string") return false;
  return path.startsWith(queryKey[1]) || queryKey[1].startsWith(path);
}
