import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { eventThrottle } from "../lib/eventThrottle";

// Each script is a list of steps: a number pushes it, "!n" pushes n with
// `now`, "+ms" lets time pass, "stop" stops the throttle, and "=a,b" checks
// the values handled so far ("=" alone: none).
describe("the progress listeners' event throttle", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test.each([
    [
      "jobs (1000 ms): the first at once, the last of a burst when the delay has passed since the first, at once again long after",
      1000,
      [1, "=1", "+100", 2, 3, "=1", "+899", "=1", "+1", "=1,3", "+5000", 4, "=1,3,4"],
    ],
    ["ingest (3000 ms): the same with its own delay", 3000, [1, "=1", "+1000", 2, 3, "+1999", "=1", "+1", "=1,3", "+5000", 4, "=1,3,4"]],
    ["exactly the delay after the last handled one is not yet more than it", 1000, [1, "+1000", 2, "=1", "+0", "=1,2"]],
    ["a burst right after a handled one waits from that one, not from the burst", 1000, [1, "+999", 2, "+1", "=1,2", 3, "=1,2", "+1000", "=1,2,3"]],
    ["an event pushed now goes at once, in place of the one waiting, which is never handled", 3000, [1, 2, "!3", "=1,3", "+10000", "=1,3"]],
    ["an event pushed now with nothing waiting goes at once, and the delay counts from it", 3000, [1, "!2", 3, "+2999", "=1,2", "+1", "=1,2,3"]],
    ["stopped: the one waiting and every later push are dropped", 1000, [1, 2, "stop", "+5000", 3, "!4", "+5000", "=1"]],
  ])("%s", (_name, delay, script) => {
    const handled: number[] = [];
    const throttle = eventThrottle<number>(delay, (v) => handled.push(v));
    for (const step of script) {
      if (typeof step === "number") throttle.push(step);
      else if (step.startsWith("!")) throttle.push(Number(step.slice(1)), true);
      else if (step.startsWith("+")) vi.advanceTimersByTime(Number(step.slice(1)));
      else if (step === "stop") throttle.stop();
      else expect(handled, `at step ${step}`).toEqual(step === "=" ? [] : step.slice(1).split(",").map(Number));
    }
  });
});
