// One image-list query per selected folder, joined in selection order.
import { useQueries, type UseQueryResult } from "@tanstack/react-query";
import { useCallback, useEffect } from "react";
import { get_catalog_dir_images, keys } from "../state/client";
import { useAppStore } from "../state/appStore";
import type { Image } from "../state/types";

// Waiting and failed folders contribute nothing. One function for every
// render, so that the joined list is built again only when a folder's result
// changes (a new function would rebuild it, and a new list would reset the
// selection, at every render of the shell).
function combine(results: UseQueryResult<Image[]>[]) {
  return {
    combined: results.flatMap((r) => r.data ?? []).filter(Boolean),
    errors: results.filter((r) => r.error).map((r) => r.error),
    refetchAll: () => results.forEach((r) => void r.refetch()),
  };
}

export function useImageQueries() {
  const selectedDirPaths = useAppStore((s) => s.selectedDirPaths);
  const sortBy = useAppStore((s) => s.sortBy);
  const filters = useAppStore((s) => s.filters);
  const updateSelectedPathContent = useAppStore((s) => s.updateSelectedPathContent);

  const { combined, errors, refetchAll } = useQueries({
    queries: selectedDirPaths.map((path) => ({
      queryKey: keys.dirImages(path, sortBy, filters),
      queryFn: () => get_catalog_dir_images(path, sortBy, filters),
      // A new reply replaces the list whole: comparing thousands of rows
      // with the old ones, to keep unchanged ones, costs more than it saves.
      structuralSharing: false,
    })),
    combine,
  });

  if (errors.length > 0) console.error("Error fetching catalog dir images", errors);

  useEffect(() => {
    updateSelectedPathContent(combined);
  }, [combined, updateSelectedPathContent]);

  const rescanFolder = useCallback(() => refetchAll(), [refetchAll]);
  return { rescanFolder, combined };
}
