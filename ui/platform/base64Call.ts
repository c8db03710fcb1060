// Calls of the core whose reply is one large base64 text (a whole image
// file): answered with the text and its bytes as a blob. Over HTTP a worker
// reads and decodes the reply, so that the page's thread neither parses nor
// decodes megabytes; on the desktop, or without workers, the call goes
// through `invoke` and the text is decoded here.
import { base64Bytes } from "./base64";
import { replyText, type Base64CallCancel, type Base64CallGiveBack, type Base64CallReply, type Base64CallRequest } from "./base64CallWorker";
import { httpCallTarget, invoke, refusedForToken } from "./bridge";
import { commandSent, pictureTurn } from "./connections";

export interface Base64Reply {
  text: string;
  // Null when the text is not base64.
  blob: Blob | null;
}

export interface Base64CallOptions {
  priority?: CallPriority;
  // An abort withdraws the call.
  signal?: AbortSignal;
  // An abort withdraws the call only while it waits for its turn (over
  // HTTP, pictures take few connections at a time); once sent, it is left
  // to finish.
  whileWaiting?: AbortSignal;
  // Called when the call leaves its wait and is sent.
  onSent?: () => void;
  // The media type of the blob.
  type?: string;
  // Called with the bytes as soon as they are in, before the text is made
  // from them (which takes a while for megabytes): work on the bytes can
  // start first.
  onBytes?: (blob: Blob) => void;
}

const blobOf = (text: string, type: string) => {
  const bytes = base64Bytes(text);
  return bytes ? new Blob([bytes], { type }) : null;
};

export type CallPriority = "high" | "low";

let worker: Worker | null | undefined;
let nextId = 1;
const waiting = new Map<number, { resolve(r: Base64Reply): void; reject(e: unknown): void; onBytes: Base64CallOptions["onBytes"] }>();

function theWorker(): Worker | null {
  if (worker !== undefined) return worker;
  worker = null;
  if (typeof Worker === "undefined") return null;
  try {
    const w = new Worker(new URL("./base64CallWorker.ts", import.meta.url), { type: "module" });
    w.onmessage = (e: MessageEvent<Base64CallReply>) => {
      const r = e.data;
      const p = waiting.get(r.id);
      if (!p) return;
      waiting.delete(r.id);
      if (!r.ok) p.reject(r.error);
      else if ("chars" in r || "text" in r) {
        const answer = () => {
          const text = replyText(r);
          // The text is a copy: the characters go back for the next reply.
          if ("chars" in r) w.postMessage({ giveBack: r.chars } satisfies Base64CallGiveBack, [r.chars]);
          p.resolve({ text, blob: r.blob });
        };
        if (r.blob && p.onBytes) {
          try {
            p.onBytes(r.blob);
          } catch {
            // The answer comes all the same.
          }
          // What the bytes started (an image's load is started from a
          // microtask) goes ahead of the text.
          queueMicrotask(answer);
        } else answer();
      } else p.reject("the reply is not text: " + JSON.stringify(r.value));
    };
    // A worker that cannot start or breaks: its calls fail, later ones go
    // through `invoke`.
    w.onerror = (e) => {
      e.preventDefault();
      worker = null;
      for (const p of waiting.values()) p.reject(e.message || "the reply could not be read");
      waiting.clear();
      w.terminate();
    };
    worker = w;
  } catch {
    worker = null;
  }
  return worker;
}

// Starts the worker ahead of the first call.
export function warmUpBase64Calls() {
  if (httpCallTarget("get_image")) theWorker();
}

// Rejects with the core's failure text, as `invoke` does; an abort of
// `signal` rejects with its reason, and over HTTP withdraws the request.
export function invokeBase64(command: string, args: Record<string, unknown>, options: Base64CallOptions = {}): Promise<Base64Reply> {
  const { priority = "high", signal, whileWaiting, onSent, type = "application/octet-stream", onBytes } = options;
  if (signal?.aborted) return Promise.reject(signal.reason);
  const target = httpCallTarget(command);
  const viaInvoke = () =>
    invoke<unknown>(command, args).then((text) =>
      typeof text === "string" ? { text, blob: blobOf(text, type) } : Promise.reject("the reply is not text: " + JSON.stringify(text)),
    );
  if (!target || !theWorker()) {
    onSent?.();
    return viaInvoke();
  }
  // Only a few such replies come at once, so that a command (a mark) finds
  // a connection free rather than waiting behind megabytes.
  return pictureTurn(priority === "high", signal, whileWaiting).then((giveTurnBack) => {
    onSent?.();
    // The worker may have broken meanwhile.
    const w = theWorker();
    if (!w) {
      giveTurnBack();
      return viaInvoke();
    }
    return sendToWorker(w, target, args, { priority, signal, type, onBytes }, giveTurnBack);
  });
}

function sendToWorker(
  w: Worker,
  target: { url: string; token: string },
  args: Record<string, unknown>,
  { priority, signal, type, onBytes }: { priority: CallPriority; signal?: AbortSignal; type: string; onBytes: Base64CallOptions["onBytes"] },
  giveTurnBack: () => void,
): Promise<Base64Reply> {
  if (signal?.aborted) {
    giveTurnBack();
    return Promise.reject(signal.reason);
  }
  return new Promise<Base64Reply>((resolve, reject) => {
    const id = nextId++;
    // The worker's request takes one of the page's connections.
    const counted = commandSent();
    const answered = () => {
      counted();
      giveTurnBack();
    };
    const onAbort = () => {
      if (!waiting.delete(id)) return;
      w.postMessage({ cancel: id } satisfies Base64CallCancel);
      answered();
      reject(signal!.reason);
    };
    signal?.addEventListener("abort", onAbort, { once: true });
    const done = () => {
      answered();
      signal?.removeEventListener("abort", onAbort);
    };
    waiting.set(id, {
      resolve: (r) => (done(), resolve(r)),
      reject: (e) => (done(), reject(e === "HTTP 401" ? refusedForToken() : e)),
      onBytes,
    });
    const request: Base64CallRequest = { id, url: target.url, token: target.token, body: JSON.stringify(args), priority, type };
    w.postMessage(request);
  });
}
