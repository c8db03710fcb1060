import { describe, expect, it } from "vitest";
import { keyBindings, storeToggles } from "../keys/keyboardMap";
import { isEditable, matches, parseCombo, type KeyLike } from "../keys/match";
import { extendSelection, rowMove } from "../keys/moves";
import { keyText, shortcutRows } from "../keys/shortcuts";

const ev = (key: string, code: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  key,
  code,
  altKey: false,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  ...mods,
});

describe("matching a key combination", () => {
  it.each([
    ["a letter by its value", "t", ev("t", "KeyT"), true],
    ["a letter by its place on another layout", "a", ev("q", "KeyA"), true],
    ["Ctrl must be released for a plain key", "t", ev("t", "KeyT", { ctrlKey: true }), false],
    ["Meta must be released for a plain key", "t", ev("t", "KeyT", { metaKey: true }), false],
    ["mod is Ctrl", "mod+k", ev("k", "KeyK", { ctrlKey: true }), true],
    ["mod is Meta", "mod+k", ev("k", "KeyK", { metaKey: true }), true],
    ["mod needs one of them", "mod+k", ev("k", "KeyK"), false],
    ["Shift exactly when named", "shift+p", ev("P", "KeyP", { shiftKey: true }), true],
    ["Shift held but not named", "p", ev("P", "KeyP", { shiftKey: true }), false],
    ["Alt exactly when named", "g", ev("g", "KeyG", { altKey: true }), false],
    ["Space by its place", "Space", ev(" ", "Space"), true],
    ["named keys ignore case", "ArrowRight", ev("ArrowRight", "ArrowRight"), true],
    ["Shift+3 giving # on a US layout", "shift+3", ev("#", "Digit3", { shiftKey: true }), true],
    ["Shift+1 giving ! on a US layout", "shift+1", ev("!", "Digit1", { shiftKey: true }), true],
    ["Shift+0 giving = on a German layout", "shift+0", ev("=", "Digit0", { shiftKey: true }), true],
    ["Shift+digit giving a digit on a French layout", "shift+2", ev("2", "Digit2", { shiftKey: true }), true],
    ["a digit by its value on the number pad", "6", ev("6", "Numpad6"), true],
    ["the backslash key", "\\", ev("\\", "Backslash"), true],
    ["the question mark", "shift+?", ev("?", "Slash", { shiftKey: true }), true],
    ["[plus] is the plus key", "[plus]", ev("+", "NumpadAdd"), true],
    ["mod+shift+a", "mod+shift+a", ev("A", "KeyA", { ctrlKey: true, shiftKey: true }), true],
  ])("%s", (_name, combo, e, want) => {
    expect(matches(parseCombo(combo), e)).toBe(want);
  });

  it("keys typed into text fields are left to them", () => {
    const el = (tagName: string, isContentEditable = false) => ({ tagName, isContentEditable }) as unknown as EventTarget;
    expect(isEditable(el("INPUT"))).toBe(true);
    expect(isEditable(el("TEXTAREA"))).toBe(true);
    expect(isEditable(el("SELECT"))).toBe(true);
    expect(isEditable(el("DIV", true))).toBe(true);
    expect(isEditable(el("DIV"))).toBe(false);
    expect(isEditable(null)).toBe(false);
  });
});

