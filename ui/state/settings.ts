// The settings-store file "in.dravel.korvel" and the persistence adapter of
// the page's persisted stores.
import type { PersistOptions, PersistStorage, StorageValue } from "zustand/middleware";
import { atPageEnd } from "../platform/pageEnd";
import { Store } from "../platform/plugins";
import { deepMerge } from "./merge";

export const SETTINGS_FILE = "in.dravel.korvel";

let resolveFile!: (s: Store) => void;
let rejectFile!: (e: unknown) => void;
// Settles once `openSettingsFile` has loaded the file.
export const settingsFile: Promise<Store> = new Promise((res, rej) => {
  resolveFile = res;
  rejectFile = rej;
});
settingsFile.catch(() => undefined);

// Loads the file before anything else of the page runs.
export async function openSettingsFile(load: (name: string) => Promise<Store> = Store.load): Promise<Store> {
  try {
    const s = await load(SETTINGS_FILE);
    resolveFile(s);
    return s;
  } catch (e) {
    rejectFile(e);
    throw e;
  }
}

export async function setSetting(key: string, value: unknown): Promise<void> {
  try {
    const s = await settingsFile;
    await s.set(key, value);
    await s.save();
  } catch (e) {
    console.error("Setting a value in the settings store failed", e);
    throw e;
  }
}

export async function getSetting<T>(key: string): Promise<T | undefined> {
  const s = await settingsFile;
  return s.get<T>(key);
}

export async function deleteSetting(key: string): Promise<void> {
  const s = await settingsFile;
  await s.delete(key);
}

export const settingsStorage = {
  getItem: (name: string) => getSetting<unknown>(name),
  setItem: (name: string, value: unknown) => setSetting(name, value),
  removeItem: (name: string) => deleteSetting(name),
};

// The writes of one key. At most one runs at a time, so they reach the file
// in order; while one runs, only the newest text waits (the older ones carry
// nothing the newest lacks); a text equal to the last one written is not
// written again; and with `minIntervalMs` two writes start at least that far
// apart (the scroll offsets change at every scroll event).
class KeyWriter {
  private sent: string | undefined;
  private waiting: string | undefined;
  private running: Promise<void> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastStart = -Infinity;

  constructor(
    readonly key: string,
    readonly minIntervalMs: number,
  ) {}

  offer(text: string) {
    // `sent` is the text of the running write, or of the last one that
    // succeeded.
    this.waiting = text === this.sent ? undefined : text;
    this.pump(false);
  }

  private pump(now: boolean) {
    if (this.running || this.waiting === undefined) return;
    if (!now) {
      if (this.timer) return;
      const wait = this.lastStart + this.minIntervalMs - Date.now();
      if (wait > 0) {
        this.timer = setTimeout(() => {
          this.timer = null;
          this.pump(false);
        }, wait);
        return;
      }
    }
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const text = this.waiting;
    this.waiting = undefined;
    this.sent = text;
    this.lastStart = Date.now();
    this.running = setSetting(this.key, text)
      .catch(() => {
        // Logged by setSetting; the next change writes the whole state again.
        if (this.sent === text) this.sent = undefined;
      })
      .finally(() => {
        this.running = null;
        this.pump(false);
      });
  }

  // Writes what waits at once and resolves when nothing is left to write.
  async flush(): Promise<void> {
    while (this.running || this.waiting !== undefined) {
      this.pump(true);
      await this.running;
    }
  }

  // The page goes away: the newest text is handed to the core in a request
  // that outlives the page; the store saves it by itself shortly after. A
  // text still on its way goes again (the page's end may withdraw its
  // request): the same text twice lands in either order alike.
  unload(file: Store) {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    const text = this.waiting ?? (this.running ? this.sent : undefined);
    if (text === undefined) return;
    this.waiting = undefined;
    this.sent = text;
    file.set(this.key, text, { keepalive: true }).catch(() => undefined);
  }
}

const writers = new Map<string, KeyWriter>();
function writerOf(key: string, minIntervalMs: number) {
  let w = writers.get(key);
  if (!w) writers.set(key, (w = new KeyWriter(key, minIntervalMs)));
  return w;
}

// Writes every stored state that still waits; resolves once all are saved.
export async function flushSettings(): Promise<void> {
  await Promise.all([...writers.values()].map((w) => w.flush()));
}

let fileNow: Store | null = null;
settingsFile.then((s) => (fileNow = s)).catch(() => undefined);
// After the marks and texts, which have the first claim on the room for
// requests that outlive the page.
atPageEnd(3, () => {
  if (fileNow) for (const w of writers.values()) w.unload(fileNow);
});
if (typeof window !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void flushSettings();
  });
}

// The JSON text layer between a store and `settingsStorage`: the envelope
// {"state", "version"} is stored as compact JSON text.
//
// A store writes its state at every change, also at changes made before
// its stored state has been read (the shell's first empty image list, at
// start): such a write would reach the core beside the read, on another
// connection, and could replace the stored state before it is read. So
// nothing is written for a key until its read has been answered; the store
// has the stored state then, and its next change writes the whole of it.
export function jsonTextStorage<S>({ minIntervalMs = 0 }: { minIntervalMs?: number } = {}): PersistStorage<S> {
  const read = new Set<string>();
  return {
    getItem: async (name) => {
      let v: unknown;
      try {
        v = await settingsStorage.getItem(name);
      } finally {
        read.add(name);
      }
      if (v === null || v === undefined) return null;
      return JSON.parse(v as string) as StorageValue<S>;
    },
    setItem: (name, value) => {
      if (!read.has(name)) return;
      // Started and not awaited by the store; a failure is logged by setSetting.
      writerOf(name, minIntervalMs).offer(JSON.stringify(value));
    },
    removeItem: (name) => settingsStorage.removeItem(name),
  };
}

// Persistence options shared by the three persisted stores.
export function persistOptions<S, P = Partial<S>>(name: string, extra: Partial<PersistOptions<S, P>> = {}): PersistOptions<S, P> {
  return {
    name,
    version: 0,
    storage: jsonTextStorage<P>(),
    merge: (persisted, current) => (persisted ? deepMerge(current, persisted) : current),
    ...extra,
  } as PersistOptions<S, P>;
}
