// Row moves and selection extension by keys, over list positions.

// One row down (`rows` = 1) or up (-1) from the active image: the index to
// select, or null when that row does not exist.
export function rowMove(active: number, columns: number, length: number, rows: 1 | -1): number | null {
  const to = active + rows * columns;
  return to >= 0 && to <= length - 1 ? to : null;
}

export type Direction = "right" | "left" | "up" | "down";
export interface SelectionChange {
  add?: number[];
  remove?: number[];
}

const range = (from: number, to: number) => {
  const out: number[] = [];
  const step = from <= to ? 1 : -1;
  for (let i = from; step > 0 ? i <= to : i >= to; i += step) out.push(i);
  return out;
};

// Growing or shrinking the selection by one image or one row, as the
// Shift-arrow keys do. Indices outside the list are left to the store to
// drop.
export function extendSelection(selected: number[], active: number, columns: number, length: number, dir: Direction): SelectionChange {
  if (selected.length === 0) return {};
  const hi = Math.max(...selected);
  const lo = Math.min(...selected);
  switch (dir) {
    case "right":
      return hi === lo || hi > active ? { add: [hi + 1] } : { remove: [lo] };
    case "left":
      return hi === lo || lo < active ? { add: [lo - 1] } : { remove: [hi] };
    case "up":
      if (hi === lo || lo < active) {
        const end = Math.max(lo - columns, 0);
        return { add: lo - 1 >= end ? range(lo - 1, end) : [] };
      } else {
        const m = Math.max(hi - columns, 0, active);
        return { remove: hi >= m + 1 ? range(hi, m + 1) : [] };
      }
    case "down":
      if (hi === lo || hi > active) {
        const end = Math.min(hi + columns, length - 1);
        return { add: hi + 1 <= end ? range(hi + 1, end) : [] };
      } else {
        const m = Math.min(lo + columns, length - 1, active);
        return { remove: lo <= m - 1 ? range(lo, m - 1) : [] };
      }
  }
}
