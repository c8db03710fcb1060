// Handles an event at once when more than `delay` ms have passed since the
// last handled one; otherwise keeps it waiting (replacing any event already
// waiting) until `delay` has passed.
export function throttleEvents<T>(delay: number, handle: (value: T) => void, now: () => number = Date.now) {
  let last = -Infinity;
  let waiting: { value: T } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = (value: T) => {
    last = now();
    handle(value);
  };
  const push = (value: T) => {
    const since = now() - last;
    if (since > delay && !timer) return run(value);
    waiting = { value };
    if (!timer)
      timer = setTimeout(
        () => {
          timer = null;
          const w = waiting;
          waiting = null;
          if (w) run(w.value);
        },
        Math.max(0, delay - since),
      );
  };
  push.cancel = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    waiting = null;
  };
  return push;
}
