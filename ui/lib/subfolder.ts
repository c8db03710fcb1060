// A folder name given below a chosen folder (an ingest's or an export's
// subfolder, the folders of a date pattern) may nest ("day1/picks") but
// never leads out of it. The same reasons as the core's.

// Blanks alone make a folder whose name shows nothing.
const BLANK = /^[ \t\n\v\f\r]+$/;

// Why `subfolder` cannot be used below the chosen folder, or null when it
// can; an empty text is no subfolder, and one that names the chosen folder
// itself (".") is refused rather than taken for it.
export function subfolderProblem(subfolder: string): string | null {
  if (subfolder.includes("\0")) return "The subfolder holds a NUL character";
  const quoted = `"${subfolder}"`;
  if (subfolder.startsWith("/")) return `The subfolder ${quoted} is an absolute path; give a folder name inside the chosen folder`;
  const steps = subfolder.split("/");
  if (steps.includes("..")) return `The subfolder ${quoted} leads outside the chosen folder (".." is not allowed)`;
  if (steps.some((step) => step !== "" && BLANK.test(step))) return `The subfolder ${quoted} has a name of only blanks; give a folder name, or leave it empty`;
  if (subfolder !== "" && steps.every((step) => step === "" || step === "."))
    return `The subfolder ${quoted} is the chosen folder itself; leave it empty to put the files there`;
  return null;
}
