// The framework's plug-ins as the page calls them.
import { invoke, type InvokeOptions } from "./bridge";

// A settings-store file in the application data folder.
export class Store {
  constructor(readonly path: string) {}
  static async load(path: string): Promise<Store> {
    await invoke("plugin:store|load", { path });
    return new Store(path);
  }
  async get<T>(key: string): Promise<T | undefined> {
    const v = await invoke<T | null>("plugin:store|get", { path: this.path, key });
    return v === null ? undefined : v;
  }
  set(key: string, value: unknown, options?: InvokeOptions): Promise<void> {
    return invoke("plugin:store|set", { path: this.path, key, value }, options);
  }
  delete(key: string): Promise<boolean> {
    return invoke("plugin:store|delete", { path: this.path, key });
  }
  save(): Promise<void> {
    return invoke("plugin:store|save", { path: this.path });
  }
}

export interface OpenOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}
export function openDialog(options: OpenOptions): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { ...options });
}
export interface AskOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}
export function ask(message: string, options: AskOptions = {}): Promise<boolean> {
  return invoke("plugin:dialog|ask", { message, ...options });
}

export const platform = (): Promise<string> => invoke("plugin:os|platform");
export const exit = (code = 0): Promise<void> => invoke("plugin:process|exit", { code });
export const getName = (): Promise<string> => invoke("plugin:app|name");
export const getVersion = (): Promise<string> => invoke("plugin:app|version");
export const homeDir = (): Promise<string> => invoke("plugin:path|resolve_directory", { directory: "home" });
export const appDataDir = (): Promise<string> => invoke("plugin:path|resolve_directory", { directory: "appData" });
export const join = (...paths: string[]): Promise<string> => invoke("plugin:path|join", { paths });
export const resolve = (...paths: string[]): Promise<string> => invoke("plugin:path|resolve", { paths });
// A folder name resolved against the home folder ("Documents" → ~/Documents).
export const resolveInHome = (name: string): Promise<string> => invoke("plugin:path|resolve_directory", { directory: "home", path: name });
