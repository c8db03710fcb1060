// The check boxes of the ingest screen's file grid, apart from their drawing.
import { subfolderProblem } from "../lib/subfolder";

// The files from the anchor to the clicked one, both included, in list
// order whichever comes first. Null when there is no range to make: no
// anchor yet, or the anchor's file is no longer listed (the click then
// counts as a plain one).
export function shiftRange(listed: string[], anchor: string | null, clicked: string): string[] | null {
  if (anchor === null) return null;
  const a = listed.indexOf(anchor);
  const b = listed.indexOf(clicked);
  if (a < 0 || b < 0) return null;
  return listed.slice(Math.min(a, b), Math.max(a, b) + 1);
}

export type CheckboxClick = { kind: "range"; paths: string[] } | { kind: "toggle"; path: string };

// What a click on a tile's check box does, and the anchor after it.
export function checkboxClick(listed: string[], anchor: string | null, clicked: string, shift: boolean): { action: CheckboxClick; anchor: string | null } {
  const range = shift ? shiftRange(listed, anchor, clicked) : null;
  if (range) return { action: { kind: "range", paths: range }, anchor };
  return { action: { kind: "toggle", path: clicked }, anchor: clicked };
}

// The start checks of "Ingest"; the error text, or null to go ahead.
export function startError(s: { selectedImages: string[]; fileDisposition: { type: string; destination?: { path?: string } } }): string | null {
  if (s.selectedImages.length === 0) return "Please select at least one image to ingest";
  if (s.fileDisposition.type !== "add") {
    const path = s.fileDisposition.destination?.path;
    if (!path || path.trim() === "") return "Please select a destination to copy/move file to";
  }
  return null;
}

// What keeps a copy or a move from going where its destination says, by
// field: a subfolder or a date pattern that would lead out of the
// destination folder. Empty when nothing does.
export function destinationProblems(d: { type: string; organizeBy?: { type: string; dateFormat?: string }; destination?: { subfolder?: string | null } }): {
  subfolder?: string;
  dateFormat?: string;
} {
  if (d.type === "add") return {};
  const out: { subfolder?: string; dateFormat?: string } = {};
  const subfolder = subfolderProblem(d.destination?.subfolder ?? "");
  if (subfolder) out.subfolder = subfolder;
  if (d.organizeBy?.type === "date") {
    const format = d.organizeBy.dateFormat ?? "";
    const why = subfolderProblem(format);
    if (why) out.dateFormat = `The date format "${format}" cannot be used: ${why.charAt(0).toLowerCase()}${why.slice(1)}`;
  }
  return out;
}
