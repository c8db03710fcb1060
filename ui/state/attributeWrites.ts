// Ratings, flags and colour labels as the photographer sets them: the tiles
// show a change at once, the catalog gets the changes one after another in
// the order they were made, and a change the catalog refused is taken back
// from the tiles (unless a later change of the same images came since) and
// told. When the page goes away, what has not reached the catalog yet is
// sent at once in requests that outlive the page; before the application
// ends, it waits for every change to be answered.
import type { Image } from "./types";

export type AttributeValue = string | number;

interface Pending {
  // The latest change of this image's attribute not yet answered.
  seq: number;
  value: AttributeValue;
  // What the catalog holds, as far as the page knows.
  held: AttributeValue;
}

export interface WriteOptions {
  // The request outlives the page.
  keepalive?: boolean;
}

export interface AttributeWriteDeps {
  write(ids: number[], attribute: string, value: AttributeValue, options?: WriteOptions): Promise<unknown>;
  // Sets the attribute of the listed images in the displayed list.
  show(attribute: string, values: Map<number, AttributeValue>): void;
  // A change was refused; `images` are those it was made on.
  refused(attribute: string, images: Image[], error: unknown): void;
}

export interface AttributeWrites {
  // Shows the change on the images at once and queues its write; resolves
  // once the write has been answered (never rejects).
  change(images: Image[], attribute: string, value: AttributeValue): Promise<void>;
  // A list that comes from the catalog while changes are on their way shows
  // them too.
  overlay(images: Image[]): Image[];
  // The page is going away: the newest value of every image and attribute
  // not yet answered is sent at once, one request per attribute and value,
  // in requests that outlive the page. Each image and attribute is in one
  // request only, so the order in which they arrive does not matter. The
  // changes that were waiting are answered by those requests.
  handOver(): void;
  // Resolves once every change made so far has been answered.
  answered(): Promise<void>;
}

const keyOf = (id: number, attribute: string) => `${id}\n${attribute}`;
const splitKey = (key: string) => {
  const at = key.indexOf("\n");
  return { id: Number(key.slice(0, at)), attribute: key.slice(at + 1) };
};

// A request that outlives the page may carry 64 KiB at most, all of them
// together; an id takes at most 11 bytes of the body.
const IDS_PER_REQUEST = 2000;

interface Queued {
  ids: number[];
  attribute: string;
  value: AttributeValue;
  finish(ok: boolean, error?: unknown): void;
}

export function createAttributeWrites(deps: AttributeWriteDeps): AttributeWrites {
  const pending = new Map<string, Pending>();
  let seq = 0;
  // The writes not yet answered, the one on its way first. One that finds
  // none before it is sent at once, before the tiles are drawn anew.
  const queue: Queued[] = [];
  // Requests made when the page went away, not yet answered.
  const handedOver = new Set<Promise<unknown>>();
  const idle: (() => void)[] = [];
  const checkIdle = () => {
    if (queue.length === 0 && handedOver.size === 0) for (const resolve of idle.splice(0)) resolve();
  };

  const send = (ids: number[], attribute: string, value: AttributeValue, options?: WriteOptions) => {
    try {
      return Promise.resolve(deps.write(ids, attribute, value, options));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const next = () => {
    const w = queue[0];
    if (!w) return checkIdle();
    void send(w.ids, w.attribute, w.value)
      .then(
        () => w.finish(true),
        (e) => w.finish(false, e),
      )
      .catch((e) => console.error(e))
      .finally(() => {
        queue.shift();
        next();
      });
  };

  const writes: AttributeWrites = {
    change(images, attribute, value) {
      const mine = ++seq;
      const ids = images.map((i) => i.id);
      for (const img of images) {
        const key = keyOf(img.id, attribute);
        const before = pending.get(key);
        pending.set(key, { seq: mine, value, held: before ? before.held : (img[attribute as keyof Image] as AttributeValue) });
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
          if (!ok) putBack.set(id, p.held);
        }
        if (putBack.size > 0) deps.show(attribute, putBack);
      };
      const written = new Promise<void>((resolve) => {
        queue.push({
          ids,
          attribute,
          value,
          finish: (ok, error) => {
            try {
              settle(ok);
              if (!ok) deps.refused(attribute, images, error);
            } catch (e) {
              console.error(e);
            }
            resolve();
          },
        });
      });
      if (queue.length === 1) next();
      deps.show(attribute, new Map(ids.map((id) => [id, value])));
      return written;
    },
    overlay(images) {
      if (pending.size === 0) return images;
      const attributes = new Set([...pending.keys()].map((k) => splitKey(k).attribute));
      return images.map((img) => {
        let out = img;
        for (const a of attributes) {
          const p = pending.get(keyOf(img.id, a));
          if (p && out[a as keyof Image] !== p.value) out = { ...out, [a]: p.value };
        }
        return out;
      });
    },
    handOver() {
      if (pending.size === 0) return;
      // The write on its way stays in the queue and is answered by its own
      // request; its images go again with the others, in case the page's
      // end withdraws it before it has left.
      const waiting = queue.splice(1);
      const groups = new Map<string, { attribute: string; value: AttributeValue; ids: number[] }>();
      for (const [key, p] of pending) {
        const { id, attribute } = splitKey(key);
        const g = `${attribute}\n${typeof p.value}\n${p.value}`;
        if (!groups.has(g)) groups.set(g, { attribute, value: p.value, ids: [] });
        groups.get(g)!.ids.push(id);
      }
      const requests: { attribute: string; ids: Set<number>; done: Promise<{ ok: boolean; error?: unknown }> }[] = [];
      for (const { attribute, value, ids } of groups.values())
        for (let at = 0; at < ids.length; at += IDS_PER_REQUEST) {
          const part = ids.slice(at, at + IDS_PER_REQUEST);
          const done = send(part, attribute, value, { keepalive: true }).then(
            () => ({ ok: true }),
            (error: unknown) => ({ ok: false, error }),
          );
          requests.push({ attribute, ids: new Set(part), done });
        }
      const all = Promise.all(requests.map((r) => r.done)).then((answers) => {
        // In the order they were made, so that what the catalog holds ends
        // as the newest.
        for (const w of waiting) {
          const refusal = answers.find((a, i) => !a.ok && requests[i].attribute === w.attribute && w.ids.some((id) => requests[i].ids.has(id)));
          w.finish(!refusal, refusal?.error);
        }
      });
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

if (typeof window !== "undefined") {
  const handOver = handOverAttributeWrites;
  // Hidden comes first on a reload, a closed tab or another address; the
  // page may then stay (another tab shown), and its changes go on as ever.
  document.addEventListener("visibilitychange", () => document.visibilityState === "hidden" && handOver());
  window.addEventListener("pagehide", handOver);
}

// The attribute as the photographer reads it.
export const attributeLabel = (attribute: string) => (attribute === "color_label" ? "color label" : attribute);
