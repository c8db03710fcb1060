// A folder name given below a chosen folder (an ingest's or an export's
// subfolder, the folders of a date pattern) may nest ("day1/picks") but
// never leads out of it. The same reasons as the core's.

// Why `subfolder` cannot be used below the chosen folder, or null when it
// can; an empty text is no subfolder.
export function subfolderProblem(subfolder: string): string | null {
  if (subfolder.includes("\0")) return "The subfolder holds a NUL character";
  const quoted = `"${subfolder}"`;
  if (subfolder.startsWith("/")) return `The subfolder ${quoted} is an absolute path; give a folder name inside the chosen folder`;
  if (subfolder.split("/").includes("..")) return `The subfolder ${quoted} leads outside the chosen folder (".." is not allowed)`;
  return null;
}
