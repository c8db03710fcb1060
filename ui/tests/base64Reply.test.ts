import { describe, expect, it } from "vitest";
import { decodeBase64Chars } from "../platform/base64";
import { ReplyReader, giveBackBuffer, readReply, replyText, type Base64CallReply } from "../platform/base64CallWorker";

const chars = (s: string) => new TextEncoder().encode(s);
const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const bytesOf = (text: string) => Array.from(atob(text), (c) => c.charCodeAt(0));
// Every byte value, so that every character of the alphabet occurs.
const all = Array.from({ length: 256 }, (_, i) => i);

describe("base64 decoding from the reply's bytes", () => {
  // Every length of tail: no padding, one, two.
  it.each([
    ["", []],
    ["Zg==", bytesOf("Zg==")],
    ["Zm8=", bytesOf("Zm8=")],
    ["Zm9v", bytesOf("Zm9v")],
    [b64(all), all],
    [b64(all.slice(1)), all.slice(1)],
    [b64(all.slice(2)), all.slice(2)],
  ])("decodes %#", (text, expected) => {
    expect(Array.from(decodeBase64Chars(chars(text))!)).toEqual(expected);
  });

  it.each([
    ["a length that is not a multiple of four", "Zm9vY"],
    ["a character outside the alphabet", "Zm9vZm-v"],
    ["an escaped slash", "Zm9vZ\\/v"],
    ["padding before the end", "Zg==Zm9v"],
    ["padding inside the last group", "Z=g="],
    ["three padding characters", "Z==="],
    ["a line break", "Zm9v\nZm9v"],
  ])("refuses %s", (_, text) => {
    expect(decodeBase64Chars(chars(text))).toBeNull();
  });
});

describe("reading the core's reply", () => {
  const body = (value: unknown) => chars(JSON.stringify(value));
  const blobBytes = async (r: Base64CallReply) => ("blob" in r && r.blob ? Array.from(new Uint8Array(await r.blob.arrayBuffer())) : null);
  // The reply read whole, and read in pieces of the given size (with the
  // reply's length known or not).
  const read = (bytes: Uint8Array, piece: number, known: boolean) => {
    const reader = new ReplyReader(known ? bytes.length : 0);
    for (let i = 0; i < bytes.length; i += piece) reader.push(bytes.subarray(i, i + piece));
    return reader.finish(1, "image/jpeg");
  };
  // The same, written by a reader into the reply's own buffer, as the
  // browser's byte reader does.
  const readInto = (bytes: Uint8Array, piece: number, known: boolean) => {
    const reader = new ReplyReader(known ? bytes.length : 0);
    for (let i = 0; i < bytes.length;) {
      const room = reader.room(piece);
      const n = Math.min(piece, bytes.length - i, room.length);
      room.set(bytes.subarray(i, i + n));
      reader.took(room.subarray(0, n));
      i += n;
    }
    return reader.finish(1, "image/jpeg");
  };

  const picture = [...all, ...all.slice(0, 100), 0, 255];
  it.each([
    ["whole", 1 << 20, true, read],
    ["byte by byte", 1, true, read],
    ["in pieces of 5", 5, false, read],
    ["in pieces of 4096", 4096, false, read],
    ["into its buffer byte by byte", 1, false, readInto],
    ["into its buffer in pieces of 7", 7, true, readInto],
  ] as const)("gives the text and its bytes as a blob of the given type, read %s", async (_, piece, known, how) => {
    for (const bytes of [picture, picture.slice(1), picture.slice(2), []]) {
      const text = b64(bytes);
      const r = how(body({ ok: text }), piece, known);
      expect(r.ok).toBe(true);
      if (!("blob" in r) || !r.blob) throw new Error("no blob");
      expect(replyText(r)).toBe(text);
      expect(r.blob.type).toBe("image/jpeg");
      expect(await blobBytes(r)).toEqual(bytes);
    }
  });

  // Bytes large enough to be handed over in several parts while they
  // arrive, ending in every kind of last group; each reply after the first
  // may be read into the memory of a longer one before it.
  it.each([
    ["known", true],
    ["not known", false],
  ])(
    "gives the exact bytes of replies of megabytes read in pieces, its length %s",
    async (_, known) => {
      const big = new Uint8Array(1_200_000);
      for (let i = 0, x = 12345; i < big.length; i++) big[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
      for (const [bytes, how] of [
        [big, read],
        [big.subarray(1), readInto],
        [big.subarray(2), readInto],
      ] as const) {
        const binary: string[] = [];
        for (let i = 0; i < bytes.length; i += 256) binary.push(String.fromCharCode(...bytes.subarray(i, i + 256)));
        const text = btoa(binary.join(""));
        const r = how(body({ ok: text }), 65536 + 3, known as boolean);
        if (!("blob" in r) || !r.blob || !("chars" in r)) throw new Error("no blob");
        expect(replyText(r) === text).toBe(true);
        giveBackBuffer(r.chars);
        const got = new Uint8Array(await r.blob.arrayBuffer());
        let first = got.length === bytes.length ? -1 : 0;
        for (let i = 0; i < got.length && first < 0; i++) if (got[i] !== bytes[i]) first = i;
        expect(first).toBe(-1);
      }
    },
    120_000,
  );

  it("reads a text written with JSON escapes as JSON, and gives no blob for text that is not base64", () => {
    // "\/" is a slash in JSON; the text is what JSON says it is.
    expect(readReply(1, chars('{"ok":"ab\\/c"}'), "")).toEqual({ id: 1, ok: true, text: "ab/c", blob: null });
    expect(readReply(2, body({ ok: "not base64!" }), "")).toEqual({ id: 2, ok: true, text: "not base64!", blob: null });
    expect(readReply(3, body({ ok: "Zm9vYg=" }), "")).toEqual({ id: 3, ok: true, text: "Zm9vYg=", blob: null });
  });

  it("gives the core's failure text as the error, and refuses a reply cut short or not JSON", () => {
    expect(readReply(3, body({ err: "Error getting image No such file" }), "")).toEqual({ id: 3, ok: false, error: "Error getting image No such file" });
    expect(readReply(4, body({ ok: null }), "")).toEqual({ id: 4, ok: true, value: null });
    expect(readReply(5, chars('{"ok":"Zm9v'), "").ok).toBe(false);
    expect(readReply(6, chars("<html>"), "").ok).toBe(false);
  });
});
