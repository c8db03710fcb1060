// What the ingest progress row makes of one "ingest-progress" event.

// One file's result: {"Ok": [image id, image path]} or {"Err": {msg, image_path}}.
// A file left out because the catalog holds it already comes as "Ok" with
// the image it is and "duplicate": true.
// One catalogued where it lies, outside the destination (a card looked at
// before its ingest), has "in_place": true besides: it was not brought.
export type IngestResult = { Ok: [number, string]; duplicate?: boolean; in_place?: boolean } | { Err: { msg: string; image_path: string } };
export type IngestProgressPayload = [IngestResult[], number];

export const INGEST_EVENT_DELAY_MS = 3000;
export const HIDE_AFTER_MS = 3000;

const alreadyInCatalog = (r: IngestResult) => !!r && "Ok" in r && r.duplicate === true;

// The paths of the files that landed in the catalog (not those it held
// already).
export function landedPaths(results: IngestResult[]): string[] {
  const out: string[] = [];
  for (const r of results) if (r && "Ok" in r && Array.isArray(r.Ok) && !alreadyInCatalog(r)) out.push(String(r.Ok[1]));
  return out;
}

// How many files were left out as already in the catalog, and how many of
// those because the catalog holds them where they lie.
export const skippedCount = (results: IngestResult[]) => results.filter(alreadyInCatalog).length;
export const inPlaceCount = (results: IngestResult[]) => results.filter((r) => alreadyInCatalog(r) && "Ok" in r && r.in_place === true).length;

// How an ingest ended, told in its row in place of "Ingest complete!"
// when files failed or were left out; null when every file came in.
export interface IngestOutcome {
  failed: number;
  skipped: number;
  total: number;
  // Of the skipped, those catalogued where they lie.
  inPlace?: number;
}
const files = (n: number) => (n === 1 ? "1 file" : `${n} files`);
// Files catalogued on the card itself are not in the library: how to bring them.
const inPlaceText = (n: number) =>
  `${n === 1 ? "1 file is" : `${n} files are`} catalogued on the card itself, not in the library: clear ` +
  `"Don't ingest suspected duplicates" to ingest ${n === 1 ? "it" : "them"} (a move takes ${n === 1 ? "its" : "their"} marks along)`;
export function outcomeText({ failed, skipped, total, inPlace = 0 }: IngestOutcome): string | null {
  const held = skipped - inPlace;
  const already = held > 0 ? `${held} already in the catalog` : "";
  const onCard = inPlace > 0 ? inPlaceText(inPlace) : "";
  if (failed > 0) return [`${failed} of ${files(total)} failed`, already, onCard].filter((t) => t !== "").join(", ");
  if (skipped === 0) return null;
  if (inPlace > 0) {
    const head = skipped === total ? "Nothing ingested" : `Ingest complete! ${skipped} of ${files(total)} skipped`;
    return `${head}: ` + [already, onCard].filter((t) => t !== "").join("; ");
  }
  if (skipped === total) return `Nothing ingested: ${files(total)} already in the catalog`;
  return `Ingest complete! ${skipped} of ${files(total)} skipped as already in the catalog`;
}

// True when a landed file lies under a selected folder (by text prefix), so
// the main window's list must be read again.
export function touchesSelection(paths: string[], selectedDirPaths: string[]): boolean {
  return paths.some((p) => selectedDirPaths.some((dir) => p.startsWith(dir)));
}

// The event that ends an ingest: no results and 100 percent. It is shown at
// once rather than after the throttle's wait, so that the end of a short
// ingest is not told seconds late.
export const isLastEvent = (payload: IngestProgressPayload) =>
  Array.isArray(payload) && Array.isArray(payload[0]) && payload[0].length === 0 && Number(payload[1]) >= 100;

// A file that was not ingested: the path it was taken from (empty when
// the core could not name it) and the core's message.
export interface FailedFile {
  path: string;
  msg: string;
}

export function failedFiles(results: IngestResult[]): FailedFile[] {
  const out: FailedFile[] = [];
  for (const r of results)
    if (r && typeof r === "object" && "Err" in r && r.Err) out.push({ path: String(r.Err.image_path ?? ""), msg: String(r.Err.msg ?? "") });
  return out;
}

// The core's message of a failed file told as the photographer would say
// it; a message of another kind is shown as it is.
const causes: [RegExp, string][] = [
  [/Read-only file system/, "the destination cannot be written to (read-only)"],
  [/File exists/, "a file of that name is already in the destination"],
  [/No space left on device|Disk quota exceeded/, "the destination is full"],
  [/Not a directory/, "a file stands where the destination folder should be"],
  [/Permission denied|Operation not permitted/, "no permission to write to the destination"],
  [/No such file or directory/, "the photo or its destination folder is gone"],
  [/Error getting destination image path/, "its destination folder could not be worked out"],
  [/not valid UTF-8/, "its name is not valid text"],
  [/Error inserting image into db/, "it could not be entered into the catalog"],
  [/was written to after it was copied/, "it changed while it was being moved, and was left where it is"],
];
export function failureCause(msg: string): string {
  // A moved photo that failed after its move says where it is now.
  const at = /; the photo is at (.+)$/.exec(msg);
  for (const [pattern, words] of causes) if (pattern.test(msg)) return at ? `${words}; the photo is at ${at[1]}` : words;
  return msg;
}

const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);
export const NAMED_FAILURES = 3;

// The notice of an ingest whose files failed: how many (`count`, when more
// failed than are listed), and the first few by name with their causes.
export function failureNotice(failed: FailedFile[], count = failed.length): { title: string; message: string } {
  const n = Math.max(count, failed.length);
  const title = n === 1 ? "1 file could not be ingested" : `${n} files could not be ingested`;
  const lines = failed.slice(0, NAMED_FAILURES).map((f) => (f.path ? `${fileName(f.path)}: ${failureCause(f.msg)}` : failureCause(f.msg)));
  if (n > NAMED_FAILURES) lines.push(`and ${n - NAMED_FAILURES} more`);
  return { title, message: lines.join("\n") };
}

// The first event of an ingest: no results yet, at most its first percent.
export const isFirstEvent = (payload: IngestProgressPayload) =>
  Array.isArray(payload) && Array.isArray(payload[0]) && payload[0].length === 0 && Number(payload[1]) <= 3;

// The runs whose end this tab has told, so that a reload tells the end of
// an ingest once.
const TOLD_KEY = "korvel-ingest-told";
const told = (): string[] => {
  try {
    return JSON.parse(sessionStorage.getItem(TOLD_KEY) ?? "[]") as string[];
  } catch {
    return [];
  }
};
export const endTold = (id: string) => told().includes(id);
export function markEndTold(id: string) {
  try {
    sessionStorage.setItem(TOLD_KEY, JSON.stringify([...told().filter((t) => t !== id), id].slice(-20)));
  } catch {
    // No session storage: told again after a reload, at worst.
  }
}
