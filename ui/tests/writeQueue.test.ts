import { describe, expect, it } from "vitest";
import { settle } from "./fakeCore";
import { createWriteQueue, type KeptFields } from "../metadata/writeQueue";
import { CallFailure } from "../platform/failures";
import { unsavedStore } from "../state/unsaved";
import { memoryStorage } from "./memoryStorage";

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

describe("metadata writes when the page goes away", () => {
  const quiet = { report: () => undefined };
  // Records every write, with whether it outlives the page; answers each
  // when the test says so.
  function recordingCore() {
    const sent: { imageId: number; fields: [string, string][]; keepalive: boolean; answer(): void }[] = [];
    const stored = new Map<string, string>();
    const write = (imageId: number, fields: [string, string][], options?: { keepalive?: boolean }) =>
      new Promise<null>((resolve) =>
        sent.push({
          imageId,
          fields,
          keepalive: !!options?.keepalive,
          answer: () => {
            for (const [f, v] of fields) stored.set(`${imageId}:${f}`, v);
            resolve(null);
          },
        }),
      );
    return { sent, stored, write };
  }

  it("a title typed at speed then a reload: the newest text reaches the catalog whole, each text sent once and in order", async () => {
    const core = recordingCore();
    const storage = memoryStorage();
    const session = memoryStorage();
    const store = () => unsavedStore<KeptFields>("fields", storage, session);
    const first = createWriteQueue(core.write, () => undefined, { store: store(), watch: quiet });
    const title = "A heron at dawn over the reed beds";
    for (let i = 1; i <= title.length; i++) void first(7, [["title", title.slice(0, i)]]);
    void first(8, [["caption", "two"]]);
    void first(8, [["creator", "Ann"]]);
    await settle();
    expect(core.sent.map((s) => s.fields[0][1])).toEqual(["A", "two"]);
    first.handOver();
    // The newest title is not sent beside the older one on its way; image
    // 8's caption (no newer text) and creator go at once, in one request.
    expect(core.sent.slice(2)).toMatchObject([
      {
        imageId: 8,
        keepalive: true,
        fields: [
          ["caption", "two"],
          ["creator", "Ann"],
        ],
      },
    ]);
    // The title's first letter is lost with the page.
    core.sent[1].answer();
    core.sent[2].answer();
    await settle();
    const settled: number[] = [];
    createWriteQueue(core.write, (id) => settled.push(id), { store: store(), watch: quiet });
    await settle();
    expect(core.sent.slice(3)).toMatchObject([{ imageId: 7, keepalive: false, fields: [["title", title]] }]);
    core.sent[3].answer();
    await settle();
    expect(core.stored.get("7:title")).toBe(title);
    // The records are read again, so the field shows the stored text.
    expect(settled).toEqual([7]);
    expect(storage.length).toBe(0);
  });

  it("a write Korvel did not answer goes again; a refused token keeps every text for the next start", async () => {
    let calls = 0;
    const write = () => Promise.reject(new CallFailure(calls++ === 0 ? "unreachable" : "token", "gone"));
    const storage = memoryStorage();
    const session = memoryStorage();
    const enqueue = createWriteQueue(write, () => undefined, { store: unsavedStore("fields", storage, session), watch: quiet, retryMs: () => 0 });
    void enqueue(3, [["title", "kept"]]);
    for (let i = 0; i < 5; i++) await settle();
    expect(calls).toBe(2);
    enqueue.handOver();
    const core = recordingCore();
    createWriteQueue(core.write, () => undefined, { store: unsavedStore("fields", storage, session), watch: quiet });
    expect(core.sent).toMatchObject([{ imageId: 3, fields: [["title", "kept"]] }]);
  });
});
