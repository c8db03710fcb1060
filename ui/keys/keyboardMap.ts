// The page-wide keyboard map.
import { useEffect, useRef } from "react";
import { closeDeleteConfirmation, confirmDeleteRejected, confirmDeleteSelected, isDeleteSelectedOpen } from "../dialogs/deleteImages";
import { useAppStore } from "../state/appStore";
import { useModalStore } from "../state/modalStore";
import { returnToFit } from "../loupe/fitRequest";
import { isEditable, matches, parseCombo, type Combo, type KeyLike } from "./match";
import { extendSelection, rowMove, type Direction } from "./moves";

// The panel switches, as the native menu hands them out (it also rewrites
// its item texts); `storeToggles` are the same switches without a menu.
export interface PanelToggles {
  toggleToolbarVisibility(): void;
  toggleFilterBarVisibility(): void;
  toggleLeftPanelVisibility(): void;
  toggleRightPanelVisibility(): void;
  toggleSidePanelsVisibility(): void;
  toggleFilmstripVisibility(): void;
}

// Both side panels go together: a hidden one is shown, or both are hidden.
export function toggleSidePanels() {
  const s = useAppStore.getState();
  const { showLeftPanel, showRightPanel } = s.config.ui;
  if (showLeftPanel && showRightPanel) {
    s.toggleLeftPanel();
    s.toggleRightPanel();
  } else {
    if (!showLeftPanel) s.toggleLeftPanel();
    if (!showRightPanel) s.toggleRightPanel();
  }
}

export const storeToggles = (): PanelToggles => ({
  toggleToolbarVisibility: () => useAppStore.getState().toggleToolbar(),
  toggleFilterBarVisibility: () => useAppStore.getState().toggleFilterBar(),
  toggleLeftPanelVisibility: () => useAppStore.getState().toggleLeftPanel(),
  toggleRightPanelVisibility: () => useAppStore.getState().toggleRightPanel(),
  toggleSidePanelsVisibility: toggleSidePanels,
  toggleFilmstripVisibility: () => useAppStore.getState().toggleFilmstrip(),
});

export interface KeyboardMapContext {
  toggles: PanelToggles;
  columnCount(): number;
  rescanFolder(): void;
  openShortcutHelp(): void;
}

type Action = (e: KeyboardEvent) => void;
export interface Binding {
  keys: string[];
  action: Action;
}

const store = () => useAppStore.getState();
const attribute =
  (name: string, value: string | number): Action =>
  (e) =>
    void store().updateImageAttributeForSelectedImages(name, value, e.getModifierState?.("CapsLock") || e.shiftKey);
const allIndices = () => store().selectedPathFiles.map((_, i) => i);

function moveRow(rows: 1 | -1, columns: number) {
  const s = store();
  const to = rowMove(s.selection.activeImageIndex, columns, s.selectedPathFiles.length, rows);
  if (to !== null) s.selectImage(to, false, false);
}

function extend(dir: Direction, columns: number) {
  const s = store();
  const change = extendSelection(s.selection.selectedImageIndices, s.selection.activeImageIndex, columns, s.selectedPathFiles.length, dir);
  if (change.add) s.addToSelection(change.add);
  if (change.remove) s.removeFromSelection(change.remove);
}

