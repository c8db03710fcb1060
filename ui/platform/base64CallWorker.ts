// Runs the core calls whose reply is one large base64 text (a whole image
// file) away from the page's main thread: it reads the reply, takes the
// text out of its JSON frame and decodes it, and hands back the text and
// its bytes as a blob. The page's thread then only receives them.
import { decodeBase64Chars } from "./base64";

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
export type Base64CallReply =
  { id: number; ok: true; text: string; blob: Blob | null } | { id: number; ok: true; value: unknown } | { id: number; ok: false; error: unknown };

const PREFIX = new TextEncoder().encode('{"ok":"');
const SUFFIX = new TextEncoder().encode('"}');
const ascii = new TextDecoder();

const starts = (b: Uint8Array, p: Uint8Array) => b.length >= p.length && p.every((c, i) => b[i] === c);
const ends = (b: Uint8Array, s: Uint8Array) => b.length >= s.length && s.every((c, i) => b[b.length - s.length + i] === c);

// The reply of the core: {"ok": value} or {"err": value}.
export function readReply(id: number, body: Uint8Array, type: string): Base64CallReply {
  // The usual reply: {"ok":"<base64>"}, whose text needs no JSON unescaping
  // when it is base64.
  if (starts(body, PREFIX) && ends(body, SUFFIX) && body.length >= PREFIX.length + SUFFIX.length) {
    const chars = body.subarray(PREFIX.length, body.length - SUFFIX.length);
    const bytes = decodeBase64Chars(chars);
    if (bytes) return { id, ok: true, text: ascii.decode(chars), blob: new Blob([bytes], { type }) };
  }
  let reply: { ok?: unknown; err?: unknown };
  try {
    reply = JSON.parse(ascii.decode(body)) as { ok?: unknown; err?: unknown };
  } catch (e) {
    return { id, ok: false, error: String(e) };
  }
  if (reply !== null && typeof reply === "object" && "ok" in reply) {
    return typeof reply.ok === "string" ? { id, ok: true, text: reply.ok, blob: null } : { id, ok: true, value: reply.ok };
  }
  return { id, ok: false, error: reply?.err };
}

interface WorkerScope {
  onmessage: ((e: MessageEvent<Base64CallRequest | Base64CallCancel>) => void) | null;
  postMessage(message: Base64CallReply): void;
}

const running = new Map<number, AbortController>();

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
    if (!res.ok) reply = { id: r.id, ok: false, error: "HTTP " + res.status };
    else reply = readReply(r.id, new Uint8Array(await res.arrayBuffer()), r.type);
  } catch (e) {
    reply = { id: r.id, ok: false, error: e instanceof Error ? e.message : String(e) };
  } finally {
    running.delete(r.id);
  }
  if (abort.signal.aborted) return;
  scope.postMessage(reply);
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
