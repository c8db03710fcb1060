// What the ingest progress row makes of one "ingest-progress" event.

// One file's result: {"Ok": [image id, image path]} or {"Err": {msg, image_path}}.
export type IngestResult = { Ok: [number, string] } | { Err: { msg: string; image_path: string } };
export type IngestProgressPayload = [IngestResult[], number];

export const INGEST_EVENT_DELAY_MS = 3000;
export const HIDE_AFTER_MS = 3000;

// The paths of the files that landed in the catalog.
export function landedPaths(results: IngestResult[]): string[] {
  const out: string[] = [];
  for (const r of results) if (r && "Ok" in r && Array.isArray(r.Ok)) out.push(String(r.Ok[1]));
  return out;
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