// Every binding, in the order they are tried. Shift with a digit is matched
// by the digit key's place, so it works whatever the layout puts there.
export function keyBindings(ctx: KeyboardMapContext): Binding[] {
  const t = ctx.toggles;
  const digits = (from: number, to: number, shift: boolean) => Array.from({ length: to - from + 1 }, (_, i) => (shift ? "shift+" : "") + (from + i));
  const ratings = (shift: boolean): Binding[] => digits(0, 5, shift).map((k, i) => ({ keys: [k], action: attribute("rating", i) }));
  // In the single-image view a plain "0" returns the picture to its fitted
  // size and leaves the rating alone; Shift+0 clears the rating in both views.
  const plainZero: Binding = {
    keys: ["0"],
    action: (e) => (store().view === "loupe" ? returnToFit() : attribute("rating", 0)(e)),
  };
  const labels: Binding[] = ["red", "yellow", "green", "blue"].map((c, i) => ({
    keys: [String(6 + i), "shift+" + (6 + i)],
    action: attribute("color_label", c),
  }));
  return [
    { keys: ["ArrowRight", "l"], action: () => store().selectNextImage() },
    { keys: ["ArrowLeft", "h"], action: () => store().selectPrevImage() },
    { keys: ["ArrowDown", "j"], action: () => moveRow(1, ctx.columnCount()) },
    { keys: ["ArrowUp", "k"], action: () => moveRow(-1, ctx.columnCount()) },
    plainZero,
    ...ratings(false).slice(1),
    ...ratings(true),
    ...labels,
    { keys: ["p", "shift+p"], action: attribute("flag", "picked") },
    { keys: ["x", "shift+x"], action: attribute("flag", "rejected") },
    { keys: ["u", "shift+u"], action: attribute("flag", "unpicked") },
    { keys: ["shift+backspace"], action: confirmDeleteSelected },
    { keys: ["mod+backspace"], action: confirmDeleteRejected },
    {
      keys: ["Tab", "shift+Tab"],
      action: () => {
        const m = useModalStore.getState();
        if (!m.exportModal.isOpen && !m.metadataPresetModal.isOpen) t.toggleSidePanelsVisibility();
      },
    },
    { keys: ["F7"], action: () => t.toggleLeftPanelVisibility() },
    { keys: ["F8"], action: () => t.toggleRightPanelVisibility() },
    { keys: ["F6"], action: () => t.toggleFilmstripVisibility() },
    { keys: ["t"], action: () => t.toggleToolbarVisibility() },
    { keys: ["\\"], action: () => t.toggleFilterBarVisibility() },
    { keys: ["g"], action: () => store().changeView("grid") },
    { keys: ["e"], action: () => store().changeView("loupe") },
    { keys: ["Space", "Enter"], action: () => store().selectAndEnlarge(store().selection.activeImageIndex) },
    {
      keys: ["Escape"],
      action: () => {
        if (isDeleteSelectedOpen()) closeDeleteConfirmation();
        else if (store().view === "loupe") store().changeView("grid");
      },
    },
    { keys: ["Shift+ArrowRight", "Shift+l"], action: () => extend("right", ctx.columnCount()) },
    { keys: ["Shift+ArrowLeft", "Shift+h"], action: () => extend("left", ctx.columnCount()) },
    { keys: ["Shift+ArrowUp", "Shift+k"], action: () => extend("up", ctx.columnCount()) },
    { keys: ["Shift+ArrowDown", "Shift+j"], action: () => extend("down", ctx.columnCount()) },
    { keys: ["="], action: () => store().increaseGridSize() },
    { keys: ["-"], action: () => store().decreaseGridSize() },
    { keys: ["mod+k"], action: () => ctx.rescanFolder() },
    { keys: ["shift+?"], action: () => ctx.openShortcutHelp() },
    { keys: ["mod+a"], action: () => store().addToSelection(allIndices()) },
    { keys: ["mod+shift+a", "mod+d"], action: () => store().removeFromSelection(allIndices()) },
  ];
}

// Keys pressed while a modal dialog is up belong to the dialog: Enter
// confirms it, and no key changes the images behind it.
function dialogIsUp(): boolean {
  return typeof document !== "undefined" && document.querySelector('[aria-modal="true"]') !== null;
}

// Runs the first binding whose combination matches; none for keys typed into
// a text field or while a dialog is up. Escape in a field of the window
// (not of a dialog, whose own Escape closes it) leaves the field, so that
// the next keys act on the images again.
export function dispatchKey(bindings: { combos: Combo[]; action: Action }[], e: KeyboardEvent & KeyLike): boolean {
  if (isEditable(e.target)) {
    if (e.key === "Escape" && !dialogIsUp()) (e.target as HTMLElement).blur();
    return false;
  }
  if (dialogIsUp()) return false;
  for (const b of bindings) {
    if (b.combos.some((c) => matches(c, e))) {
      e.preventDefault();
      b.action(e);
      return true;
    }
  }
  return false;
}

// One listener on the document's root element while the shell is shown; it
// reads the context of the moment, so it is installed once.
export function useKeyboardMap(ctx: KeyboardMapContext) {
  const latest = useRef(ctx);
  useEffect(() => {
    latest.current = ctx;
  });
  useEffect(() => {
    const proxy: KeyboardMapContext = {
      toggles: {
        toggleToolbarVisibility: () => latest.current.toggles.toggleToolbarVisibility(),
        toggleFilterBarVisibility: () => latest.current.toggles.toggleFilterBarVisibility(),
        toggleLeftPanelVisibility: () => latest.current.toggles.toggleLeftPanelVisibility(),
        toggleRightPanelVisibility: () => latest.current.toggles.toggleRightPanelVisibility(),
        toggleSidePanelsVisibility: () => latest.current.toggles.toggleSidePanelsVisibility(),
        toggleFilmstripVisibility: () => latest.current.toggles.toggleFilmstripVisibility(),
      },
      columnCount: () => latest.current.columnCount(),
      rescanFolder: () => latest.current.rescanFolder(),
      openShortcutHelp: () => latest.current.openShortcutHelp(),
    };
    const bindings = keyBindings(proxy).map((b) => ({ combos: b.keys.map(parseCombo), action: b.action }));
    const root = document.documentElement;
    const onKey = (e: KeyboardEvent) => void dispatchKey(bindings, e);
    root.addEventListener("keydown", onKey);
    return () => root.removeEventListener("keydown", onKey);
  }, []);
}
