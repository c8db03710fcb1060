// The framework's plug-ins as the page calls them.
import { invoke, listen, ready, type InvokeOptions } from "./bridge";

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

export const relaunch = (): Promise<void> => invoke("plugin:process|restart");

// The native menu: resources made in the core, named by their resource ids.
export type MenuKind = "Menu" | "Submenu" | "MenuItem" | "Predefined";
export interface MenuResource {
  rid: number;
  id: string;
  kind: MenuKind;
}
export interface MenuItemOptions {
  id?: string;
  text?: string;
  enabled?: boolean;
  accelerator?: string;
  items?: MenuResource[];
  item?: "Separator";
}
export async function newMenuResource(kind: MenuKind, options: MenuItemOptions): Promise<MenuResource> {
  const { items, ...rest } = options;
  const [rid, id] = await invoke<[number, string]>("plugin:menu|new", {
    kind,
    options: items ? { ...rest, items: items.map((i) => [i.rid, i.kind]) } : rest,
  });
  return { rid, id, kind };
}
export async function getMenuChild(parent: MenuResource, id: string): Promise<MenuResource | null> {
  const r = await invoke<[number, string, MenuKind] | null>("plugin:menu|get", { rid: parent.rid, kind: parent.kind, id });
  return r ? { rid: r[0], id: r[1], kind: r[2] } : null;
}
export const setMenuText = (item: MenuResource, text: string): Promise<void> => invoke("plugin:menu|set_text", { rid: item.rid, kind: item.kind, text });
export const setAsWindowMenu = (menu: MenuResource): Promise<void> => invoke("plugin:menu|set_as_window_menu", { rid: menu.rid });
export const setAsAppMenu = (menu: MenuResource): Promise<void> => invoke("plugin:menu|set_as_app_menu", { rid: menu.rid });

// The self-update plug-in.
export interface Update {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  // The core offered this version already in this run (to this page before
  // it was loaded again, or to another).
  offeredBefore?: boolean;
}
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number } }
  | { event: "Progress"; data: { chunkLength: number; received?: number } }
  | { event: "Finished"; data: Record<string, never> };
// The download and install under way in the core, which a page that comes
// (again) while it runs shows: the bytes received so far and the total (0
// when unknown).
export interface RunningUpdate {
  rid: number;
  version: string;
  contentLength: number;
  received: number;
}
export const checkForUpdate = (): Promise<Update | null> => invoke("plugin:updater|check");
// Ends the update's download: `downloadAndInstall` then rejects.
export const cancelDownload = (update: { rid: number }): Promise<void> => invoke("plugin:updater|cancel", { rid: update.rid });

// Follows the reports of the download `rid` (once known) until its end:
// resolves after "Finished", rejects with the reason on "Failed". Reports
// that come before the id is known are kept for it.
function followReports(onEvent: (e: DownloadEvent) => void) {
  let rid: number | null = null;
  let stop: () => void = () => undefined;
  const early: { rid: number; event: string; data: unknown }[] = [];
  let settle: { resolve: () => void; reject: (why: string) => void } | null = null;
  const handle = (payload: { rid: number; event: string; data: unknown }) => {
    if (payload.rid !== rid || !settle) return;
    if (payload.event === "Failed") {
      settle.reject((payload.data as { message?: string })?.message ?? "the update failed");
      return;
    }
    onEvent({ event: payload.event, data: payload.data } as DownloadEvent);
    if (payload.event === "Finished") settle.resolve();
  };
  const done = new Promise<void>((resolve, reject) => {
    settle = { resolve, reject };
  });
  void listen<{ rid: number; event: string; data: unknown }>("updater-download", ({ payload }) => {
    if (rid === null) early.push(payload);
    else handle(payload);
  }).then((u) => (stop = u));
  return {
    done,
    follow(id: number) {
      rid = id;
      for (const p of early.splice(0)) handle(p);
    },
    stop: () => stop(),
  };
}

// Resolves once the update is verified and installed, after the "Finished"
// report; rejects with the reason when it is not.
export async function downloadAndInstall(update: Update, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const reports = followReports(onEvent);
  try {
    await ready;
    reports.follow(update.rid);
    await invoke("plugin:updater|download_and_install", { rid: update.rid });
    await reports.done;
  } finally {
    reports.stop();
  }
}

// The download under way in the core, followed to its end as
// `downloadAndInstall` does, with `onRunning` called first; false when none
// runs.
export async function followRunningDownload(onRunning: (r: RunningUpdate) => void, onEvent: (e: DownloadEvent) => void): Promise<boolean> {
  const reports = followReports(onEvent);
  try {
    await ready;
    const running = await invoke<RunningUpdate | null>("plugin:updater|running");
    if (!running) return false;
    onRunning(running);
    reports.follow(running.rid);
    await reports.done;
    return true;
  } finally {
    reports.stop();
  }
}
