// The native menu bar: built through the core's menu plug-in, its item texts
// following the panel switches, its chosen items run here.
import { useEffect, useRef } from "react";
import { toggleSidePanels } from "../keys/keyboardMap";
import { listen } from "../platform/bridge";
import { appDataDir, getMenuChild, newMenuResource, setAsAppMenu, setAsWindowMenu, setMenuText, type MenuResource } from "../platform/plugins";
import { useAppStore, type AppState } from "../state/appStore";
import { show_item_in_folder } from "../state/client";
import { useModalStore } from "../state/modalStore";

export interface MenuItemSpec {
  id: string;
  text: string;
  accelerator?: string;
}
export type MenuEntry = MenuItemSpec | "separator";
export interface SubmenuSpec {
  id: string;
  text: string;
  items: MenuEntry[];
}

type Config = AppState["config"];

const hideShow = (on: boolean, what: string) => (on ? "Hide " : "Show ") + what;
export const sidePanelsText = (ui: Config["ui"]) => hideShow(ui.showLeftPanel && ui.showRightPanel, "Side Panels");
export const autoAdvanceText = (on: boolean) => (on ? "✓ Auto Advance" : "Auto Advance");

// The four submenus, their texts read from the state at build time.
export function menuTree(appName: string, config: Config): SubmenuSpec[] {
  const ui = config.ui;
  return [
    { id: "app_submenu", text: appName, items: [] },
    {
      id: "file_submenu",
      text: "File",
      items: [
        { id: "export", text: "Export", accelerator: "Shift+Cmd+E" },
        { id: "backup_catalog", text: "Backup catalog", accelerator: "Shift+Cmd+B" },
        "separator",
        { id: "get_data_dir_path", text: "Open data folder" },
        "separator",
        { id: "quit_app", text: "Quit " + appName, accelerator: "Cmd+Q" },
      ],
    },
    {
      id: "photo_submenu",
      text: "Photo",
      items: [
        { id: "toggle_auto_advance", text: autoAdvanceText(config.autoAdvance), accelerator: "" },
        { id: "delete_selected_photos", text: "Delete selected photos", accelerator: "Shift+backspace" },
        { id: "delete_rejected_photos", text: "Delete rejected photos", accelerator: "Cmd+Backspace" },
      ],
    },
    {
      id: "view_submenu",
      text: "View",
      items: [
        { id: "toggle_toolbar", text: hideShow(ui.showToolbar, "Toolbar"), accelerator: "T" },
        "separator",
        { id: "toggle_filter_bar", text: hideShow(ui.showFilterBar, "Filter Bar"), accelerator: "\\" },
        "separator",
        { id: "toggle_left_panel", text: hideShow(ui.showLeftPanel, "Left Panel"), accelerator: "F7" },
        { id: "toggle_right_panel", text: hideShow(ui.showRightPanel, "Right Panel"), accelerator: "F8" },
        { id: "toggle_side_panels", text: sidePanelsText(ui), accelerator: "Tab" },
        "separator",
        { id: "toggle_filmstrip", text: hideShow(ui.showFilmstrip, "Filmstrip"), accelerator: "F6" },
        "separator",
        { id: "increase_grid_size", text: "Increase Grid Size", accelerator: "=" },
        { id: "decrease_grid_size", text: "Decrease Grid Size", accelerator: "-" },
        "separator",
        { id: "grid_view", text: "Grid", accelerator: "G" },
        { id: "loupe_view", text: "Loupe", accelerator: "E" },
      ],
    },
  ];
}

async function buildMenu(tree: SubmenuSpec[]): Promise<MenuResource> {
  const submenus: MenuResource[] = [];
  for (const sub of tree) {
    const items: MenuResource[] = [];
    for (const entry of sub.items)
      items.push(
        entry === "separator"
          ? await newMenuResource("Predefined", { item: "Separator" })
          : await newMenuResource("MenuItem", { id: entry.id, text: entry.text, enabled: true, accelerator: entry.accelerator }),
      );
    submenus.push(await newMenuResource("Submenu", { id: sub.id, text: sub.text, enabled: true, items }));
  }
  const menu = await newMenuResource("Menu", { id: "mainMenu", items: submenus });
  if (navigator.userAgent.includes("Macintosh")) await setAsAppMenu(menu);
  else await setAsWindowMenu(menu);
  return menu;
}

export interface NativeMenuToggles {
  toggleToolbarVisibility(): void;
  toggleFilterBarVisibility(): void;
  toggleLeftPanelVisibility(): void;
  toggleRightPanelVisibility(): void;
  toggleSidePanelsVisibility(): void;
  toggleFilmstripVisibility(): void;
}

// The installed menu; before the first installation has finished there is
// none, and text changes wait for it.
let installed: MenuResource | null = null;
// The texts of the installed menu's items as they were last set, by
// submenu and item id.
let shown = new Map<string, Map<string, string>>();

// The texts that follow the state, by submenu, read from the state now.
function stateTexts(): Map<string, [string, string][]> {
  const config = useAppStore.getState().config;
  const ui = config.ui;
  return new Map([
    ["photo_submenu", [["toggle_auto_advance", autoAdvanceText(config.autoAdvance)]]],
    [
      "view_submenu",
      [
        ["toggle_toolbar", hideShow(ui.showToolbar, "Toolbar")],
        ["toggle_filter_bar", hideShow(ui.showFilterBar, "Filter Bar")],
        ["toggle_left_panel", hideShow(ui.showLeftPanel, "Left Panel")],
        ["toggle_right_panel", hideShow(ui.showRightPanel, "Right Panel")],
        ["toggle_side_panels", sidePanelsText(ui)],
        ["toggle_filmstrip", hideShow(ui.showFilmstrip, "Filmstrip")],
      ],
    ],
  ]);
}

