// The channel between the page and the core, over whichever transport
// serves the page: the desktop web view (a script message handler) or the
// loopback HTTP server (fetch and an event stream, with the access token
// given in the address).

import { commandSent } from "./connections";
import { CallFailure } from "./failures";
import { reloadForNewAddress } from "./pageEnd";

type Handler = (event: { event: string; payload: unknown }) => void;

interface WebkitHost {
  webkit?: { messageHandlers?: { korvel?: { postMessage(message: string): void } } };
  __KORVEL_BRIDGE__?: unknown;
}

const host = (typeof window === "undefined" ? {} : window) as WebkitHost;
export const isDesktop = !!host.webkit?.messageHandlers?.korvel;

const tokenInAddress = () => (typeof location === "undefined" ? null : new URLSearchParams(location.hash.replace(/^#/, "")).get("token"));

function accessToken(): string {
  if (typeof location === "undefined") return "";
  const fromHash = tokenInAddress();
  if (fromHash) {
    // Kept for reloads of the same tab; the address then no longer shows it.
    sessionStorage.setItem("korvel-token", fromHash);
    return fromHash;
  }
  return sessionStorage.getItem("korvel-token") || "";
}

const token = isDesktop ? "" : accessToken();

// Each start of Korvel prints an address with a token of its own. Opened in
// a tab that shows the page already, only the part after the "#" differs,
// so the browser does not load the page: it is loaded again here, and then
// talks to the new Korvel with the new token.
if (!isDesktop && typeof window !== "undefined")
  window.addEventListener("hashchange", () => {
    const fresh = tokenInAddress();
    if (!fresh || fresh === token) return;
    sessionStorage.setItem("korvel-token", fresh);
    reloadForNewAddress();
  });

// What a call says when the core refuses the page's token (Korvel was
// ended and started again, with a new token), and when it does not answer.
export const TOKEN_REFUSED = "Korvel was started again: open the address it printed (with its new token) to go on";
export const NOT_ANSWERING = "Korvel is not answering";

let tokenRefused: (() => void) | null = null;
let refusedTold = false;
// `told` runs once, at the first call refused for its token.
export function onTokenRefused(told: () => void) {
  tokenRefused = told;
}
// A call was refused for its token; gives the failure it rejects with.
export function refusedForToken(): CallFailure {
  if (!refusedTold) {
    refusedTold = true;
    tokenRefused?.();
  }
  return new CallFailure("token", TOKEN_REFUSED);
}

// The browser lets the requests of a page that outlive it carry 64 KiB
// together while they are on their way, and fails those past it at once.
// The page counts their bodies so that it knows what still fits, and
// refuses itself a request that does not.
export const KEEPALIVE_BUDGET = 64 * 1024;
export const BUDGET_REFUSED = "The page was closing and had no room left to send this change";
let keepaliveInFlight = 0;
export const keepaliveRoom = () => KEEPALIVE_BUDGET - keepaliveInFlight;
const encoder = new TextEncoder();
// The bytes of the body that a call with these arguments sends.
export const bodyBytes = (args?: Record<string, unknown>) => encoder.encode(JSON.stringify(args ?? {})).length;
const pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
const handlers = new Map<string, Set<Handler>>();
let nextId = 1;
let source: EventSource | null = null;

function dispatch(event: string, payload: unknown) {
  const set = handlers.get(event);
  if (!set) return;
  for (const h of Array.from(set)) {
    try {
      h({ event, payload });
    } catch (e) {
      console.error(e);
    }
  }
}

// Called by the desktop transport.
host.__KORVEL_BRIDGE__ = {
  reply(id: number, ok: boolean, value: unknown) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(value);
  },
  event: dispatch,
};

export interface InvokeOptions {
  // The request outlives the page (for writes made while it unloads; small
  // bodies only).
  keepalive?: boolean;
  // A thumbnail: over HTTP it takes no connection that a command needs
  // (see connections.ts), and is not counted among the commands.
  thumbnail?: boolean;
  // An abort withdraws the request over HTTP (the core still finishes it);
  // the call then rejects with the abort's reason.
  signal?: AbortSignal;
}

// Calls a command of the core (or "plugin:<name>|<command>"); resolves with
// the reply, rejects with the core's failure text.
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
  if (isDesktop) {
    return new Promise<T>((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      host.webkit!.messageHandlers!.korvel!.postMessage(JSON.stringify({ kind: "invoke", id, cmd: command, args: args ?? {} }));
    });
  }
  if (options?.signal?.aborted) return Promise.reject(options.signal.reason);
  const body = JSON.stringify(args ?? {});
  let kept = 0;
  if (options?.keepalive) {
    kept = encoder.encode(body).length;
    if (kept > keepaliveRoom()) return Promise.reject(new CallFailure("budget", BUDGET_REFUSED));
    keepaliveInFlight += kept;
  }
  const answered = options?.thumbnail ? null : commandSent();
  return fetch("/ipc/" + encodeURIComponent(command), {
    method: "POST",
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body,
    keepalive: options?.keepalive,
    signal: options?.signal,
  })
    .then(
      (r) => {
        if (r.status === 401) throw refusedForToken();
        if (!r.ok) throw "HTTP " + r.status;
        return r.json();
      },
      (e: unknown) => {
        // A request that got no answer at all (the core is gone).
        throw options?.signal?.aborted || !(e instanceof TypeError) ? e : new CallFailure("unreachable", NOT_ANSWERING);
      },
    )
    .then((r: { ok?: T; err?: unknown }) => ("ok" in r ? (r.ok as T) : Promise.reject(r.err)))
    .catch((e) => Promise.reject(options?.signal?.aborted ? options.signal.reason : e))
    .finally(() => {
      keepaliveInFlight -= kept;
      answered?.();
    });
}

// Over HTTP, the address of a command and the token its call carries, for
// calls made away from the page's thread; none on the desktop, whose calls
// go through the web view.
export function httpCallTarget(command: string): { url: string; token: string } | null {
  if (isDesktop || typeof location === "undefined") return null;
  return { url: new URL("/ipc/" + encodeURIComponent(command), location.href).href, token };
}

if (!isDesktop && typeof EventSource !== "undefined") {
  source = new EventSource("/events?token=" + encodeURIComponent(token));
  // The stream tries again by itself while the core is away, and gives up
  // when it is refused: a call then tells whether for the token (a Korvel
  // started again, told at once rather than at the next change).
  source.addEventListener("error", () => {
    if (source?.readyState === EventSource.CLOSED) invoke("plugin:os|platform").catch(() => undefined);
  });
}

// Over HTTP, events sent before the stream is open do not reach the page.
export const ready: Promise<void> =
  isDesktop || !source ? Promise.resolve() : new Promise((resolve) => source!.addEventListener("open", () => resolve(), { once: true }));

function ensureStream(event: string) {
  if (!source || handlers.has(event)) return;
  source.addEventListener(event, (m) => {
    let payload: unknown;
    try {
      payload = JSON.parse((m as MessageEvent).data);
    } catch {
      payload = (m as MessageEvent).data;
    }
    dispatch(event, payload);
  });
}

// Listens to an event of the core; resolves to the function that stops it.
export function listen<T = unknown>(event: string, handler: (e: { event: string; payload: T }) => void): Promise<() => void> {
  ensureStream(event);
  if (!handlers.has(event)) handlers.set(event, new Set());
  const h = handler as Handler;
  handlers.get(event)!.add(h);
  return Promise.resolve(() => {
    handlers.get(event)?.delete(h);
  });
}

// Sends an event to the core's listeners.
export function emit(event: string, payload: unknown = null): Promise<void> {
  if (isDesktop) {
    host.webkit!.messageHandlers!.korvel!.postMessage(JSON.stringify({ kind: "emit", event, payload }));
    return Promise.resolve();
  }
  const answered = commandSent();
  return fetch("/event/" + encodeURIComponent(event), {
    method: "POST",
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  })
    .then(() => undefined)
    .finally(answered);
}

// Lets the native transport tests confirm that events reach the page and
// come back, and that the page has started.
export function announceReady() {
  void listen("korvel-echo", ({ payload }) => void emit("korvel-echo-reply", payload));
  void ready
    .then(() => invoke<string>("plugin:os|platform"))
    .then((platform) => emit("page-ready", { platform, desktop: isDesktop }))
    .catch((e) => console.error("The channel to the core does not answer", e));
}
