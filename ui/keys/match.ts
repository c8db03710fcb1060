// Key combinations: "mod+shift+a", "shift+?", "ArrowRight", "[plus]".
//
// A combination matches a key-down event when exactly its modifiers are held
// ("mod" is Ctrl or Meta, whichever is held) and its key is the event's key
// value or the key at the event's physical position: "a" is also the key in
// the A position, "Space" the space bar, and "3" the digit key in the 3
// position, whatever character the keyboard's layout puts there with Shift.

export interface KeyLike {
  key: string;
  code: string;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

export interface Combo {
  alt: boolean;
  ctrl: boolean;
  meta: boolean;
  mod: boolean;
  shift: boolean;
  key: string;
}

const MODIFIERS = new Set(["alt", "ctrl", "meta", "mod", "shift"]);

export function parseCombo(text: string): Combo {
  const parts = text
    .toLowerCase()
    .split("+")
    .map((p) => p.trim());
  const has = (m: string) => parts.includes(m);
  const key = parts.find((p) => !MODIFIERS.has(p)) ?? "";
  return { alt: has("alt"), ctrl: has("ctrl"), meta: has("meta"), mod: has("mod"), shift: has("shift"), key: key === "[plus]" ? "+" : key };
}

// The names an event's key goes by: its value and its physical position.
export function keyNames(e: Pick<KeyLike, "key" | "code">): string[] {
  const names = [e.key.toLowerCase()];
  const code = e.code ?? "";
  if (code.startsWith("Key")) names.push(code.slice(3).toLowerCase());
  else if (code.startsWith("Digit")) names.push(code.slice(5));
  else if (code) names.push(code.toLowerCase());
  return names;
}

export function matches(combo: Combo, e: KeyLike): boolean {
  if (e.altKey !== combo.alt) return false;
  if (combo.mod) {
    if (!e.ctrlKey && !e.metaKey) return false;
  } else if (e.ctrlKey !== combo.ctrl || e.metaKey !== combo.meta) return false;
  if (e.shiftKey !== combo.shift) return false;
  return combo.key !== "" && keyNames(e).includes(combo.key);
}

// Keys typed into a text field belong to the field.
export function isEditable(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el.isContentEditable === true;
}
