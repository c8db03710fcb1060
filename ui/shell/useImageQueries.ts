// One image-list query per selected folder, joined in selection order.
import { useQueries, type UseQueryResult } from "@tanstack/react-query";
import { useCallback, useEffect, useRef } from "react";
import { get_catalog_dir_images, keys } from "../state/client";
import { useAppStore } from "../state/appStore";
import type { Image } from "../state/types";
import { notifyFailure } from "../state/notify";

// Waiting and failed folders contribute nothing. One function for every
// render, so that the joined list is built again only when a folder's result
// changes (a new function would rebuild it, and a new list would reset the
// selection, at every render of the shell).
function combine(results: UseQueryResult<Image[]>[]) {
  return {
    combined: results.flatMap((r) => r.data ?? []).filter(Boolean),
    errors: results.filter((r) => r.error).map((r) => r.error),
    // One mark per failure: which folder, and when it failed.
    failures: results.map((r, i) => (r.error ? { at: i, when: r.errorUpdatedAt, error: r.error } : null)).filter((f) => f !== null),
    refetchAll: () => results.forEach((r) => void r.refetch()),
  };
}

const causeText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : JSON.stringify(e));

export function useImageQueries() {
  const selectedDirPaths = useAppStore((s) => s.selectedDirPaths);
  const sortBy = useAppStore((s) => s.sortBy);
  const filters = useAppStore((s) => s.filters);
  const updateSelectedPathContent = useAppStore((s) => s.updateSelectedPathContent);

  const { combined, errors, failures, refetchAll } = useQueries({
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

  // A folder whose list failed is told once per failure, with its path and
  // the cause: otherwise it would look like an empty folder.
  const told = useRef(new Set<string>());
  useEffect(() => {
    for (const f of failures) {
      const path = selectedDirPaths[f.at];
      const mark = `${path}\n${f.when}`;
      if (told.current.has(mark)) continue;
      told.current.add(mark);
      const text = `Could not list the photos of ${path}: ${causeText(f.error)}`;
      notifyFailure({ key: "list:" + text, words: text }, () => text);
    }
  }, [failures, selectedDirPaths]);

  useEffect(() => {
    updateSelectedPathContent(combined);
  }, [combined, updateSelectedPathContent]);

  // One function for the life of the shell: those who hold it (the ingest
  // row's event listener among them) are not made again at every result,
  // which would drop the events that come while they are.
  const latestRefetch = useRef(refetchAll);
  useEffect(() => {
    latestRefetch.current = refetchAll;
  }, [refetchAll]);
  const rescanFolder = useCallback(() => latestRefetch.current(), []);
  return { rescanFolder, combined };
}
