// One image-list query per selected folder, joined in selection order.
import { useQueries } from "@tanstack/react-query";
import { useCallback, useEffect } from "react";
import { get_catalog_dir_images, keys } from "../state/client";
import { useAppStore } from "../state/appStore";
import type { Image } from "../state/types";

export function useImageQueries() {
  const selectedDirPaths = useAppStore((s) => s.selectedDirPaths);
  const sortBy = useAppStore((s) => s.sortBy);
  const filters = useAppStore((s) => s.filters);
  const updateSelectedPathContent = useAppStore((s) => s.updateSelectedPathContent);

  const { combined, errors, refetchAll } = useQueries({
    queries: selectedDirPaths.map((path) => ({
      queryKey: keys.dirImages(path, sortBy, filters),
      queryFn: () => get_catalog_dir_images(path, sortBy, filters),
    })),
    // Rebuilt only when a folder's result changes: waiting and failed
    // folders contribute nothing.
    combine: (results) => ({
      combined: results.flatMap((r) => (r.data ?? []) as Image[]).filter(Boolean),
      errors: results.filter((r) => r.error).map((r) => r.error),
      refetchAll: () => results.forEach((r) => void r.refetch()),
    }),
  });

  if (errors.length > 0) console.error("Error fetching catalog dir images", errors);

  useEffect(() => {
    updateSelectedPathContent(combined);
  }, [combined, updateSelectedPathContent]);

  const rescanFolder = useCallback(() => refetchAll(), [refetchAll]);
  return { rescanFolder, combined };
}
