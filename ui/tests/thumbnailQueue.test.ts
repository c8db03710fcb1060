import { describe, expect, it } from "vitest";
import { QueryClient, QueryObserver, type QueryObserverOptions } from "@tanstack/react-query";
import "./fakeCore";
import { createThumbnailQueue, thumbnailConcurrency, thumbnailSlots } from "../grid/thumbnailQueue";
import { commandSent } from "../platform/connections";
import { reloadThumbnail, thumbnailQuery } from "../grid/thumbnailQuery";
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
  // A path's answer goes to its latest request.
  return {
    sent,
    run,
    answer: (p: string) => answers.get(p)!.ok("b64:" + p),
    reply: (p: string, v: string) => answers.get(p)!.ok(v),
    fail: (p: string, e: unknown) => answers.get(p)!.fail(e),
    pending: (p: string) => answers.get(p)!.ok,
  };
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
    core.fail("bad", 'Error creating thumbnail Unsupported image format "txt"');
    await expect(bad).rejects.toBe('Error creating thumbnail Unsupported image format "txt"');
    await settle();
    core.answer("next");
    expect(await next).toBe("b64:next");
  });

  it("over limited connections: thumbnails leave two for commands, and a command that would find none takes one back", async () => {
    const sent: string[] = [];
    const withdrawn: string[] = [];
    const answers = new Map<string, (v: string) => void>();
    const run = (path: string, signal: AbortSignal) =>
      new Promise<string>((ok, fail) => {
        sent.push(path);
        answers.set(path, ok);
        signal.addEventListener("abort", () => (withdrawn.push(path), fail(signal.reason)));
      });
    const q = createThumbnailQueue(run, thumbnailSlots(true, 6));
    const results = ["a", "b", "c", "d"].map((p) => q.request(p, undefined));
    await settle();
    // Six connections, one the event stream's, two kept free.
    expect(sent).toEqual(["a", "b", "c"]);
    const commands = [commandSent(), commandSent()];
    expect(withdrawn).toEqual([]);
    // A third command would wait: the thumbnail sent last makes room at once.
    commands.push(commandSent());
    expect(withdrawn).toEqual(["c"]);
    expect([q.running, q.waiting]).toEqual([2, 2]);
    answers.get("a")!("b64:a");
    expect(await results[0]).toBe("b64:a");
    await settle();
    // No thumbnail starts while commands keep the connections.
    expect(sent).toEqual(["a", "b", "c"]);
    commands.forEach((answered) => answered());
    await settle();
    expect(sent).toEqual(["a", "b", "c", "c", "d"]);
    for (const p of ["b", "c", "d"]) answers.get(p)!("b64:" + p);
    expect(await Promise.all(results)).toEqual(["b64:a", "b64:b", "b64:c", "b64:d"]);
    expect(thumbnailSlots(false, 6)).toBe(6);
  });

  it("a withdrawn request whose answer comes all the same is answered by it, leaves the queue and is not sent again", async () => {
    // Slots the test changes; the core here ignores withdrawals.
    let slots = { start: 2, keep: 2 };
    let changed = () => {};
    const core = slowCore();
    const q = createThumbnailQueue(core.run, { now: () => slots, watch: (f) => ((changed = f), () => {}) });
    const [a, b] = ["a", "b"].map((p) => q.request(p, undefined));
    await settle();
    expect(core.sent).toEqual(["a", "b"]);
    slots = { start: 1, keep: 1 };
    changed();
    // "b" gave its slot back and waits to be sent again.
    expect([q.running, q.waiting]).toEqual([1, 1]);
    core.answer("b");
    expect(await b).toBe("b64:b");
    expect([q.running, q.waiting]).toEqual([1, 0]);
    slots = { start: 2, keep: 2 };
    changed();
    await settle();
    expect(core.sent).toEqual(["a", "b"]);
    core.answer("a");
    expect(await a).toBe("b64:a");

    // Withdrawn and sent again before the first answer comes: that answer
    // resolves nothing, the second sending's does, and its slot is freed.
    const c = q.request("c", undefined);
    const d = q.request("d", undefined);
    await settle();
    expect(core.sent).toEqual(["a", "b", "c", "d"]);
    const firstD = core.pending("d");
    slots = { start: 1, keep: 1 };
    changed();
    core.answer("c");
    expect(await c).toBe("b64:c");
    await settle();
    expect(core.sent).toEqual(["a", "b", "c", "d", "d"]);
    let settled = false;
    void d.then(() => (settled = true));
    firstD("old:d");
    await settle();
    expect(settled).toBe(false);
    expect(q.running).toBe(1);
    core.reply("d", "new:d");
    expect(await d).toBe("new:d");
    await settle();
    expect([q.running, q.waiting]).toEqual([0, 0]);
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

  // The queue gathers for 20 ms and the tile's wait is 1000 ms: a request
  // sent within one settle (30 ms) of the reload did not wait.
  describe("Reload Thumbnail asks the core again at once", () => {
    const setup = async () => {
      const core = slowCore();
      const q = createThumbnailQueue(core.run, 2);
      const client = new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false } } });
      const o = new QueryObserver<string>(client, thumbnailQuery("/a.jpg", undefined, q) as QueryObserverOptions<string>);
      const stop = o.subscribe(() => undefined);
      await settle();
      return { core, client, o, stop };
    };

    it("for a tile that shows its thumbnail: the new answer replaces it", async () => {
      const { core, client, o, stop } = await setup();
      core.answer("/a.jpg");
      await settle();
      expect(o.getCurrentResult().data).toBe("b64:/a.jpg");
      void reloadThumbnail(client, "/a.jpg");
      await settle();
      expect(core.sent).toEqual(["/a.jpg", "/a.jpg"]);
      // The old picture stays while the new one is made.
      expect(o.getCurrentResult().data).toBe("b64:/a.jpg");
      core.reply("/a.jpg", "fresh");
      await settle();
      expect(o.getCurrentResult().data).toBe("fresh");
      stop();
    });

    it("for a failed thumbnail: asked again, and the picture takes the refusal's place", async () => {
      const { core, client, o, stop } = await setup();
      core.fail("/a.jpg", "Error creating thumbnail");
      await settle();
      expect(o.getCurrentResult().error).toBe("Error creating thumbnail");
      void reloadThumbnail(client, "/a.jpg");
      await settle();
      expect(core.sent).toEqual(["/a.jpg", "/a.jpg"]);
      core.answer("/a.jpg");
      await settle();
      expect([o.getCurrentResult().data, o.getCurrentResult().error]).toEqual(["b64:/a.jpg", null]);
      stop();
    });

    it("a refresh running for a shown thumbnail is abandoned and sent afresh; a first request still running is left to finish", async () => {
      const { core, client, o, stop } = await setup();
      // First request still running: nothing more is sent.
      void reloadThumbnail(client, "/a.jpg");
      await settle();
      expect(core.sent).toEqual(["/a.jpg"]);
      core.answer("/a.jpg");
      await settle();
      // A refresh runs; the reload abandons it and sends another.
      void o.refetch();
      await settle();
      expect(core.sent).toHaveLength(2);
      const stale = core.pending("/a.jpg");
      void reloadThumbnail(client, "/a.jpg");
      await settle();
      expect(core.sent).toHaveLength(3);
      core.reply("/a.jpg", "fresh");
      stale("stale");
      await settle();
      expect(o.getCurrentResult().data).toBe("fresh");
      stop();
    });
  });
});
