// The settings-store file "in.dravel.korvel" and the persistence adapter of
// the page's persisted stores.
import type { PersistOptions, PersistStorage, StorageValue } from "zustand/middleware";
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

// The JSON text layer between a store and `settingsStorage`: the envelope
// {"state", "version"} is stored as compact JSON text.
export function jsonTextStorage<S>(): PersistStorage<S> {
  return {
    getItem: async (name) => {
      const v = await settingsStorage.getItem(name);
      if (v === null || v === undefined) return null;
      return JSON.parse(v as string) as StorageValue<S>;
    },
    setItem: (name, value) => {
      // Started and not awaited by the store; a failure is logged by setSetting.
      settingsStorage.setItem(name, JSON.stringify(value)).catch(() => undefined);
    },
    removeItem: (name) => settingsStorage.removeItem(name),
  };
}

// Persistence options shared by the three persisted stores.
export function persistOptions<S, P = Partial<S>>(
  name: string,
  extra: Partial<PersistOptions<S, P>> = {},
): PersistOptions<S, P> {
  return {
    name,
    version: 0,
    storage: jsonTextStorage<P>(),
    merge: (persisted, current) => (persisted ? deepMerge(current, persisted) : current),
    ...extra,
  } as PersistOptions<S, P>;
}
