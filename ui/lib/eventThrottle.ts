// The throttle of the progress listeners: an event is handled at once when
// more than `delayMs` has passed since the last handled one; otherwise it
// replaces the one already waiting, and the waiting one is handled when
// `delayMs` has passed since the last handled one. Replaced events are
// never handled (a caller that must not miss what they carry keeps it
// itself); an event pushed with `now` is handled at once.
export interface Throttle<T> {
  // `now` hands the value over at once, in place of any waiting one.
  push(value: T, now?: boolean): void;
  // Drops the waiting event; nothing is handled afterwards.
  stop(): void;
}

export function eventThrottle<T>(delayMs: number, handle: (value: T) => void, clock: { now(): number } = Date): Throttle<T> {
  let last = -Infinity;
  let waiting: { value: T } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  const run = (value: T) => {
    last = clock.now();
    handle(value);
  };
  return {
    push(value, now = false) {
      if (stopped) return;
      const since = clock.now() - last;
      if (now || (since > delayMs && !timer)) {
        if (timer) clearTimeout(timer);
        timer = null;
        waiting = null;
        run(value);
        return;
      }
      waiting = { value };
      if (timer) return;
      timer = setTimeout(
        () => {
          timer = null;
          const w = waiting;
          waiting = null;
          if (w && !stopped) run(w.value);
        },
        Math.max(0, delayMs - since),
      );
    },
    stop() {
      stopped = true;
      waiting = null;
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}
