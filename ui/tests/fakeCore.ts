// A stand-in for the core behind the bridge: records every call and answers
// from handlers the test sets.
import { vi } from "vitest";
import { CallFailure } from "../platform/failures";

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export const core = {
  calls: [] as { command: string; args: Record<string, unknown> | undefined; options?: { keepalive?: boolean } }[],
  handlers: new Map<string, Handler>(),
  store: new Map<string, unknown>(),
  reset() {
    this.calls = [];
    this.handlers = new Map();
    this.store = new Map();
  },
  callsOf(command: string) {
    return this.calls.filter((c) => c.command === command);
  },
};

// As the browser does: the bodies of requests that outlive the page may
// carry 64 KiB together while they are on their way.
const BUDGET = 64 * 1024;
let keepaliveInFlight = 0;
const keepaliveRoom = () => BUDGET - keepaliveInFlight;

function invoke(command: string, args?: Record<string, unknown>, options?: { keepalive?: boolean }): Promise<unknown> {
  if (!options?.keepalive) return answer(command, args, options);
  const bytes = new TextEncoder().encode(JSON.stringify(args ?? {})).length;
  if (bytes > keepaliveRoom()) return Promise.reject(new CallFailure("budget", "no room"));
  keepaliveInFlight += bytes;
  return answer(command, args, options).finally(() => (keepaliveInFlight -= bytes));
}

async function answer(command: string, args?: Record<string, unknown>, options?: { keepalive?: boolean }) {
  core.calls.push({ command, args, options });
  const h = core.handlers.get(command);
  if (h) return h(args);
  switch (command) {
    case "plugin:store|load":
      return args?.path;
    case "plugin:store|get":
      return core.store.has(args!.key as string) ? core.store.get(args!.key as string) : null;
    case "plugin:store|set":
      core.store.set(args!.key as string, args!.value);
      return null;
    case "plugin:store|save":
      return null;
    case "plugin:store|delete":
      return core.store.delete(args!.key as string);
  }
  throw "Command " + command + " not found";
}

vi.mock("../platform/bridge", () => ({
  invoke,
  keepaliveRoom,
  listen: async () => () => undefined,
  emit: async () => undefined,
  ready: Promise.resolve(),
  isDesktop: false,
  announceReady: () => undefined,
}));

// Lets pending promises and timers of zero length run.
export const settle = () => new Promise((r) => setTimeout(r, 0));
