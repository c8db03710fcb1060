// The rows of the "Keyboard Shortcuts" sheet: a description and the key text
// on each platform.
export type Platform = "macos" | "windows" | "linux";
export interface ShortcutRow {
  description: string;
  keys: Record<Platform, string>;
}

const same = (k: string) => ({ macos: k, windows: k, linux: k });
const cmd = (mac: string, other: string) => ({ macos: mac, windows: other, linux: other });

export const shortcutRows: ShortcutRow[] = [
  { description: "Show/hide side panels", keys: same("Tab") },
  { description: "Show/hide side panels", keys: same("Shift + Tab") },
  { description: "Show/hide toolbar", keys: same("T") },
  { description: "Show/hide filmstrip", keys: same("F6") },
  { description: "Show/hide left panel", keys: same("F7") },
  { description: "Show/hide right panel", keys: same("F8") },
  { description: "Enter loupe view", keys: cmd("E or Return", "E or Enter") },
  { description: "Go to Grid view", keys: same("G or Esc") },
  { description: "Switch from grid to loupe view", keys: same("Spacebar or E") },
  { description: "Open export dialog", keys: cmd("Cmd+Shift+E", "Ctrl+Shift+E") },
  { description: "Add previous/next photo to selection", keys: same("Shift + Left/Right Arrow") },
  { description: "Set star rating", keys: same("1-5") },
  { description: "Set star rating and select next photo", keys: same("Shift + 1-5") },
  { description: "Remove star rating", keys: same("0") },
  { description: "Remove star rating and select next image", keys: same("Shift + 0") },
  { description: "Flag photo as a pick", keys: same("P") },
  { description: "Flag photo as a pick and select next image", keys: same("Shift + P") },
  { description: "Flag photo as reject", keys: same("X") },
  { description: "Flag photo as reject and select next image", keys: same("Shift + X") },
  { description: "Unflag photo", keys: same("U") },
  { description: "Unflag photo and select next photo", keys: same("Shift + U") },
  { description: "Assign a red label", keys: same("6") },
  { description: "Assign a yellow label", keys: same("7") },
  { description: "Assign a green label", keys: same("8") },
  { description: "Assign a blue label", keys: same("9") },
  { description: "Assign a color label and go to next image", keys: same("Shift + 6 - 9") },
  // The filter bar's key is the backslash.
  { description: "Show/hide library filter pane", keys: same("\\") },
  { description: "Select all images", keys: cmd("Cmd + A", "Ctrl + A") },
  { description: "Deselect all images", keys: cmd("Cmd + Shift + A or Cmd + D", "Ctrl + Shift + A or Ctrl + D") },
  { description: "Select multiple discrete photos", keys: cmd("Cmd + Click", "Ctrl + Click") },
  { description: "Select multiple contiguous photos", keys: same("Shift + Click") },
  { description: "Increase grid size", keys: same("=") },
  { description: "Decrease grid size", keys: same("-") },
  { description: "Go to beginning/end of grid view", keys: same("Home / End") },
  { description: "Scroll up/down grid thumbnails", keys: same("Page Up / Page Down on full sized keyboards") },
];

// The key text of a row on the platform the framework reports; "macos"
// until it is known, nothing on a platform without a column.
export function keyText(row: ShortcutRow, platform: string | undefined): string {
  const p = platform ?? "macos";
  return p === "macos" || p === "windows" || p === "linux" ? row.keys[p] : "";
}
