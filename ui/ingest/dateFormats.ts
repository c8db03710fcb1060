// The date patterns of "Date format": each option shows a sample date in the
// pattern's shape; its value is the strftime pattern the core applies to a
// file's creation time ("/" starts a nested folder).
const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

const pad = (n: number) => String(n).padStart(2, "0");

// yyyy, MMMM, MMM, MM and dd; everything else as written.
export function formatDate(d: Date, pattern: string): string {
  return pattern.replace(/yyyy|MMMM|MMM|MM|dd/g, (t) => {
    switch (t) {
      case "yyyy":
        return String(d.getFullYear()).padStart(4, "0");
      case "MMMM":
        return MONTHS[d.getMonth()];
      case "MMM":
        return MONTHS[d.getMonth()].slice(0, 3);
      case "MM":
        return pad(d.getMonth() + 1);
      default:
        return pad(d.getDate());
    }
  });
}

const groups: [string, [string, string][]][] = [
  [
    "By year and date",
    [
      ["yyyy/yyyy-MM-dd", "%Y/%Y-%m-%d"],
      ["yyyy/MM-dd", "%Y/%m-%d"],
      ["yyyy/MMM dd", "%Y/%b %d"],
    ],
  ],
  [
    "By year and month",
    [
      ["yyyy/MM", "%Y/%m"],
      ["yyyy/MMM", "%Y/%b"],
      ["yyyy/MMMM", "%Y/%B"],
    ],
  ],
  [
    "By year/month/day",
    [
      ["yyyy/MM/dd", "%Y/%m/%d"],
      ["yyyy/MMM/dd", "%Y/%b/%d"],
      ["yyyy/MMMM/dd", "%Y/%B/%d"],
    ],
  ],
  [
    "By exact date",
    [
      ["yyyy-MM-dd", "%Y-%m-%d"],
      ["yyyy MMM dd", "%Y %b %d"],
      ["yyyy MMMM dd", "%Y %B %d"],
      ["yyyyMMdd", "%Y%m%d"],
    ],
  ],
];

export const SAMPLE_DAYS_BACK = 70;

// The grouped options for a select, labelled with the date 70 days before `now`.
export function dateFormatOptions(now: Date) {
  const sample = new Date(now.getFullYear(), now.getMonth(), now.getDate() - SAMPLE_DAYS_BACK, now.getHours(), now.getMinutes());
  return groups.map(([group, items]) => ({
    group,
    items: items.map(([pattern, value]) => ({ label: formatDate(sample, pattern), value })),
  }));
}
