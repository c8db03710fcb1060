import { describe, expect, it } from "vitest";
import { CallFailure } from "../platform/failures";
import { createAttributeWrites, IDS_PER_REQUEST, type AttributeValue, type KeptChange } from "../state/attributeWrites";
import { unsavedStore } from "../state/unsaved";
import type { StallWatch } from "../state/stallWatch";
import type { Image } from "../state/types";
import { memoryStorage } from "./memoryStorage";
import { settle } from "./fakeCore";

const BUDGET = 64 * 1024;
const image = (id: number) => ({ id, original_file_name: `img${id}.jpg`, rating: 0, flag: "unpicked", color_label: "none" }) as Image;
const many = (n: number) => Array.from({ length: n }, (_, i) => image(i + 1));
const quiet: StallWatch = { report: () => undefined };

// A core behind the browser: each write waits until the test answers it; the
// requests that outlive the page are refused past the browser's 64 KiB, as
// Chromium does; the catalog holds what was written last.
function browserCore() {
  const sent: { ids: number[]; attribute: string; value: string; keepalive: boolean; bytes: number; answer(outcome: "ok" | unknown): void }[] = [];
  const catalog = new Map<string, string>();
  let inFlight = 0;
  const refusedForBudget: number[][] = [];
  const write = (ids: number[], attribute: string, value: AttributeValue, options?: { keepalive?: boolean }) => {
    const bytes = new TextEncoder().encode(JSON.stringify({ imageIds: ids, attribute, value: String(value) })).length;
    const keepalive = !!options?.keepalive;
    if (keepalive && inFlight + bytes > BUDGET) {
      refusedForBudget.push(ids);
      return Promise.reject(new CallFailure("budget", "no room"));
    }
    if (keepalive) inFlight += bytes;
    return new Promise<unknown>((resolve, reject) =>
      sent.push({
        ids,
        attribute,
        value: String(value),
        keepalive,
        bytes,
        answer: (outcome) => {
          if (keepalive) inFlight -= bytes;
          if (outcome !== "ok") return reject(outcome);
          for (const id of ids) catalog.set(`${id}:${attribute}`, String(value));
          resolve(null);
        },
      }),
    );
  };
  return { sent, catalog, write, refusedForBudget, room: () => BUDGET - inFlight };
}

function page(core: ReturnType<typeof browserCore>, storage: Storage, session: Storage, extra: { watch?: StallWatch; retryMs?: () => number } = {}) {
  const refused: { attribute: string; error: unknown }[] = [];
  const writes = createAttributeWrites({
    write: core.write,
    show: () => undefined,
    refused: (attribute, _images, error) => refused.push({ attribute, error }),
    room: core.room,
    store: unsavedStore<KeptChange>("marks", storage, session),
    watch: extra.watch ?? quiet,
    retryMs: extra.retryMs,
  });
  return { writes, refused };
}

const answerAll = async (core: ReturnType<typeof browserCore>) => {
  for (let round = 0; round < 50; round++) {
    await settle();
    const open = core.sent.filter((s) => !(s as { done?: boolean }).done);
    if (open.length === 0) return;
    for (const s of open) {
      (s as { done?: boolean }).done = true;
      s.answer("ok");
    }
  }
};

