// The full image of the single-image view: the query whose data is the
// core's base64 text, the picture made from it, and the reading ahead of
// the active image's neighbours.
import type { QueryClient } from "@tanstack/react-query";
import { useSyncExternalStore } from "react";
import { base64Bytes } from "../platform/base64";
import { warmUpBase64Calls, type CallPriority } from "../platform/base64Call";
import { useAppStore, type AppState } from "../state/appStore";
import { get_image_bytes, keys } from "../state/client";

export const isGif = (fileName: string | undefined) => !!fileName && fileName.endsWith(".gif");

// A picture: one image element per image text, read from the text's bytes
// (a blob: the browser would copy and parse a data address of many
// megabytes on its main thread).
export interface Picture {
  path: string;
  // Null while a picture started from its bytes waits for its text.
  text: string | null;
  // The bytes it was read from, when given.
  blob: Blob | null;
  img: HTMLImageElement;
  // True once the picture can be drawn; false when the browser cannot read
  // it.
  ready: Promise<boolean>;
}

// The most recent pictures are kept (the active image and its neighbours,
// and the one before).
export const PICTURES_KEPT = 4;
// The browser reads the actual format from the bytes.
const PICTURE_TYPE = "image/jpeg";
const kept = new Map<string, Picture>();

export function pictureOf(path: string, text: string, blob?: Blob | null): Picture {
  const had = kept.get(path);
  if (had && (had.text === text || (had.text === null && !!blob && had.blob === blob))) {
    had.text = text;
    kept.delete(path);
    kept.set(path, had);
    return had;
  }
  let b = blob;
  if (b === undefined) {
    const bytes = base64Bytes(text);
    b = bytes ? new Blob([bytes], { type: PICTURE_TYPE }) : null;
  }
  return makePicture(path, text, b);
}

// Starts the picture of an image from its bytes alone; `pictureOf` with
// the same bytes and their text then gives it.
export const startPicture = (path: string, blob: Blob) => void makePicture(path, null, blob);

function makePicture(path: string, text: string | null, b: Blob | null): Picture {
  const url = b ? URL.createObjectURL(b) : "data:image/jpeg;base64," + (text ?? "");
  const img = new Image();
  img.decoding = "async";
  img.setAttribute("elementtiming", "loupe-image");
  img.src = url;
  // Loaded is enough: the browser decodes the picture when it first draws
  // it, at the size it draws it (a decode ahead would be of every pixel,
  // several times the work at the fitted size).
  const ready = new Promise<boolean>((resolve) => {
    img.onload = () => resolve(img.naturalWidth > 0);
    img.onerror = () => resolve(false);
  }).finally(() => {
    // The element keeps what it has read.
    if (b) URL.revokeObjectURL(url);
  });
  const picture = { path, text, blob: b, img, ready };
  kept.delete(path);
  kept.set(path, picture);
  for (const p of kept.keys()) {
    if (kept.size <= PICTURES_KEPT) break;
    kept.delete(p);
  }
  return picture;
}

export const keptPicture = (path: string) => kept.get(path);

// Paths whose text was read ahead and has not been shown since: showing it
// is its first visit, so the text is not asked for again then (the image
// crosses from the core once per visit). Each holds the time of the data
// it was read with.
const readAhead = new Map<string, number>();

// The view's own reads that still wait for their turn to be sent, by path
// (see `withdrawWaitingRead`).
const viewReadsWaiting = new Map<string, AbortController>();

