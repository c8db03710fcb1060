// One image-list query per selected folder, joined in selection order.
import { useQueries } from "@tanstack/react-query";
import { useEffect, useMemo } from "react";
import { get_catalog_dir_images, keys } from "../state/client";
import { useAppStore } from "../state/appStore";
import type { Image } from "../state/types";

export function useImageQueries() {
  const selectedDirPaths = useAppStore((s) => s.selectedDirPaths);
  const sortBy = useAppStore((s) => s.sortBy);
  const filters = useAppStore((s) => s.filters);
  const updateSelectedPathContent = useAppStore((s) => s.updateSelectedPathContent);

  const results = useQueries({
    queries: selectedDirPaths.map((path) => ({
      queryKey: keys.dirImages(path, sortBy, filters),
      queryFn: () => get_catalog_dir_images(path, sortBy, filters),
    })),
  });

  const errors = results.filter((r) => r.error).map((r) => r.error);
  if (errors.length > 0) console.error("Error fetching catalog dir images", errors);

  // The joined list changes only when one of the folders' data does.
  const datas = results.map((r) => r.data);
  const combined = useMemo(() => datas.flatMap((d) => (d ?? []) as Image[]).filter(Boolean), datas); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    updateSelectedPathContent(combined);
  }, [combined, updateSelectedPathContent]);

  const rescanFolder = () => {
    for (const r of results) void r.refetch();
  };
  return { rescanFolder, combined };
}