describe("the keyboard map", () => {
  const bindings = keyBindings({ toggles: storeToggles(), columnCount: () => 4, rescanFolder: () => {}, openShortcutHelp: () => {} }).map((b) => ({
    keys: b.keys,
    combos: b.keys.map(parseCombo),
  }));
  const hits = (e: KeyLike) => bindings.filter((b) => b.combos.some((c) => matches(c, e))).map((b) => b.keys[0]);

  // Each key press runs at most one action: a digit with Shift must not
  // rate twice (once by its place, once by the character it gives).
  const digitsUS = [")", "!", "@", "#", "$", "%", "^", "&", "*", "("];
  it.each(digitsUS.map((key, d) => [d, key]))("Shift+%i (%s on a US layout) runs exactly one binding", (d, key) => {
    expect(hits(ev(key as string, "Digit" + d, { shiftKey: true }))).toEqual([d <= 5 ? "shift+" + d : String(d)]);
  });
  it.each([
    ["3", ev("3", "Digit3")],
    ["Space", ev(" ", "Space")],
    ["\\", ev("\\", "Backslash")],
    ["mod+backspace", ev("Backspace", "Backspace", { ctrlKey: true })],
    ["shift+backspace", ev("Backspace", "Backspace", { shiftKey: true })],
    ["Shift+ArrowRight", ev("ArrowRight", "ArrowRight", { shiftKey: true })],
    ["mod+shift+a", ev("A", "KeyA", { ctrlKey: true, shiftKey: true })],
  ])("%s runs exactly one binding", (first, e) => {
    expect(hits(e)).toEqual([first]);
  });
  it.each([
    ["Ctrl+T does not toggle the toolbar", ev("t", "KeyT", { ctrlKey: true })],
    ["Alt+E does not open the loupe", ev("e", "KeyE", { altKey: true })],
  ])("%s", (_n, e) => {
    expect(hits(e)).toEqual([]);
  });
});

describe("row moves", () => {
  it.each([
    ["down a row", 1, 4, 10, 1, 5],
    ["down into the last, shorter row", 5, 4, 10, 1, 9],
    ["no row below", 7, 4, 10, 1, null],
    ["up a row", 5, 4, 10, -1, 1],
    ["up from the first row", 3, 4, 10, -1, null],
    ["an empty list", 0, 4, 0, 1, null],
  ] as const)("%s", (_n, active, columns, length, rows, want) => {
    expect(rowMove(active, columns, length, rows)).toBe(want);
  });
});

describe("extending the selection", () => {
  it.each([
    ["right from one image", [5], 5, "right", { add: [6] }],
    ["right past the active one", [5, 6], 5, "right", { add: [7] }],
    ["right shrinks a selection left of the active", [3, 4, 5], 5, "right", { remove: [3] }],
    ["left from one image", [5], 5, "left", { add: [4] }],
    ["left shrinks a selection right of the active", [5, 6, 7], 5, "left", { remove: [7] }],
    ["up from one image adds the row above", [9], 9, "up", { add: [8, 7, 6, 5] }],
    ["up stops at the first image", [2], 2, "up", { add: [1, 0] }],
    ["up shrinks a selection below the active", [5, 6, 7, 8, 9, 10, 11], 5, "up", { remove: [11, 10, 9, 8] }],
    ["up never removes the active one", [5, 6, 7], 5, "up", { remove: [7, 6] }],
    ["down from one image adds the row below", [1], 1, "down", { add: [2, 3, 4, 5] }],
    ["down stops at the last image", [8], 8, "down", { add: [9] }],
    ["down shrinks a selection above the active", [1, 2, 3, 4, 5, 6, 7], 7, "down", { remove: [1, 2, 3, 4] }],
    ["down never removes the active one", [5, 6, 7], 7, "down", { remove: [5, 6] }],
    ["nothing with an empty selection", [], 0, "down", {}],
  ] as const)("%s", (_n, selected, active, dir, want) => {
    expect(extendSelection([...selected], active, 4, 10, dir)).toEqual(want);
  });
});

describe("the shortcut sheet", () => {
  const row = (n: number) => shortcutRows[n - 1];
  it("has 35 rows; rows 1 and 2 share a description", () => {
    expect(shortcutRows).toHaveLength(35);
    expect(row(1).description).toBe(row(2).description);
  });
  it.each([
    [28, "linux", "Ctrl + A"],
    [29, "windows", "Ctrl + Shift + A or Ctrl + D"],
    [28, "macos", "Cmd + A"],
    [28, undefined, "Cmd + A"],
    [28, "freebsd", ""],
    [7, "linux", "E or Enter"],
    [27, "linux", "\\"],
  ] as const)("row %i on %s reads %j", (n, platform, want) => {
    expect(keyText(row(n), platform)).toBe(want);
  });
  it("the filter pane's row names the key that toggles it", () => {
    const filterRow = shortcutRows.find((r) => r.description === "Show/hide library filter pane")!;
    expect(matches(parseCombo(filterRow.keys.linux), ev("\\", "Backslash"))).toBe(true);
  });
});