describe("changes handed over when the page goes away", () => {
  it("a select-all past the browser's room: newest first within 64 KiB, the rest kept and sent once at the next start, nothing lost", async () => {
    const core = browserCore();
    const storage = memoryStorage();
    const session = memoryStorage();
    const photos = many(12000);
    const first = page(core, storage, session);
    // The rating goes and is held (Korvel stopped); the flag and the colour
    // label wait behind it.
    void first.writes.change(photos, "rating", 3);
    void first.writes.change(photos, "flag", "picked");
    void first.writes.change(photos, "color_label", "red");
    await settle();
    expect(core.sent.map((s) => s.attribute)).toEqual(["rating"]);
    first.writes.handOver();
    const handed = core.sent.slice(1);
    const order = handed.map((s) => s.attribute);
    expect(handed.every((s) => s.keepalive)).toBe(true);
    expect(core.refusedForBudget).toEqual([]);
    expect(handed.reduce((n, s) => n + s.bytes, 0)).toBeLessThanOrEqual(BUDGET);
    expect(Math.max(...handed.map((s) => s.ids.length))).toBeLessThanOrEqual(IDS_PER_REQUEST);
    // Newest first: the colour labels before any flag; no room is left for
    // the rating on its way.
    expect(handed[0].attribute).toBe("color_label");
    expect(order.indexOf("rating")).toBe(-1);
    expect(order.indexOf("flag")).toBeGreaterThan(order.lastIndexOf("color_label"));
    // The page is gone: the write on its way and those handed over land.
    await answerAll(core);

    // The next start of the page in the same tab sends what was kept, before
    // anything else; each image's flag and label once in all.
    const before = core.sent.length;
    const second = page(core, storage, session);
    await answerAll(core);
    const replayed = core.sent.slice(before);
    expect(replayed.every((s) => !s.keepalive)).toBe(true);
    for (const attribute of ["flag", "color_label"]) {
      const ids = core.sent.filter((s) => s.attribute === attribute).flatMap((s) => s.ids);
      expect(ids.length).toBe(12000);
      expect(new Set(ids).size).toBe(12000);
    }
    for (const [attribute, value] of [
      ["rating", "3"],
      ["flag", "picked"],
      ["color_label", "red"],
    ])
      expect(photos.filter((p) => core.catalog.get(`${p.id}:${attribute}`) !== value)).toEqual([]);
    await second.writes.answered();
    // Taken from the storage: a third start sends nothing.
    const after = core.sent.length;
    page(core, storage, session);
    await settle();
    expect(core.sent.length).toBe(after);
    expect(storage.length).toBe(0);
  });

  it("splits a large change into requests of at most 2,000 ids", async () => {
    const core = browserCore();
    const { writes } = page(core, memoryStorage(), memoryStorage());
    void writes.change([image(999999)], "rating", 1);
    void writes.change(many(5000), "flag", "rejected");
    await settle();
    writes.handOver();
    expect(core.sent.filter((s) => s.attribute === "flag").map((s) => s.ids.length)).toEqual([2000, 2000, 1000]);
  });

  it("a newer value of an image whose write is on its way follows it at the next start, never beside it", async () => {
    const core = browserCore();
    const storage = memoryStorage();
    const session = memoryStorage();
    const first = page(core, storage, session);
    void first.writes.change([image(1)], "flag", "picked");
    void first.writes.change([image(1)], "flag", "rejected");
    void first.writes.change([image(2)], "flag", "rejected");
    await settle();
    first.writes.handOver();
    expect(core.sent.map((s) => [s.ids, s.value])).toEqual([
      [[1], "picked"],
      [[2], "rejected"],
    ]);
    await answerAll(core);
    page(core, storage, session);
    await answerAll(core);
    expect(core.sent.slice(2).map((s) => [s.ids, s.value])).toEqual([[[1], "rejected"]]);
    expect(core.catalog.get("1:flag")).toBe("rejected");
  });

  it("a Korvel that does not answer gets the change again, neither taken back nor told; a refused token waits for the next start", async () => {
    const core = browserCore();
    const storage = memoryStorage();
    const session = memoryStorage();
    const first = page(core, storage, session, { retryMs: () => 0 });
    const done = first.writes.change([image(1)], "flag", "picked");
    await settle();
    core.sent[0].answer(new CallFailure("unreachable", "Korvel is not answering"));
    await settle();
    await settle();
    expect(core.sent.length).toBe(2);
    core.sent[1].answer(new CallFailure("token", "Korvel was started again"));
    void first.writes.change([image(2)], "flag", "rejected");
    await settle();
    await settle();
    // Nothing more goes with the token refused, and nothing is told as lost.
    expect(core.sent.length).toBe(2);
    expect(first.refused).toEqual([]);
    // Leaving: with that token nothing is handed over; all is kept.
    first.writes.handOver();
    expect(core.sent.length).toBe(2);
    // The new address: the page starts again and sends both, in order.
    page(core, storage, session);
    await answerAll(core);
    expect(core.sent.slice(2).map((s) => [s.ids, s.value])).toEqual([
      [[1], "picked"],
      [[2], "rejected"],
    ]);
    void done;
  });

  it("what a page left in another tab is taken once; a list of a tab still open stays with it", async () => {
    const core = browserCore();
    const storage = memoryStorage();
    const closedTab = page(core, storage, memoryStorage());
    const openTab = page(core, storage, memoryStorage());
    void closedTab.writes.change([image(1)], "flag", "picked");
    void closedTab.writes.change([image(1)], "flag", "rejected");
    void openTab.writes.change([image(2)], "flag", "picked");
    await settle();
    // Nothing answered; only the first tab goes, leaving image 1's newer
    // flag for the next start.
    closedTab.writes.handOver();
    const before = core.sent.length;
    page(core, storage, memoryStorage());
    page(core, storage, memoryStorage());
    await settle();
    expect(core.sent.slice(before).map((s) => [s.ids, s.value])).toEqual([[[1], "rejected"]]);
  });

  it("a change the core refuses is told, and not kept", async () => {
    const core = browserCore();
    const storage = memoryStorage();
    const session = memoryStorage();
    const first = page(core, storage, session);
    void first.writes.change([image(1)], "rating", 4);
    await settle();
    core.sent[0].answer("database is locked");
    await settle();
    expect(first.refused).toEqual([{ attribute: "rating", error: "database is locked" }]);
    expect(storage.length).toBe(0);
  });
});
