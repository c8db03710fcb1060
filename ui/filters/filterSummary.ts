// Whether the image list is narrowed, by which panels, and how many of the
// selected folders' images it shows.
import { useQueries } from "@tanstack/react-query";
import { get_catalog_folders_in_path, keys } from "../state/client";
import type { DirContent, Filters } from "../state/types";

export interface FiltersOn {
  text: boolean;
  attribute: boolean;
  metadata: boolean;
  search: boolean;
}

// As the catalog reads them: a blank text narrows nothing, a rating of 0
// neither; any flag or label given does.
export const filtersOn = (f: Filters): FiltersOn => ({
  text: !!f.textFilter && f.textFilter.searchText.trim() !== "",
  attribute: f.attributeFilter.flag != null || !!f.attributeFilter.rating || f.attributeFilter.colorLabel != null,
  metadata: f.metadataFilters.some((m) => !!m),
  search: !!f.semanticSearchText && f.semanticSearchText.trim() !== "",
});
export const isFiltered = (f: Filters) => Object.values(filtersOn(f)).some(Boolean);

export const filteredText = (shown: number, total: number | null) => (total === null ? `Filtered: ${shown} shown` : `Filtered: ${shown} of ${total}`);

// The catalog tree's listings, whose counts cover each folder and all below it.
const TREE_KEY = "file_tree_main_screen";
const parentOf = (path: string) => {
  if (path === "/") return "/";
  const at = path.lastIndexOf("/");
  return at <= 0 ? "/" : path.slice(0, at);
};

// The number of images of the selected folders, from the tree's counts
// (shared with the tree); null until every one is known.
export function folderTotal(paths: string[], listings: (DirContent[] | undefined)[]): number | null {
  let total = 0;
  for (let i = 0; i < paths.length; i++) {
    const listing = listings[i];
    if (!listing) return null;
    if (paths[i] === "/") {
      total += listing.reduce((n, d) => n + (d.item_count ?? 0), 0);
      continue;
    }
    const entry = listing.find((d) => d.path === paths[i]);
    if (!entry || entry.item_count == null) return null;
    total += entry.item_count;
  }
  return total;
}

export function useFolderTotal(paths: string[], enabled: boolean): number | null {
  return useQueries({
    queries: paths.map((p) => ({
      queryKey: keys.folders(parentOf(p), TREE_KEY),
      queryFn: () => get_catalog_folders_in_path(parentOf(p)),
      enabled,
    })),
    combine: (results) =>
      folderTotal(
        paths,
        results.map((r) => r.data),
      ),
  });
}
