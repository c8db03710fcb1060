// The page's queue of thumbnail requests to the core.
//
// The core makes thumbnails with a few workers, one queue, first come first
// served, and finishes every request it has been sent. So the page sends only
// a few at a time, enough to keep those workers busy, and holds the rest
// itself: the next one sent is the best placed of those waiting (the visible
// tiles first, from the top), and one whose tile has gone is dropped before
// it reaches the core. A request that was sent is left to finish; its slot
// is free again when the core answers.
//
// Where thumbnails share a limited number of connections with commands, the
// queue's slots follow the commands in flight: it sends only while
// connections stay free, and when a command would find none, it withdraws
// the requests it sent last (the core still makes those thumbnails and keeps
// them, so that the same requests, sent again later, are answered at once).

import { thumbnailConnections, watchCommands } from "../platform/connections";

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

// Slots that change: `start` bounds the requests sent, `keep` those that
// may stay in flight once sent (read whenever the queue looks); `watch`
// calls its function whenever they may have changed.
export interface ThumbnailSlots {
  now(): { start: number; keep: number };
  watch(f: () => void): () => void;
}

// One sending of a request; a withdrawn one is sent again later.
interface Sent {
  w: Waiting;
  controller: AbortController;
  withdrawn: boolean;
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

// A number of slots that never changes.
const fixedSlots = (n: number): ThumbnailSlots => {
  const fixed = Math.max(1, Math.floor(n));
  return { now: () => ({ start: fixed, keep: fixed }), watch: () => () => {} };
};

export function createThumbnailQueue(run: (path: string, signal: AbortSignal) => Promise<string>, concurrency: number | ThumbnailSlots): ThumbnailQueue {
  const source = typeof concurrency === "number" ? fixedSlots(concurrency) : concurrency;
  const slots = () => source.now();
  const queue: Waiting[] = [];
  // In the order they were sent.
  const sent: Sent[] = [];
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

  // Waits (again) for a slot; an abort of its own signal drops it.
  const wait = (w: Waiting) => {
    if (w.signal?.aborted) return w.reject(w.signal.reason);
    if (w.signal) {
      w.onAbort = () => {
        const i = queue.indexOf(w);
        if (i >= 0) queue.splice(i, 1);
        w.reject(w.signal!.reason);
      };
      w.signal.addEventListener("abort", w.onAbort, { once: true });
    }
    queue.push(w);
  };

  const send = (w: Waiting) => {
    if (w.signal && w.onAbort) w.signal.removeEventListener("abort", w.onAbort);
    const s: Sent = { w, controller: new AbortController(), withdrawn: false };
    sent.push(s);
    let answer: Promise<string>;
    try {
      answer = run(w.path, s.controller.signal);
    } catch (e) {
      answer = Promise.reject(e);
    }
    answer
      .then(
        (v) => {
          // A withdrawn request whose answer had come all the same: the
          // answer is taken, and the request no longer waits.
          if (s.withdrawn) {
            const i = queue.indexOf(w);
            if (i < 0) return;
            queue.splice(i, 1);
            if (w.signal && w.onAbort) w.signal.removeEventListener("abort", w.onAbort);
          }
          w.resolve(v);
        },
        (e) => {
          if (!s.withdrawn) w.reject(e);
        },
      )
      .finally(() => {
        const i = sent.indexOf(s);
        if (i >= 0) sent.splice(i, 1);
        pump();
      });
  };

  const pump = () => {
    while (sent.length < slots().start && queue.length > 0) send(best());
  };

  // Fewer slots: the requests sent last give theirs back at once.
  const shrink = () => {
    const { keep } = slots();
    while (sent.length > keep) {
      const s = sent.pop()!;
      s.withdrawn = true;
      s.controller.abort();
      wait(s.w);
    }
  };
  source.watch(() => {
    shrink();
    pump();
  });

  return {
    request(path, signal, rank = () => 0) {
      return new Promise<string>((resolve, reject) => {
        if (signal?.aborted) return reject(signal.reason);
        wait({ path, order: arrivals++, rank, resolve, reject, signal });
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
      return sent.length;
    },
    get waiting() {
      return queue.length;
    },
  };
}

// As many requests at once as the core has workers (one per logical
// processor less one, on the same machine), and one more so that a worker
// never waits for the page's next request; at most six. Over HTTP the
// connections left free for commands bound them further (see
// `thumbnailSlots`).
export function thumbnailConcurrency(processors = typeof navigator === "undefined" ? 2 : navigator.hardwareConcurrency || 2) {
  return Math.min(6, Math.max(1, processors - 1) + 1);
}

// The slots of the page's queue: over HTTP they follow the commands in
// flight, so that thumbnails never take the connections that commands need.
export function thumbnailSlots(limitedConnections: boolean, most = thumbnailConcurrency()): number | ThumbnailSlots {
  if (!limitedConnections) return most;
  return { now: () => thumbnailConnections(most), watch: watchCommands };
}
