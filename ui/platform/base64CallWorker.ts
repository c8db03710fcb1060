// Runs the core calls whose reply is one large base64 text (a whole image
// file) away from the page's main thread: it reads the reply, takes the
// text out of its JSON frame and decodes it as it arrives, and hands back
// the text and its bytes as a blob. The page's thread then only receives
// them.
import { decodeGroups, decodeLastGroup, decodedLength } from "./base64";

export interface Base64CallRequest {
  id: number;
  url: string;
  token: string;
  body: string;
  priority: "high" | "low";
  // The media type of the blob of bytes.
  type: string;
}
// Withdraws the request of that id: its reply is not sent.
export interface Base64CallCancel {
  cancel: number;
}
// A reply's text is either the characters of the reply itself (its bytes
// from `start` to `end`, handed over rather than copied into a string,
// which would take as long again to copy to the page) or a string.
export type Base64CallReply =
  | { id: number; ok: true; chars: ArrayBuffer; start: number; end: number; blob: Blob }
  | { id: number; ok: true; text: string; blob: null }
  | { id: number; ok: true; value: unknown }
  | { id: number; ok: false; error: unknown };

const PREFIX = new TextEncoder().encode('{"ok":"');
const SUFFIX = new TextEncoder().encode('"}');
const utf8 = new TextDecoder();
// Base64 is ASCII: one character per byte.
const latin1 = new TextDecoder("latin1");

// The browser's own decoder, where it has one, writing straight into the
// bytes: several times quicker than decoding group by group in script.
// It skips white space, which the core's text never has: any character it
// did not turn into bytes makes the text not the usual reply, read as JSON.
type SetFromBase64 = (s: string) => { read: number; written: number };
const nativeDecode = (Uint8Array.prototype as unknown as { setFromBase64?: SetFromBase64 }).setFromBase64
  ? (src: Uint8Array, from: number, to: number, out: Uint8Array, at: number): number => {
      const want = ((to - from) / 4) * 3;
      try {
        const r = (out.subarray(at, at + want) as unknown as { setFromBase64: SetFromBase64 }).setFromBase64(latin1.decode(src.subarray(from, to)));
        return r.read === to - from && r.written === want ? at + want : -1;
      } catch {
        return -1;
      }
    }
  : null;

// The size of the parts of the bytes handed over while the reply arrives.
const BLOB_PART = 512 * 1024;

const starts = (b: Uint8Array, p: Uint8Array) => b.length >= p.length && p.every((c, i) => b[i] === c);
const ends = (b: Uint8Array, s: Uint8Array) => b.length >= s.length && s.every((c, i) => b[b.length - s.length + i] === c);

export const replyText = (r: { chars: ArrayBuffer; start: number; end: number } | { text: string }) =>
  "chars" in r ? latin1.decode(new Uint8Array(r.chars, r.start, r.end - r.start)) : r.text;

// Reads the reply of the core, {"ok": value} or {"err": value}, as its
// pieces arrive. The usual reply, {"ok":"<base64>"}, is decoded on the way
// (its text needs no JSON unescaping when it is base64); anything else is
// read as JSON at the end.
export class ReplyReader {
  private buf: Uint8Array<ArrayBuffer>;
  private len = 0;
  private framed: boolean | null = null;
  private fed = PREFIX.length;
  private out: Uint8Array<ArrayBuffer>;
  private at = 0;
  private bad = false;
  // The decoded bytes handed to the browser already, as blobs, and where
  // the next part starts: a blob's bytes take a while to cross to the
  // browser, and so cross while the reply still arrives.
  private parts: Blob[] = [];
  private parted = 0;

  // `expected`: the reply's length when known (0 when not).
  constructor(expected = 0) {
    this.buf = new Uint8Array(Math.max(expected, 1024));
    this.out = new Uint8Array(Math.max(0, Math.floor(((expected - PREFIX.length - SUFFIX.length) / 4) * 3)) + 3);
  }

  // The bytes read so far.
  get size() {
    return this.len;
  }

  push(piece: Uint8Array) {
    if (this.len + piece.length > this.buf.length) {
      const bigger = new Uint8Array(Math.max(this.buf.length * 2, this.len + piece.length));
      bigger.set(this.buf.subarray(0, this.len));
      this.buf = bigger;
    }
    this.buf.set(piece, this.len);
    this.len += piece.length;
    if (this.framed === null && this.len >= PREFIX.length) this.framed = starts(this.buf, PREFIX);
    if (this.framed && !this.bad) this.feed(this.len - 4 - SUFFIX.length);
  }

