import { describe, expect, it } from "vitest";
import { settle } from "./fakeCore";
import { createWriteQueue } from "../metadata/writeQueue";

// A core that answers each write when the test says so, in any order.
function slowCore() {
  const inFlight: { imageId: number; text: string; answer(ok: boolean): void }[] = [];
  const stored = new Map<number, string>();
  const write = (imageId: number, fields: [string, string][]) =>
    new Promise<null>((resolve, reject) => {
      const text = fields[0][1];
      inFlight.push({
        imageId,
        text,
        answer: (ok) => {
          if (ok) {
            stored.set(imageId, text);
            resolve(null);
          } else reject("Error updating column value");
        },
      });
    });
  return { inFlight, stored, write };
}

describe("metadata writes of one image", () => {
  it("go one after another, so the last text typed is the one stored", async () => {
    const core = slowCore();
    const settled: number[] = [];
    const enqueue = createWriteQueue(core.write, (id) => settled.push(id));
    const done = ["a", "ab", "abc"].map((t) => enqueue(7, [["title", t]]));
    await settle();
    // Only the first is on its way; the others wait for it.
    expect(core.inFlight.map((w) => w.text)).toEqual(["a"]);
    core.inFlight[0].answer(true);
    await settle();
    expect(core.inFlight.map((w) => w.text)).toEqual(["a", "ab"]);
    core.inFlight[1].answer(false); // a failure does not stop the later write
    await settle();
    core.inFlight[2].answer(true);
    await Promise.allSettled(done);
    await settle();
    expect(core.inFlight.map((w) => w.text)).toEqual(["a", "ab", "abc"]);
    expect(core.stored.get(7)).toBe("abc");
    // The records are fetched again once, after the last write.
    expect(settled).toEqual([7]);
    await expect(done[1]).rejects.toBe("Error updating column value");
  });

  it("of different images do not wait for each other", async () => {
    const core = slowCore();
    const enqueue = createWriteQueue(core.write, () => undefined);
    void enqueue(1, [["title", "one"]]);
    void enqueue(2, [["title", "two"]]);
    await settle();
    expect(core.inFlight.map((w) => w.imageId)).toEqual([1, 2]);
  });

  it("a last write that fails fetches nothing", async () => {
    const core = slowCore();
    const settled: number[] = [];
    const enqueue = createWriteQueue(core.write, (id) => settled.push(id));
    const w = enqueue(3, [["title", "x"]]);
    await settle();
    core.inFlight[0].answer(false);
    await expect(w).rejects.toBeTruthy();
    await settle();
    expect(settled).toEqual([]);
  });
});
