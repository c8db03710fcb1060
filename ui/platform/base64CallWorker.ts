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
// A reply's characters handed back once the page has made its text from
// them: the next reply is read into the same memory.
export interface Base64CallGiveBack {
  giveBack: ArrayBuffer;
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
// The text goes to it in short strings: short-lived strings of megabytes
// would each take fresh memory, which costs more than the decoding.
const NATIVE_PIECE = 64 * 1024;
const nativeDecode = (Uint8Array.prototype as unknown as { setFromBase64?: SetFromBase64 }).setFromBase64
  ? (src: Uint8Array, from: number, to: number, out: Uint8Array, at: number): number => {
      try {
        for (let i = from; i < to; i += NATIVE_PIECE) {
          const end = Math.min(to, i + NATIVE_PIECE);
          const want = ((end - i) / 4) * 3;
          const r = (out.subarray(at, at + want) as unknown as { setFromBase64: SetFromBase64 }).setFromBase64(latin1.decode(src.subarray(i, end)));
          if (r.read !== end - i || r.written !== want) return -1;
          at += want;
        }
        return at;
      } catch {
        return -1;
      }
    }
  : null;

// Buffers of earlier replies, kept for the next ones for a while: fresh
// memory of megabytes costs more than what is done in it.
const pooled: ArrayBuffer[] = [];
const POOLED_AT_MOST = 4;
const POOL_KEPT_MS = 10_000;
let poolTimer: ReturnType<typeof setTimeout> | undefined;
const touchPool = () => {
  clearTimeout(poolTimer);
  poolTimer = setTimeout(() => (pooled.length = 0), POOL_KEPT_MS);
};
// A buffer of `size` bytes at least, and not much more.
function takeBuffer(size: number): ArrayBuffer {
  let best = -1;
  for (let i = 0; i < pooled.length; i++) {
    const n = pooled[i].byteLength;
    if (n >= size && n <= size * 1.5 + 65536 && (best < 0 || n < pooled[best].byteLength)) best = i;
  }
  if (best < 0) return new ArrayBuffer(size);
  touchPool();
  return pooled.splice(best, 1)[0];
}
export function giveBackBuffer(b: ArrayBuffer) {
  // (A buffer handed on elsewhere has no bytes left.)
  if (b.byteLength < 65536) return;
  pooled.push(b);
  if (pooled.length > POOLED_AT_MOST) pooled.shift();
  touchPool();
}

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
    this.buf = new Uint8Array(takeBuffer(Math.max(expected, 1024)));
    this.out = new Uint8Array(takeBuffer(Math.max(0, Math.floor(((expected - PREFIX.length - SUFFIX.length) / 4) * 3)) + 3));
  }

  // The bytes read so far.
  get size() {
    return this.len;
  }

  // The free end of the reply's buffer, for a reader that writes into it
  // (at least `least` bytes); `took` then adds what it wrote.
  room(least: number): Uint8Array<ArrayBuffer> {
    if (this.buf.length - this.len < least) {
      const bigger = new Uint8Array(Math.max(this.buf.length * 2, this.len + least));
      bigger.set(this.buf.subarray(0, this.len));
      this.buf = bigger;
    }
    return this.buf.subarray(this.len);
  }

  // `written`: the bytes a reader wrote into `room`'s view, on the buffer it
  // hands back (the view's own buffer is given up to the reader).
  took(written: Uint8Array<ArrayBuffer>) {
    this.buf = new Uint8Array(written.buffer);
    this.len += written.length;
    this.sawMore();
  }

  push(piece: Uint8Array) {
    if (this.len + piece.length > this.buf.length) {
      const bigger = new Uint8Array(Math.max(this.buf.length * 2, this.len + piece.length));
      bigger.set(this.buf.subarray(0, this.len));
      this.buf = bigger;
    }
    this.buf.set(piece, this.len);
    this.len += piece.length;
    this.sawMore();
  }

  private sawMore() {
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
          if (decodeLastGroup(this.buf, this.fed, this.out, this.at)) {
            // The blob has its own copy of the bytes.
            const blob = new Blob([...this.parts, this.out.subarray(this.parted, size)], { type });
            giveBackBuffer(this.out.buffer);
            return { id, ok: true, chars: this.buf.buffer, start: PREFIX.length, end, blob };
          }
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
  onmessage: ((e: MessageEvent<Base64CallRequest | Base64CallCancel | Base64CallGiveBack>) => void) | null;
  postMessage(message: Base64CallReply, transfer: Transferable[]): void;
}

const running = new Map<number, AbortController>();

// A reader that writes a body into buffers of ours, where the browser has
// one: it saves a fresh buffer for every piece and the copy out of it.
function byobReader(body: ReadableStream<Uint8Array>): ReadableStreamBYOBReader | null {
  try {
    return body.getReader({ mode: "byob" });
  } catch {
    return null;
  }
}
// Room for at least this much is given to each read.
const READ_AT_LEAST = 64 * 1024;

// Reads a body to its end, ignoring what comes.
async function drain(pieces: ReadableStreamDefaultReader<Uint8Array> | ReadableStreamBYOBReader) {
  try {
    if (pieces instanceof ReadableStreamDefaultReader) while (!(await pieces.read()).done);
    else {
      let spare = new Uint8Array(1024);
      for (;;) {
        const { done, value } = await pieces.read(spare);
        if (done || !value) break;
        spare = new Uint8Array(value.buffer);
      }
    }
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
      const direct = byobReader(res.body);
      const pieces = direct ? null : res.body.getReader();
      for (;;) {
        if (direct) {
          // The body is read straight into the reply's buffer.
          const { done, value } = await direct.read(reader.room(READ_AT_LEAST));
          if (value) reader.took(value);
          if (done) break;
        } else {
          const { done, value } = await pieces!.read();
          if (done) break;
          reader.push(value);
        }
        // The whole reply is in: the end of the stream can come many
        // milliseconds later, and is waited for away from the answer.
        if (expected > 0 && reader.size >= expected) {
          void drain(direct ?? pieces!);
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
    else if ("giveBack" in m) giveBackBuffer(m.giveBack);
    else void run(scope, m);
  };
}
