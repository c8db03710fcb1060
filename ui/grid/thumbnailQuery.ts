// The thumbnail of an image in the page's query cache, asked for one second
// after a tile shows it; a tile that goes away within that second (or while
// the request runs) cancels it.
import { get_thumbnail, keys } from "../state/client";

export const THUMBNAIL_DELAY_MS = 1000;

export function waitUnlessCancelled(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(signal.reason);
    const t = setTimeout(resolve, ms);
    signal.addEventListener(
      "abort",
      () => {
        clearTimeout(t);
        reject(signal.reason);
      },
      { once: true },
    );
  });
}

export const thumbnailQuery = (imagePath: string, fetch: (path: string) => Promise<string> = get_thumbnail) => ({
  queryKey: keys.thumbnail(imagePath),
  queryFn: async ({ signal }: { signal: AbortSignal }) => {
    await waitUnlessCancelled(THUMBNAIL_DELAY_MS, signal);
    return fetch(imagePath);
  },
});