export const fullImageQuery = (path: string, fileName: string | undefined, priority: CallPriority = "high") => ({
  queryKey: keys.image(path),
  queryFn: async (context: { signal: AbortSignal }) => {
    // A read ahead may be withdrawn at any time; the view's own request
    // only while it waits for its turn: once sent, it is left to finish,
    // and its answer fills the cache. (Reading the signal is what lets the
    // cache withdraw a request.)
    const gif = isGif(fileName);
    const waiting = priority === "high" ? new AbortController() : null;
    if (waiting) viewReadsWaiting.set(path, waiting);
    const sent = () => {
      if (viewReadsWaiting.get(path) === waiting) viewReadsWaiting.delete(path);
    };
    try {
      const r = await get_image_bytes(path, {
        priority,
        signal: priority === "low" ? context.signal : undefined,
        whileWaiting: waiting?.signal,
        onSent: sent,
        type: PICTURE_TYPE,
        // The picture's load starts before the text is made.
        onBytes: gif ? undefined : (blob) => startPicture(path, blob),
      });
      if (!gif) pictureOf(path, r.text, r.blob);
      return r.text;
    } finally {
      sent();
    }
  },
});

// Withdraws the view's read of an image it has passed while that read still
// waits for its turn: the cache entry goes back to what it was (a later
// visit asks again), and the read never takes a connection.
function withdrawWaitingRead(client: QueryClient, path: string) {
  const waiting = viewReadsWaiting.get(path);
  if (!waiting) return;
  viewReadsWaiting.delete(path);
  void client.cancelQueries({ queryKey: keys.image(path), exact: true });
  waiting.abort();
}

// How long the view's text stays up to date: not at all (it is asked for
// again whenever the view comes back to it), except on the first visit
// after reading it ahead.
export const fullImageStaleTime = (path: string, query: { state: { dataUpdatedAt: number } }) =>
  readAhead.get(path) === query.state.dataUpdatedAt ? Infinity : 0;
export const markShown = (path: string) => void readAhead.delete(path);

// How long a text read ahead and never shown stays in the cache.
const READ_AHEAD_KEPT_MS = 60_000;

// Whether the active image of the view has loaded (or failed), or there is
// none: until then, work that can wait (the film strip's second look at
// thumbnails it has) leaves the page and the core to the image.
let settled = true;
const settledListeners = new Set<() => void>();
const setSettled = (value: boolean) => {
  if (settled === value) return;
  settled = value;
  for (const l of settledListeners) l();
};
const subscribeSettled = (l: () => void) => {
  settledListeners.add(l);
  return () => void settledListeners.delete(l);
};
export const useActiveImageSettled = () => useSyncExternalStore(subscribeSettled, () => settled);
// It counts as settled after this long whatever happens.
const SETTLED_AT_LATEST_MS = 2000;

const activeOf = (s: AppState) => (s.view === "loupe" ? s.selectedPathFiles[s.selection.activeImageIndex] : undefined);
type Listed = AppState["selectedPathFiles"][number];
const gridActiveOf = (s: AppState) => (s.view === "grid" ? s.selectedPathFiles[s.selection.activeImageIndex] : undefined);

// The grid's active image and its neighbours are read ahead once it has
// stayed active this long (longer than a held arrow key stays on an image)
// and no thumbnail is on its way, so that the key E finds its picture
// loaded.
export const GRID_DWELL_MS = 250;

