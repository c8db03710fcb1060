// The keyword editor's values: every keyword of the selected images once,
// in order of first appearance, with "*" after those not every selected
// image carries.
import type { Image } from "../state/types";

export function keywordValues(images: Image[]): string[] {
  const order: string[] = [];
  const carriers = new Map<string, number>();
  for (const img of images) {
    for (const t of new Set(img.tags)) {
      if (!carriers.has(t)) order.push(t);
      carriers.set(t, (carriers.get(t) ?? 0) + 1);
    }
  }
  return order.map((t) => (carriers.get(t) === images.length ? t : t + "*"));
}

// The entries of the catalog's keywords that are not shown yet (compared
// without case and surrounding blanks).
export function suggestions(allTags: string[], shown: string[]): string[] {
  const seen = new Set(shown.map((s) => s.trim().toLowerCase()));
  const out: string[] = [];
  for (const t of allTags) {
    const k = t.trim().toLowerCase();
    if (!seen.has(k)) {
      seen.add(k);
      out.push(t);
    }
  }
  return out;
}

// The list handed on after the editor changed it: a keyword that is now
// given plainly replaces its marked form (it goes to every selected image).
export function editedValues(next: string[]): string[] {
  const plain = new Set(next.filter((t) => !t.endsWith("*")));
  return next.filter((t) => !(t.endsWith("*") && plain.has(t.slice(0, -1))));
}
