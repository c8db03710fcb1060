// The page's queue of thumbnail requests to the core.
//
// The core makes thumbnails with a few workers, one queue, first come first
// served, and finishes every request it has been sent. So the page sends only
// a few at a time, enough to keep those workers busy, and holds the rest
// itself: the next one sent is the best placed of those waiting (the visible
// tiles first, from the top), and one whose tile has gone is dropped before
// it reaches the core. A request that was sent is left to finish; its slot
// is free again when the core answers.

export interface ThumbnailQueue {
  // Resolves with `run`'s answer once a slot is free and no better placed
  // request waits. `rank` is read each time a slot frees (lower goes first;
  // equal ranks go in order of arrival). An abort of `signal` before the
  // request is sent drops it, and the promise rejects with the abort reason.
  request(path: string, signal: AbortSignal | undefined, rank?: () => number): Promise<string>;
  // Requests sent and not yet answered, and requests waiting.
  readonly running: number;
  readonly waiting: number;
}

interface Waiting {
  path: string;
  order: number;
  rank: () => number;
  resolve(v: string): void;
  reject(e: unknown): void;
  signal?: AbortSignal;
  onAbort?: () => void;
}

const GATHER_MS = 20;

export function createThumbnailQueue(run: (path: string) => Promise<string>, concurrency: number): ThumbnailQueue {
  const slots = Math.max(1, Math.floor(concurrency));
  const queue: Waiting[] = [];
  let running = 0;
  let arrivals = 0;
  let pumpSoon = false;

  const best = () => {
    let at = 0;
    let rank = queue[0].rank();
    for (let i = 1; i < queue.length; i++) {
      const r = queue[i].rank();
      if (r < rank || (r === rank && queue[i].order < queue[at].order)) {
        at = i;
        rank = r;
      }
    }
    return queue.splice(at, 1)[0];
  };

  const pump = () => {
    while (running < slots && queue.length > 0) {
      const w = best();
      if (w.signal && w.onAbort) w.signal.removeEventListener("abort", w.onAbort);
      running++;
      let answer: Promise<string>;
      try {
        answer = run(w.path);
      } catch (e) {
        answer = Promise.reject(e);
      }
      answer.then(w.resolve, w.reject).finally(() => {
        running--;
        pump();
      });
    }
  };

  return {
    request(path, signal, rank = () => 0) {
      return new Promise<string>((resolve, reject) => {
        if (signal?.aborted) return reject(signal.reason);
        const w: Waiting = { path, order: arrivals++, rank, resolve, reject, signal };
        if (signal) {
          w.onAbort = () => {
            const i = queue.indexOf(w);
            if (i >= 0) queue.splice(i, 1);
            reject(signal.reason);
          };
          signal.addEventListener("abort", w.onAbort, { once: true });
        }
        queue.push(w);
        // Tiles that came into view together ask within a few milliseconds,
        // each from a timer of its own: they are ranked together, not in the
        // order their timers happened to fire.
        if (!pumpSoon) {
          pumpSoon = true;
          setTimeout(() => {
            pumpSoon = false;
            pump();
          }, GATHER_MS);
        }
      });
    },
    get running() {
      return running;
    },
    get waiting() {
      return queue.length;
    },
  };
}

// As many requests at once as the core has workers (one per logical
// processor less one, on the same machine), and one more so that a worker
// never waits for the page's next request; at most six, the browser's limit
// of connections to one server.
export function thumbnailConcurrency(processors = typeof navigator === "undefined" ? 2 : navigator.hardwareConcurrency || 2) {
  return Math.min(6, Math.max(1, processors - 1) + 1);
}