// Follows the active image of the single-image view. Its text is asked for
// as soon as it becomes active (from the store's change, before the page
// is drawn again), unless the cache has it; once its text is in, the next
// and the previous image are read ahead, one at a time and with low
// priority. In the grid, the active image and its neighbours are read
// ahead the same way once it has stayed active a moment. A read ahead for
// an image that is no longer active or a neighbour is withdrawn. Returns
// the function that stops following.
export function followActiveImage(client: QueryClient, store = useAppStore): () => void {
  // The reading worker starts now rather than at the first image.
  warmUpBase64Calls();
  let generation = 0;
  // The paths being read ahead.
  const reading = new Set<string>();

  let dwell: ReturnType<typeof setTimeout> | undefined;

  const readNeighbours = (gen: number, index: number) => {
    const s = store.getState();
    return readAheadOf(gen, [s.selectedPathFiles[index + 1], s.selectedPathFiles[index - 1]]);
  };

  const readAheadOf = async (gen: number, images: (Listed | undefined)[]) => {
    for (const image of images) {
      if (gen !== generation) return;
      const path = image?.image_path;
      if (!path) continue;
      const state = client.getQueryState<string>(keys.image(path));
      if (state?.data !== undefined) {
        // Cached text: only its picture is made again, if it went.
        if (!isGif(image.original_file_name) && keptPicture(path)?.text !== state.data) await pictureOf(path, state.data).ready;
        continue;
      }
      if (state?.fetchStatus === "fetching") {
        // Read already (from the grid, say): waited for, one at a time.
        await client.fetchQuery(fullImageQuery(path, image.original_file_name, "low")).then(
          () => keptPicture(path)?.ready,
          () => undefined,
        );
        continue;
      }
      reading.add(path);
      try {
        await client.prefetchQuery({ ...fullImageQuery(path, image.original_file_name, "low"), gcTime: READ_AHEAD_KEPT_MS });
        const after = client.getQueryState<string>(keys.image(path));
        if (after?.status === "success") {
          // Unless it became the active image meanwhile: then this was its
          // visit.
          if (activeOf(store.getState())?.image_path !== path) readAhead.set(path, after.dataUpdatedAt);
          await keptPicture(path)?.ready;
        }
      } finally {
        reading.delete(path);
      }
    }
  };

  const onChange = (s: AppState, prev: AppState) => {
    const active = activeOf(s);
    const path = active?.image_path;
    const inGrid = gridActiveOf(s);
    if (path === activeOf(prev)?.image_path && inGrid?.image_path === gridActiveOf(prev)?.image_path) return;
    const gen = ++generation;
    clearTimeout(dwell);
    const index = s.selection.activeImageIndex;
    const near = new Set([path, s.selectedPathFiles[index + 1]?.image_path, s.selectedPathFiles[index - 1]?.image_path]);
    for (const r of reading) {
      if (near.has(r) || r === inGrid?.image_path) continue;
      void client.cancelQueries({ queryKey: keys.image(r), exact: true });
      reading.delete(r);
    }
    for (const r of Array.from(viewReadsWaiting.keys())) if (!near.has(r) && r !== inGrid?.image_path) withdrawWaitingRead(client, r);
    if (inGrid) {
      const whenDwelt = () => {
        if (gen !== generation) return;
        // The grid's thumbnails come first.
        if (client.isFetching({ queryKey: keys.thumbnails() }) > 0) return void (dwell = setTimeout(whenDwelt, GRID_DWELL_MS));
        void readAheadOf(gen, [inGrid, s.selectedPathFiles[index + 1], s.selectedPathFiles[index - 1]]);
      };
      dwell = setTimeout(whenDwelt, GRID_DWELL_MS);
    }
    if (!active || !path) return setSettled(true);
    setSettled(false);
    setTimeout(() => gen === generation && setSettled(true), SETTLED_AT_LATEST_MS);
    const key = keys.image(path);
    const state = client.getQueryState<string>(key);
    const query = fullImageQuery(path, active.original_file_name);
    // Once the active image's text is in and its picture has loaded, its
    // neighbours are read (their bytes would hold up that load).
    const then = () => {
      if (gen !== generation) return;
      void Promise.resolve(keptPicture(path)?.ready).then(() => {
        if (gen !== generation) return;
        setSettled(true);
        void readNeighbours(gen, index);
      });
    };
    if (state?.data === undefined && state?.fetchStatus !== "fetching") {
      void client.prefetchQuery(query).then(then);
    } else if (state?.data !== undefined) {
      if (!isGif(active.original_file_name)) pictureOf(path, state.data);
      then();
    } else {
      // A read ahead of this image is on its way: the view waits for it.
      void client.fetchQuery(query).then(then, then);
    }
  };
  const unsubscribe = store.subscribe(onChange);
  return () => {
    clearTimeout(dwell);
    unsubscribe();
  };
}
