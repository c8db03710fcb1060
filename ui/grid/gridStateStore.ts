// The remembered scroll offset of each folder selection.
import { useEffect, useState } from "react";
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { jsonTextStorage, persistOptions } from "../state/settings";

export interface GridState {
  scrollOffsets: Record<string, number>;
  setScrollOffset(key: string, offset: number): void;
}

export const GRID_STATE_KEY = "app-thumbnail-grid-state";
export const SCROLL_SAVE_INTERVAL_MS = 500;

export const useGridStateStore = create<GridState>()(
  persist(
    (set) => ({
      scrollOffsets: {},
      setScrollOffset: (key, offset) => {
        if (!key) return;
        set((s) => ({ scrollOffsets: { ...s.scrollOffsets, [key]: offset } }));
      },
    }),
    persistOptions<GridState, { scrollOffsets: Record<string, number> }>(GRID_STATE_KEY, {
      partialize: (s) => ({ scrollOffsets: s.scrollOffsets }),
      // The offset changes at every scroll event: the file gets the newest
      // one at most every half second, and at once when the page goes away.
      storage: jsonTextStorage({ minIntervalMs: SCROLL_SAVE_INTERVAL_MS }),
    }),
  ),
);

// True once the remembered offsets have been restored, so that a grid made
// at page start begins at its folder's offset.
export function useGridStateHydrated(): boolean {
  const [done, setDone] = useState(() => useGridStateStore.persist.hasHydrated());
  useEffect(() => {
    if (done) return;
    const stop = useGridStateStore.persist.onFinishHydration(() => setDone(true));
    if (useGridStateStore.persist.hasHydrated()) setDone(true);
    return stop;
  }, [done]);
  return done;
}
