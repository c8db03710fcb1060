// Ratings, flags and colour labels as the photographer sets them: the tiles
// show a change at once, the catalog gets the changes one after another in
// the order they were made, and a change the catalog refused is taken back
// from the tiles (unless a later change of the same images came since) and
// told.
import type { Image } from "./types";

export type AttributeValue = string | number;

interface Pending {
  // The latest change of this image's attribute not yet answered.
  seq: number;
  value: AttributeValue;
  // What the catalog holds, as far as the page knows.
  held: AttributeValue;
}

export interface AttributeWriteDeps {
  write(ids: number[], attribute: string, value: AttributeValue): Promise<unknown>;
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
}

const keyOf = (id: number, attribute: string) => `${id}\n${attribute}`;

export function createAttributeWrites(deps: AttributeWriteDeps): AttributeWrites {
  const pending = new Map<string, Pending>();
  let seq = 0;
  // The writes not yet answered, the one on its way first. One that finds
  // none before it is sent at once, before the tiles are drawn anew.
  const queue: (() => Promise<void>)[] = [];
  const next = () => {
    const write = queue[0];
    if (write) void write().finally(() => (queue.shift(), next()));
  };

  return {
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
      const send = () => {
        try {
          return Promise.resolve(deps.write(ids, attribute, value));
        } catch (e) {
          return Promise.reject(e);
        }
      };
      const written = new Promise<void>((resolve) => {
        queue.push(() =>
          send()
            .then(
              () => settle(true),
              (e) => {
                settle(false);
                deps.refused(attribute, images, e);
              },
            )
            .catch((e) => console.error(e))
            .finally(resolve),
        );
      });
      if (queue.length === 1) next();
      deps.show(attribute, new Map(ids.map((id) => [id, value])));
      return written;
    },
    overlay(images) {
      if (pending.size === 0) return images;
      const attributes = new Set([...pending.keys()].map((k) => k.slice(k.indexOf("\n") + 1)));
      return images.map((img) => {
        let out = img;
        for (const a of attributes) {
          const p = pending.get(keyOf(img.id, a));
          if (p && out[a as keyof Image] !== p.value) out = { ...out, [a]: p.value };
        }
        return out;
      });
    },
  };
}

// The attribute as the photographer reads it.
export const attributeLabel = (attribute: string) => (attribute === "color_label" ? "color label" : attribute);
