import { describe, expect, it } from "vitest";
import { PICTURE_READS, pictureTurn, picturesNow } from "../platform/connections";

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("pictures over limited connections", () => {
  it("go a few at a time, leaving two connections for commands; the newest view read first, read-aheads last; a withdrawn wait never goes", async () => {
    expect(PICTURE_READS).toBe(3);
    const started: string[] = [];
    const turns = new Map<string, () => void>();
    const ask = (name: string, high: boolean, signal?: AbortSignal) =>
      pictureTurn(high, signal).then(
        (back) => {
          started.push(name);
          turns.set(name, back);
        },
        (e) => started.push(`${name} withdrawn: ${String(e)}`),
      );
    const passed = new AbortController();
    for (const [name, high] of [
      ["a", true],
      ["b", true],
      ["c", true],
      ["ahead", false],
      ["d", true],
      ["e", true],
      ["f", true],
    ] as const)
      void ask(name, high, name === "e" ? passed.signal : undefined);
    await settle();
    expect(started).toEqual(["a", "b", "c"]);
    expect(picturesNow()).toEqual({ inFlight: 3, waiting: 4 });
    passed.abort("passed");
    turns.get("a")!();
    turns.get("a")!();
    await settle();
    expect(started.slice(3)).toEqual(["e withdrawn: passed", "f"]);
    turns.get("b")!();
    await settle();
    turns.get("c")!();
    await settle();
    expect(started.slice(5)).toEqual(["d", "ahead"]);
    for (const n of ["f", "d", "ahead"]) turns.get(n)!();
    expect(picturesNow()).toEqual({ inFlight: 0, waiting: 0 });
  });
});
