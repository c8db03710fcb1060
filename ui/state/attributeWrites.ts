// Ratings, flags and colour labels as the photographer sets them: the tiles
// show a change at once, the catalog gets the changes one after another in
// the order they were made, and a change the catalog refused is taken back
// from the tiles (unless a later change of the same images came since) and
// told. A write that Korvel did not answer is sent again until it does; one
// refused for the page's token waits for the new address. Every change not
// yet answered is also kept in the page's storage, so that a reload, a
// closed tab or a Korvel started again loses none: the next start of the
// page sends them first.
import { failureKind } from "../platform/failures";
import { atPageEnd, leavingForNewAddress } from "../platform/pageEnd";
import { stallWatch, type StallWatch } from "./stallWatch";
import type { Image } from "./types";
import { unsavedStore, type UnsavedStore } from "./unsaved";

export type AttributeValue = string | number;

interface Pending {
  // The latest change of this image's attribute not yet answered.
  seq: number;
  value: AttributeValue;
  // What the catalog holds, as far as the page knows (not known for a
  // change that an earlier page left, until a list from the catalog comes).
  held: AttributeValue | undefined;
}

export interface WriteOptions {
  // The request outlives the page.
  keepalive?: boolean;
}

// A change kept in the page's storage.
export interface KeptChange {
  attribute: string;
  value: AttributeValue;
  ids: number[];
}

export interface AttributeWriteDeps {
  write(ids: number[], attribute: string, value: AttributeValue, options?: WriteOptions): Promise<unknown>;
  // Sets the attribute of the listed images in the displayed list.
  show(attribute: string, values: Map<number, AttributeValue>): void;
  // A change was refused; `images` are those it was made on.
  refused(attribute: string, images: Image[], error: unknown): void;
  // The bytes that requests outliving the page may still carry.
  room?: () => number;
  store?: UnsavedStore<KeptChange>;
  watch?: StallWatch;
  // The wait before a write that got no answer is sent again.
  retryMs?: (attempt: number) => number;
}

export interface AttributeWrites {
  // Shows the change on the images at once and queues its write; resolves
  // once the write has been answered (never rejects).
  change(images: Image[], attribute: string, value: AttributeValue): Promise<void>;
  // A list that comes from the catalog while changes are on their way shows
  // them too.
  overlay(images: Image[]): Image[];
  // The page is going away. The newest value of every image and attribute
  // not yet answered is sent at once, newest change first, in requests that
  // outlive the page, as far as the browser's room for them goes; each
  // image and attribute is in one request only. A value newer than the one
  // on its way for the same image is not sent beside it (the two could land
  // in either order): it, and what does not fit, stay in the page's storage
  // for its next start.
  handOver(): void;
  // Resolves once every change made so far has been answered.
  answered(): Promise<void>;
}

const keyOf = (id: number, attribute: string) => `${id}\n${attribute}`;
const splitKey = (key: string) => {
  const at = key.indexOf("\n");
  return { id: Number(key.slice(0, at)), attribute: key.slice(at + 1) };
};

// The ids of one request that outlives the page, at most.
export const IDS_PER_REQUEST = 2000;

const encoder = new TextEncoder();
// The body of the write's request, as the core command client sends it.
const bodyBytes = (ids: number[], attribute: string, value: AttributeValue) =>
  encoder.encode(JSON.stringify({ imageIds: ids, attribute, value: String(value) })).length;

const defaultRetry = (attempt: number) => Math.min(1000 * attempt, 5000);

interface Queued {
  ids: number[];
  attribute: string;
  value: AttributeValue;
  sending: boolean;
  finish(ok: boolean, error?: unknown): void;
  // Resolves the change's promise alone (handed over at the page's end).
  release(): void;
}

