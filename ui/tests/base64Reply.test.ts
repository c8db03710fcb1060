import { describe, expect, it } from "vitest";
import { decodeBase64Chars } from "../platform/base64";
import { readReply } from "../platform/base64CallWorker";

const chars = (s: string) => new TextEncoder().encode(s);
const bytesOf = (s: string) => Array.from(Buffer.from(s, "base64"));

describe("base64 decoding from the reply's bytes", () => {
  // Every length of tail (no padding, one, two) and every byte value.
  const all = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
  it.each([
    ["", []],
    ["Zg==", bytesOf("Zg==")],
    ["Zm8=", bytesOf("Zm8=")],
    ["Zm9v", bytesOf("Zm9v")],
    [all.toString("base64"), Array.from(all)],
    [all.subarray(1).toString("base64"), Array.from(all.subarray(1))],
    [all.subarray(2).toString("base64"), Array.from(all.subarray(2))],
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
  const blobText = async (b: Blob | null) => Array.from(new Uint8Array(await b!.arrayBuffer()));

  it("gives the text and its bytes, as a blob of the given type", async () => {
    const text = Buffer.from("a picture's bytes \u00ff\u0000").toString("base64");
    const r = readReply(7, body({ ok: text }), "image/jpeg");
    expect(r).toMatchObject({ id: 7, ok: true, text });
    if (!("text" in r)) throw new Error("no text");
    expect(r.blob!.type).toBe("image/jpeg");
    expect(await blobText(r.blob)).toEqual(bytesOf(text));
  });

  it("reads a text written with JSON escapes as JSON, and gives no blob for text that is not base64", () => {
    // "\/" is a slash in JSON; the text is what JSON says it is.
    expect(readReply(1, chars('{"ok":"ab\\/c"}'), "")).toEqual({ id: 1, ok: true, text: "ab/c", blob: null });
    expect(readReply(2, body({ ok: "not base64!" }), "")).toEqual({ id: 2, ok: true, text: "not base64!", blob: null });
  });

  it("gives the core's failure text as the error, and refuses a reply that is not JSON", () => {
    expect(readReply(3, body({ err: "Error getting image No such file" }), "")).toEqual({ id: 3, ok: false, error: "Error getting image No such file" });
    expect(readReply(4, body({ ok: null }), "")).toEqual({ id: 4, ok: true, value: null });
    const cut = readReply(5, chars('{"ok":"Zm9v'), "");
    expect(cut.ok).toBe(false);
  });
});
