import { describe, expect, it } from "vitest";
import { QueryClient, QueryObserver, type QueryObserverOptions } from "@tanstack/react-query";
import "./fakeCore";
import { createThumbnailQueue, thumbnailConcurrency } from "../grid/thumbnailQueue";
import { thumbnailQuery } from "../grid/thumbnailQuery";
import { keys } from "../state/client";
// Past the queue's gathering of requests that arrive together.
const settle = () => new Promise((r) => setTimeout(r, 30));

// A core whose answers the test gives, one by one.
function slowCore() {
  const sent: string[] = [];
  const answers = new Map<string, { ok(v: string): void; fail(e: unknown): void }>();
  const run = (path: string) =>
    new Promise<string>((ok, fail) => {
      sent.push(path);
      answers.set(path, { ok, fail });
    });
  return { sent, run, answer: (p: string) => answers.get(p)!.ok("b64:" + p), fail: (p: string, e: unknown) => answers.get(p)!.fail(e) };
}

describe("thumbnail queue", () => {
  it("sends at most its number of requests at once, the next as each answer comes", async () => {
    const core = slowCore();
    const q = createThumbnailQueue(core.run, 2);
    const results = ["a", "b", "c", "d"].map((p) => q.request(p, undefined));
    await settle();
    expect(core.sent).toEqual(["a", "b"]);
    expect([q.running, q.waiting]).toEqual([2, 2]);
    core.answer("b");
    expect(await results[1]).toBe("b64:b");
    await settle();
    expect(core.sent).toEqual(["a", "b", "c"]);
    core.answer("a");
    core.answer("c");
    await settle();
    core.answer("d");
    expect(await Promise.all(results)).toEqual(["b64:a", "b64:b", "b64:c", "b64:d"]);
    expect([q.running, q.waiting]).toEqual([0, 0]);
  });

  it("sends the best placed waiting request, by its rank when a slot frees, arrivals breaking ties", async () => {
    const core = slowCore();
    const q = createThumbnailQueue(core.run, 1);
    const rank: Record<string, number> = { far: 1_000_005, low: 7, top: 0, tie: 7 };
    // Asked in timer order, not in the order they should go.
    for (const p of ["far", "low", "top", "tie"]) void q.request(p, undefined, () => rank[p]);
    await settle();
    expect(core.sent).toEqual(["top"]);
    // The grid scrolled: "far" is in view now.
    rank.far = 0;
    core.answer("top");
    await settle();
    core.answer("far");
    await settle();
    core.answer("low");
    await settle();
    expect(core.sent).toEqual(["top", "far", "low", "tie"]);
  });

  it("drops a request whose tile went away before it was sent; one sent runs to its end and keeps its slot", async () => {
    const core = slowCore();
    const q = createThumbnailQueue(core.run, 1);
    const sentOne = new AbortController();
    const gone = new AbortController();
    const first = q.request("sent", sentOne.signal);
    const dropped = q.request("gone", gone.signal);
    const later = q.request("later", undefined);
    await settle();
    gone.abort(new Error("scrolled away"));
    await expect(dropped).rejects.toThrow("scrolled away");
    sentOne.abort();
    await settle();
    expect(core.sent).toEqual(["sent"]);
    expect(q.running).toBe(1);
    core.answer("sent");
    expect(await first).toBe("b64:sent");
    await settle();
    expect(core.sent).toEqual(["sent", "later"]);
    // Already aborted when asked: nothing waits, nothing is sent.
    const before = new AbortController();
    before.abort(new Error("never shown"));
    await expect(q.request("x", before.signal)).rejects.toThrow("never shown");
    core.answer("later");
    await later;
    expect(core.sent).toEqual(["sent", "later"]);
  });

  it("a refusal of the core reaches its caller and frees the slot", async () => {
    const core = slowCore();
    const q = createThumbnailQueue(core.run, 1);
    const bad = q.request("bad", undefined);
    const next = q.request("next", undefined);
    await settle();
    core.fail("bad", "Error creating thumbnail Unsupported image format \"txt\"");
    await expect(bad).rejects.toBe("Error creating thumbnail Unsupported image format \"txt\"");
    await settle();
    core.answer("next");
    expect(await next).toBe("b64:next");
  });

  it.each([
    [1, 2],
    [2, 2],
    [4, 4],
    [8, 6],
    [32, 6],
  ])("with %i logical processors, %i requests at once", (processors, n) => {
    expect(thumbnailConcurrency(processors)).toBe(n);
  });
});

describe("thumbnail query through the queue", () => {
  it("a tile that goes while its request waits sends nothing and leaves the entry as it was; one that stays gets its thumbnail", async () => {
    const core = slowCore();
    const q = createThumbnailQueue(core.run, 1);
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } });
    const watch = (path: string) => {
      const o = new QueryObserver<string>(client, thumbnailQuery(path, undefined, q) as QueryObserverOptions<string>);
      return o.subscribe(() => undefined);
    };
    const stopA = watch("/a.jpg");
    const stopB = watch("/b.jpg");
    await settle();
    expect(core.sent).toEqual(["/a.jpg"]);
    stopB();
    await settle();
    const b = client.getQueryState(keys.thumbnail("/b.jpg"));
    expect([b?.status, b?.fetchStatus, b?.data]).toEqual(["pending", "idle", undefined]);
    core.answer("/a.jpg");
    await settle();
    await settle();
    expect(core.sent).toEqual(["/a.jpg"]);
    expect(client.getQueryData(keys.thumbnail("/a.jpg"))).toBe("b64:/a.jpg");
    stopA();
    client.clear();
  });
});
