// The bridge between the page and the core, over whichever transport serves
// the page: the desktop web view (a script message handler) or the loopback
// HTTP server (fetch and an event stream, with the token of the address).
const desktop = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvel);
const token = new URLSearchParams(location.hash.replace(/^#/, "")).get("token") || "";

const pending = new Map();
let nextId = 1;
const handlers = new Map(); // event name -> Set of handlers
let source = null;

function dispatchEvent(event, payload) {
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
window.__KORVEL_BRIDGE__ = {
  reply(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    ok ? p.resolve(value) : p.reject(value);
  },
  event: dispatchEvent,
};

function toBase64(bytes) {
  const u8 = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let text = "";
  for (let i = 0; i < u8.length; i += 0x8000) text += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
  return btoa(text);
}

// `args` is a JSON value, or bytes (an ArrayBuffer or a typed array) for a
// command that takes a raw body.
export function invoke(command, args = {}) {
  const isBytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
  if (desktop) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const msg = isBytes ? { kind: "invoke", id, cmd: command, raw: toBase64(args) } : { kind: "invoke", id, cmd: command, args };
      window.webkit.messageHandlers.korvel.postMessage(JSON.stringify(msg));
    });
  }
  return fetch("/ipc/" + encodeURIComponent(command), {
    method: "POST",
    headers: { Authorization: "Bearer " + token, "Content-Type": isBytes ? "application/octet-stream" : "application/json" },
    body: isBytes ? args : JSON.stringify(args ?? {}),
  })
    .then((r) => {
      if (!r.ok) throw "HTTP " + r.status;
      return r.json();
    })
    .then((r) => ("ok" in r ? r.ok : Promise.reject(r.err)));
}

// Over HTTP the event stream opens at once; events sent before it is open
// do not reach the page, so the page waits for `ready` before it relies on
// them.
if (!desktop) source = new EventSource("/events?token=" + encodeURIComponent(token));
export const ready = desktop
  ? Promise.resolve()
  : new Promise((resolve) => source.addEventListener("open", () => resolve(), { once: true }));

function ensureStream(event) {
  if (desktop) return;
  if (!handlers.has(event)) {
    source.addEventListener(event, (m) => {
      let payload = null;
      try {
        payload = JSON.parse(m.data);
      } catch (e) {
        payload = m.data;
      }
      dispatchEvent(event, payload);
    });
  }
}

export function listen(event, handler) {
  ensureStream(event);
  if (!handlers.has(event)) handlers.set(event, new Set());
  handlers.get(event).add(handler);
  return () => handlers.get(event)?.delete(handler);
}

export function emit(event, payload = null) {
  if (desktop) {
    window.webkit.messageHandlers.korvel.postMessage(JSON.stringify({ kind: "emit", event, payload }));
    return Promise.resolve();
  }
  return fetch("/event/" + encodeURIComponent(event), {
    method: "POST",
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  }).then(() => undefined);
}

window.korvel = { invoke, listen, emit, ready };

// ---- The interim page: the product name and a proof that the channel works.
function el(tag, attrs = {}, text = "") {
  const e = document.createElement(tag);
  Object.assign(e, attrs);
  if (text) e.textContent = text;
  return e;
}

const root = document.getElementById("root");
const status = el("p", { className: "status", id: "channel" }, "Connecting…");
const progress = el("p", { className: "status", id: "job-progress" }, "No job running.");
const closing = el("p", { className: "status", id: "app-closing" });
const list = el("ul", { id: "mounts" });
const button = el("button", { id: "load-mounts" }, "List disks");
root.append(el("h1", {}, "Korvel"), status, button, list, progress, closing);

button.addEventListener("click", () => {
  list.replaceChildren();
  invoke("get_mount_paths")
    .then((mounts) => {
      for (const m of mounts) list.append(el("li", {}, `${m.name} — ${m.path}${m.is_removable ? " (removable)" : ""}`));
      if (!mounts.length) list.append(el("li", {}, "No disks found."));
    })
    .catch((e) => list.append(el("li", { className: "error" }, String(e))));
});

listen("job-progress", ({ payload }) => {
  progress.textContent = `${payload.job_name}: ${payload.current} of ${payload.total}`;
});
// The window closes only when the page ends the process: this page has no
// backup to offer first, so it ends it at once.
listen("app-closing", () => {
  closing.textContent = "Closing…";
  invoke("plugin:process|exit", { code: 0 }).catch((e) => {
    closing.textContent = "The window could not be closed: " + e;
  });
});
// Lets a native test confirm that events reach the page and come back.
listen("korvel-echo", ({ payload }) => emit("korvel-echo-reply", payload));

ready
  .then(() => invoke("plugin:os|platform"))
  .then((platform) => {
    status.textContent = `Connected to the core (${platform}, ${desktop ? "desktop window" : "browser"}).`;
    return emit("page-ready", { platform, desktop });
  })
  .catch((e) => {
    status.textContent = "The core did not answer: " + e;
    status.className = "status error";
  });
