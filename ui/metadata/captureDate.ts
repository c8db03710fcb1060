// The capture date as the metadata panel shows it: MM/dd/yyyy of the local
// time whose six numbers are read from the catalog's capture time.
const two = (n: number) => String(n).padStart(2, "0");

export function captureDateText(captureTime: string | null | undefined): string {
  if (!captureTime) return "";
  const pieces = captureTime.split(/[^0-9]/);
  // A date without a time (or any text of fewer than six numbers) names no
  // moment: nothing is shown.
  if (pieces.length < 6) return "";
  const [year, month, day, hour, minute, second] = pieces.slice(0, 6).map((p) => (p === "" ? 0 : parseInt(p, 10)));
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return "";
  const date = new Date(2000, month - 1, day, hour, minute, second);
  date.setFullYear(year);
  if (date.getMonth() !== month - 1 || date.getDate() !== day || year > 9999) return "";
  return two(month) + "/" + two(day) + "/" + String(year).padStart(4, "0");
}

// The text after the last "/" of a parent path.
export const folderName = (parentPath: string | null | undefined) => {
  if (!parentPath) return "";
  return parentPath.slice(parentPath.lastIndexOf("/") + 1);
};