  // Decodes the whole groups of characters before `limit` (the last group,
  // which may be padded, and the frame's end are kept back until the end).
  private feed(limit: number) {
    const to = this.fed + Math.floor(Math.max(0, limit - this.fed) / 4) * 4;
    if (to <= this.fed) return;
    const need = this.at + ((to - this.fed) / 4) * 3 + 3;
    if (need > this.out.length) {
      const bigger = new Uint8Array(Math.max(this.out.length * 2, need));
      bigger.set(this.out.subarray(0, this.at));
      this.out = bigger;
    }
    const at = nativeDecode ? nativeDecode(this.buf, this.fed, to, this.out, this.at) : decodeGroups(this.buf, this.fed, to, this.out, this.at);
    if (at < 0) this.bad = true;
    else {
      this.at = at;
      this.fed = to;
      if (this.at - this.parted >= BLOB_PART) {
        this.parts.push(new Blob([this.out.subarray(this.parted, this.at)]));
        this.parted = this.at;
      }
    }
  }

  finish(id: number, type: string): Base64CallReply {
    const body = this.buf.subarray(0, this.len);
    if (this.framed && !this.bad && ends(body, SUFFIX) && this.len >= PREFIX.length + SUFFIX.length) {
      const end = this.len - SUFFIX.length;
      if ((end - PREFIX.length) % 4 === 0) {
        if (end === PREFIX.length) return { id, ok: true, chars: this.buf.buffer, start: end, end, blob: new Blob([], { type }) };
        this.feed(end - 4);
        if (!this.bad && end - this.fed === 4) {
          const size = this.at + decodedLength(4, [this.buf[end - 2], this.buf[end - 1]]);
          // Every feed leaves room for the last group.
          if (decodeLastGroup(this.buf, this.fed, this.out, this.at))
            return {
              id,
              ok: true,
              chars: this.buf.buffer,
              start: PREFIX.length,
              end,
              blob: new Blob([...this.parts, this.out.subarray(this.parted, size)], { type }),
            };
        }
      }
    }
    let reply: { ok?: unknown; err?: unknown };
    try {
      reply = JSON.parse(utf8.decode(body)) as { ok?: unknown; err?: unknown };
    } catch (e) {
      return { id, ok: false, error: String(e) };
    }
    if (reply !== null && typeof reply === "object" && "ok" in reply) {
      return typeof reply.ok === "string" ? { id, ok: true, text: reply.ok, blob: null } : { id, ok: true, value: reply.ok };
    }
    return { id, ok: false, error: reply?.err };
  }
}

// A whole reply at once.
export function readReply(id: number, body: Uint8Array, type: string): Base64CallReply {
  const reader = new ReplyReader(body.length);
  reader.push(body);
  return reader.finish(id, type);
}

interface WorkerScope {
  onmessage: ((e: MessageEvent<Base64CallRequest | Base64CallCancel>) => void) | null;
  postMessage(message: Base64CallReply, transfer: Transferable[]): void;
}

const running = new Map<number, AbortController>();

// Reads a body to its end, ignoring what comes.
async function drain(pieces: ReadableStreamDefaultReader<Uint8Array>) {
  try {
    while (!(await pieces.read()).done);
  } catch {
    // Gone with its request.
  }
}

async function run(scope: WorkerScope, r: Base64CallRequest) {
  let reply: Base64CallReply;
  const abort = new AbortController();
  running.set(r.id, abort);
  try {
    const res = await fetch(r.url, {
      method: "POST",
      headers: { Authorization: "Bearer " + r.token, "Content-Type": "application/json" },
      body: r.body,
      priority: r.priority,
      signal: abort.signal,
    });
    if (!res.ok || !res.body) reply = { id: r.id, ok: false, error: "HTTP " + res.status };
    else {
      const expected = Number(res.headers.get("Content-Length")) || 0;
      const reader = new ReplyReader(expected);
      const pieces = res.body.getReader();
      for (;;) {
        const { done, value } = await pieces.read();
        if (done) break;
        reader.push(value);
        // The whole reply is in: the end of the stream can come many
        // milliseconds later, and is waited for away from the answer.
        if (expected > 0 && reader.size >= expected) {
          void drain(pieces);
          break;
        }
      }
      reply = reader.finish(r.id, r.type);
    }
  } catch (e) {
    reply = { id: r.id, ok: false, error: e instanceof Error ? e.message : String(e) };
  } finally {
    running.delete(r.id);
  }
  if (abort.signal.aborted) return;
  scope.postMessage(reply, "chars" in reply ? [reply.chars] : []);
}

// Only inside a worker: the module is also read by the page's tests.
const scope = globalThis as unknown as WorkerScope;
const workerScope = (globalThis as { WorkerGlobalScope?: new () => unknown }).WorkerGlobalScope;
if (workerScope && globalThis instanceof workerScope) {
  scope.onmessage = (e) => {
    const m = e.data;
    if ("cancel" in m) running.get(m.cancel)?.abort();
    else void run(scope, m);
  };
}