// One run at a time sets the texts, each read from the state just before it
// is sent, and runs again while toggles come in meanwhile: however quickly
// the toggles follow each other and however the calls overtake each other
// in the core, the last texts set are those of the last state.
let stale = false;
let running = false;
async function syncTexts() {
  stale = true;
  if (running) return;
  running = true;
  try {
    while (stale && installed) {
      stale = false;
      const menu = installed;
      for (const [submenuId, texts] of stateTexts()) {
        const sub = await getMenuChild(menu, submenuId);
        if (!sub) continue;
        const known = shown.get(submenuId) ?? new Map<string, string>();
        shown.set(submenuId, known);
        for (const [id, text] of texts) {
          if (known.get(id) === text) continue;
          const item = await getMenuChild(sub, id);
          if (!item) continue;
          await setMenuText(item, text);
          known.set(id, text);
        }
        // A new menu was installed meanwhile: start again on it.
        if (menu !== installed) break;
      }
      if (menu !== installed) stale = true;
    }
  } catch (e) {
    console.error("Error setting the menu texts", e);
  } finally {
    running = false;
  }
}

// Each toggle changes the state first, then the texts of the installed menu.
const after = (run: (s: AppState) => void) => () => {
  run(useAppStore.getState());
  void syncTexts();
};

export const toggles: NativeMenuToggles & { toggleAutoAdvance(): void } = {
  toggleToolbarVisibility: after((s) => s.toggleToolbar()),
  toggleFilterBarVisibility: after((s) => s.toggleFilterBar()),
  toggleFilmstripVisibility: after((s) => s.toggleFilmstrip()),
  toggleLeftPanelVisibility: after((s) => s.toggleLeftPanel()),
  toggleRightPanelVisibility: after((s) => s.toggleRightPanel()),
  toggleSidePanelsVisibility: after(() => toggleSidePanels()),
  toggleAutoAdvance: after((s) => s.toggleAutoAdvance()),
};

// Builds and installs the menu (again whenever the application name
// changes), runs the chosen items, and gives the panel toggles that keep
// the menu's texts current.
export function useNativeMenu(appName: string, openDeleteSelected: () => void, openDeleteRejected: () => void): NativeMenuToggles {
  // Built once the persisted state is restored, so that its texts follow it.
  const hydrated = useAppStore((s) => s._hasHydrated);
  useEffect(() => {
    if (!hydrated) return;
    let alive = true;
    const tree = menuTree(appName, useAppStore.getState().config);
    buildMenu(tree)
      .then((menu) => {
        if (!alive) return;
        installed = menu;
        shown = new Map(tree.map((sub) => [sub.id, new Map(sub.items.flatMap((i) => (i === "separator" ? [] : [[i.id, i.text] as [string, string]])))]));
        // Toggles made while it was being built.
        void syncTexts();
      })
      .catch((e) => console.error("Error building the menu", e));
    return () => {
      alive = false;
    };
  }, [appName, hydrated]);

  // The latest delete openers, for the listener below.
  const openers = useRef({ openDeleteSelected, openDeleteRejected });
  useEffect(() => {
    openers.current = { openDeleteSelected, openDeleteRejected };
  }, [openDeleteSelected, openDeleteRejected]);

  useEffect(() => {
    let stop: (() => void) | undefined;
    let alive = true;
    void listen<{ id: string }>("korvel-menu", ({ payload }) => runMenuItem(payload?.id, openers.current)).then((u) => {
      if (alive) stop = u;
      else u();
    });
    return () => {
      alive = false;
      stop?.();
    };
  }, []);

  return toggles;
}

function runMenuItem(id: string | undefined, openers: { openDeleteSelected(): void; openDeleteRejected(): void }) {
  const t = toggles;
  const store = useAppStore.getState();
  const modals = useModalStore.getState();
  switch (id) {
    case "export":
      return modals.openExportModal();
    case "backup_catalog":
    case "quit_app":
      return modals.openBackupDialog();
    case "get_data_dir_path":
      return void appDataDir()
        .then((dir) => show_item_in_folder(dir))
        .catch(() => undefined);
    case "toggle_auto_advance":
      return t.toggleAutoAdvance();
    case "delete_selected_photos":
      return openers.openDeleteSelected();
    case "delete_rejected_photos":
      return openers.openDeleteRejected();
    case "toggle_toolbar":
      return t.toggleToolbarVisibility();
    case "toggle_filter_bar":
      return t.toggleFilterBarVisibility();
    case "toggle_left_panel":
      return t.toggleLeftPanelVisibility();
    case "toggle_right_panel":
      return t.toggleRightPanelVisibility();
    case "toggle_side_panels":
      return t.toggleSidePanelsVisibility();
    case "toggle_filmstrip":
      return t.toggleFilmstripVisibility();
    case "increase_grid_size":
      return store.increaseGridSize();
    case "decrease_grid_size":
      return store.decreaseGridSize();
    case "grid_view":
      return store.changeView("grid");
    case "loupe_view":
      return store.changeView("loupe");
  }
}