export function createAttributeWrites(deps: AttributeWriteDeps): AttributeWrites {
  const store = deps.store ?? unsavedStore<KeptChange>("marks");
  const watch = deps.watch ?? stallWatch;
  const retryMs = deps.retryMs ?? defaultRetry;
  const pending = new Map<string, Pending>();
  let seq = 0;
  // The writes not yet answered, the one on its way first. One that finds
  // none before it is sent at once, before the tiles are drawn anew.
  const queue: Queued[] = [];
  // Requests made when the page went away, not yet answered.
  const handedOver = new Set<Promise<unknown>>();
  const idle: (() => void)[] = [];
  // Sent again after a wait: Korvel did not answer.
  let retry: ReturnType<typeof setTimeout> | null = null;
  let attempts = 0;
  // Korvel refused the page's token: nothing goes until the new address.
  let stalled = false;

  const checkIdle = () => {
    if (queue.length === 0 && handedOver.size === 0) for (const resolve of idle.splice(0)) resolve();
  };
  const report = (answered: boolean) => watch.report("marks", queue.length, answered, stalled);

  // The changes waiting, grouped by attribute and value, oldest first.
  const groups = () => {
    const byValue = new Map<string, KeptChange & { seq: number }>();
    for (const [key, p] of pending) {
      const { id, attribute } = splitKey(key);
      const g = `${attribute}\n${typeof p.value}\n${p.value}`;
      let group = byValue.get(g);
      if (!group) byValue.set(g, (group = { attribute, value: p.value, ids: [], seq: p.seq }));
      group.ids.push(id);
      group.seq = Math.max(group.seq, p.seq);
    }
    return [...byValue.values()].sort((a, b) => a.seq - b.seq);
  };
  const plain = (list: (KeptChange & { seq?: number })[]): KeptChange[] => list.map(({ attribute, value, ids }) => ({ attribute, value, ids }));
  // Written once per turn of the page's loop, however many changes it made.
  let keepSoon = false;
  // Once the page has handed over, the storage holds what it left, and only
  // the answer of the write that was on its way changes it.
  let left: { kept: (KeptChange & { seq: number })[]; leave(): void } | null = null;
  const keepStored = () => {
    if (keepSoon || left) return;
    keepSoon = true;
    queueMicrotask(() => {
      keepSoon = false;
      if (!left) store.keep(plain(groups()));
    });
  };

  const send = (ids: number[], attribute: string, value: AttributeValue, options?: WriteOptions) => {
    try {
      return Promise.resolve(deps.write(ids, attribute, value, options));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const answered = (w: Queued, ok: boolean, error?: unknown) => {
    if (queue[0] === w) queue.shift();
    if (left && ok) {
      // Landed after all: what it wrote need not go again.
      const landed = new Set(w.ids);
      for (const k of left.kept) if (k.attribute === w.attribute && k.value === w.value) k.ids = k.ids.filter((id) => !landed.has(id));
      left.kept = left.kept.filter((k) => k.ids.length > 0);
      left.leave();
    }
    w.finish(ok, error);
    keepStored();
    report(ok);
    next();
  };
  const next = () => {
    const w = queue[0];
    if (!w) return checkIdle();
    if (w.sending || stalled || retry) return;
    w.sending = true;
    void send(w.ids, w.attribute, w.value).then(
      () => {
        w.sending = false;
        attempts = 0;
        answered(w, true);
      },
      (e: unknown) => {
        w.sending = false;
        const kind = failureKind(e);
        if (kind === "token") {
          stalled = true;
          report(false);
        } else if (kind === "unreachable" || kind === "budget") {
          retry = setTimeout(() => {
            retry = null;
            next();
          }, retryMs(++attempts));
          report(false);
        } else answered(w, false, e);
      },
    );
  };

  const enqueue = (images: Image[], attribute: string, value: AttributeValue, known: boolean) => {
    const mine = ++seq;
    const ids = images.map((i) => i.id);
    for (const img of images) {
      const key = keyOf(img.id, attribute);
      const before = pending.get(key);
      pending.set(key, { seq: mine, value, held: before ? before.held : known ? (img[attribute as keyof Image] as AttributeValue) : undefined });
    }
    const settle = (ok: boolean) => {
      const putBack = new Map<number, AttributeValue>();
      for (const id of ids) {
        const key = keyOf(id, attribute);
        const p = pending.get(key);
        if (!p) continue;
        if (ok) p.held = value;
        if (p.seq !== mine) continue;
        pending.delete(key);
        if (!ok && p.held !== undefined) putBack.set(id, p.held);
      }
      if (putBack.size > 0) deps.show(attribute, putBack);
    };
    const written = new Promise<void>((resolve) => {
      queue.push({
        ids,
        attribute,
        value,
        sending: false,
        finish: (ok, error) => {
          try {
            settle(ok);
            if (!ok) deps.refused(attribute, images, error);
          } catch (e) {
            console.error(e);
          }
          resolve();
        },
        release: resolve,
      });
    });
    keepStored();
    if (queue.length === 1) next();
    report(false);
    return written;
  };

  const writes: AttributeWrites = {
    change(images, attribute, value) {
      const written = enqueue(images, attribute, value, true);
      deps.show(attribute, new Map(images.map((i) => [i.id, value])));
      return written;
    },
    overlay(images) {
      if (pending.size === 0) return images;
      const attributes = new Set([...pending.keys()].map((k) => splitKey(k).attribute));
      return images.map((img) => {
        let out = img;
        for (const a of attributes) {
          const p = pending.get(keyOf(img.id, a));
          if (!p) continue;
          // What the catalog holds, for a change an earlier page left.
          if (p.held === undefined) p.held = img[a as keyof Image] as AttributeValue;
          if (out[a as keyof Image] !== p.value) out = { ...out, [a]: p.value };
        }
        return out;
      });
    },
    handOver() {
      if (retry) clearTimeout(retry);
      retry = null;
      const kept: (KeptChange & { seq: number })[] = [];
      const leave = () => left && store.leave(plain([...left.kept].sort((a, b) => a.seq - b.seq)));
      left = { kept, leave };
      // With a token no longer taken, or on the way to the new address,
      // everything waits for the next start of the page.
      if (pending.size === 0 || stalled || leavingForNewAddress()) {
        kept.push(...groups());
        return leave();
      }
      const head = queue[0]?.sending ? queue[0] : null;
      const onWay = new Set(head ? head.ids.map((id) => keyOf(id, head.attribute)) : []);
      const room = deps.room ?? (() => Infinity);
      const requests: Promise<unknown>[] = [];
      for (const g of groups().reverse()) {
        // A newer value than the one on its way never goes beside it. The
        // one on its way goes again (the page's end withdraws its request,
        // and Korvel may not have read it yet): the same value twice cannot
        // put an older one after a newer.
        const beside = (id: number) => onWay.has(keyOf(id, g.attribute)) && g.value !== head!.value;
        const stay = g.ids.filter(beside);
        const go = g.ids.filter((id) => !beside(id));
        let at = 0;
        while (at < go.length) {
          // As many as fit what room is left, up to a request's share.
          let lo = 0;
          let hi = Math.min(IDS_PER_REQUEST, go.length - at);
          const free = room();
          while (lo < hi) {
            const mid = Math.ceil((lo + hi) / 2);
            if (bodyBytes(go.slice(at, at + mid), g.attribute, g.value) <= free) lo = mid;
            else hi = mid - 1;
          }
          if (lo === 0) break;
          const part = go.slice(at, at + lo);
          at += lo;
          const done = send(part, g.attribute, g.value, { keepalive: true }).then(
            () => {
              // A page that stays (back from the browser's cache) no longer
              // waits for these.
              for (const id of part) {
                const p = pending.get(keyOf(id, g.attribute));
                if (p && p.value === g.value) pending.delete(keyOf(id, g.attribute));
              }
            },
            (error: unknown) => {
              // The browser had no room after all: kept for the next start.
              if (failureKind(error) === "budget" && left) {
                left.kept.push({ attribute: g.attribute, value: g.value, ids: part, seq: g.seq });
                left.leave();
              }
            },
          );
          requests.push(done);
        }
        const rest = [...stay, ...go.slice(at)];
        if (rest.length > 0) kept.push({ attribute: g.attribute, value: g.value, ids: rest, seq: g.seq });
      }
      leave();
      // The changes that were waiting are answered by those requests (or
      // wait in the page's storage).
      const waiting = queue.splice(head ? 1 : 0);
      const all = Promise.all(requests).then(() => waiting.forEach((w) => w.release()));
      handedOver.add(all);
      void all.finally(() => {
        handedOver.delete(all);
        checkIdle();
      });
    },
    answered() {
      if (queue.length === 0 && handedOver.size === 0) return Promise.resolve();
      return new Promise<void>((resolve) => idle.push(resolve));
    },
  };

  // What earlier pages left goes before anything this page changes.
  for (const k of store.claim())
    if (Array.isArray(k.ids) && k.ids.length > 0)
      void enqueue(
        k.ids.map((id) => ({ id, original_file_name: "an image" }) as Image),
        k.attribute,
        k.value,
        false,
      );

  everyQueue.add(writes);
  return writes;
}

// Every queue of the page, for its end.
const everyQueue = new Set<AttributeWrites>();

// Resolves once every change made on the page so far has been answered.
export async function allAttributeWritesAnswered(): Promise<void> {
  await Promise.all([...everyQueue].map((w) => w.answered()));
}

// The page is going away (see `handOver`).
export const handOverAttributeWrites = () => everyQueue.forEach((w) => w.handOver());

// The marks have the first claim on the room for requests that outlive the
// page.
atPageEnd(1, handOverAttributeWrites);

// The attribute as the photographer reads it.
export const attributeLabel = (attribute: string) => (attribute === "color_label" ? "color label" : attribute);
