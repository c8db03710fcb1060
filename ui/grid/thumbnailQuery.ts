// The thumbnail of an image in the page's query cache, asked for once a tile
// has shown the image for one second; a tile that goes away within that
// second asks nothing, and one that goes away while the request runs cancels
// it (the cache entry goes back to what it was, a late reply is dropped).
import { QueryObserver, useQueryClient, type QueryClient, type QueryObserverOptions } from "@tanstack/react-query";
import { useEffect, useReducer, useRef, useState } from "react";
import { isDesktop } from "../platform/bridge";
import { get_thumbnail, keys } from "../state/client";
import { createThumbnailQueue, thumbnailSlots, type ThumbnailQueue } from "./thumbnailQueue";

export const THUMBNAIL_DELAY_MS = 1000;

// Every view's thumbnail requests share one queue. The window's transport
// has no limit of connections; over HTTP thumbnails leave those that
// commands need.
export const thumbnailQueue: ThumbnailQueue = createThumbnailQueue((path, signal) => get_thumbnail(path, signal), thumbnailSlots(!isDesktop));

// `rank` places the request among those waiting (lower goes first): the
// grid ranks its visible tiles first.
export const thumbnailQuery = (imagePath: string, rank?: () => number, queue: ThumbnailQueue = thumbnailQueue) => ({
  queryKey: keys.thumbnail(imagePath),
  // Taking the signal is what lets the cache cancel the request when the
  // last tile showing it goes away: a request still waiting in the queue is
  // dropped, one sent is left to the core, and its answer is not used.
  queryFn: ({ signal }: { signal: AbortSignal }) => queue.request(imagePath, signal, rank),
});

// "Reload Thumbnail": the image's thumbnail is asked for again now, without
// the tile's wait. A request running for an entry that already holds a
// thumbnail is abandoned and sent afresh; a first request still running is
// left to finish (its answer is the fresh one).
export const reloadThumbnail = (client: QueryClient, imagePath: string) =>
  client.refetchQueries({ queryKey: keys.thumbnail(imagePath), exact: true }, { cancelRefetch: true });

export interface ThumbnailState {
  data?: string;
  error: unknown;
  isPending: boolean;
}

// A tile's view of its thumbnail. For its first second a tile only reads the
// cache (cached data shows at once); then it watches the query, which asks
// the core (again, for cached data: it is out of date as soon as it
// arrives). The wait comes before the query is watched rather than inside
// its request, so that the many tiles a fast scroll passes by create no
// query, request, timer or subscription to undo: only tiles that stay do.
export function useThumbnail(imagePath: string | undefined, rank?: () => number): ThumbnailState {
  const client = useQueryClient();
  const [watched, setWatched] = useState<{ path: string; observer: QueryObserver<string> } | null>(null);
  const [, changed] = useReducer((n: number) => n + 1, 0);
  // The rank of the moment: a tile may move in the list while it waits.
  const rankNow = useRef(rank);
  rankNow.current = rank;
  useEffect(() => {
    if (!imagePath) return;
    let stop: (() => void) | null = null;
    const t = setTimeout(() => {
      const observer = new QueryObserver<string>(client, thumbnailQuery(imagePath, () => rankNow.current?.() ?? 0) as QueryObserverOptions<string>);
      stop = observer.subscribe(changed);
      setWatched({ path: imagePath, observer });
    }, THUMBNAIL_DELAY_MS);
    return () => {
      clearTimeout(t);
      // The last watcher of a request that still runs cancels it. A tile
      // that never watched has nothing to forget (no state change, so a
      // tile scrolled past is not drawn again for it).
      if (stop) {
        stop();
        setWatched(null);
      }
    };
  }, [imagePath, client]);
  if (!imagePath) return { error: null, isPending: true };
  if (watched?.path === imagePath) {
    const r = watched.observer.getCurrentResult();
    return { data: r.data, error: r.error, isPending: r.isPending };
  }
  const cached = client.getQueryState<string>(keys.thumbnail(imagePath));
  return { data: cached?.data, error: cached?.error ?? null, isPending: cached === undefined || cached.status === "pending" };
}
