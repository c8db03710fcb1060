// Which rows a vertically scrolling grid of equal rows draws, and which
// element each drawn row is given.

export interface RowRange {
  // First and last row drawn (last < first when there are none).
  first: number;
  last: number;
  // First and last row at least partly in view.
  firstVisible: number;
  lastVisible: number;
}

// The rows in view at `scrollTop` in a view `height` high, and `overscan`
// more on each side, within `rows` rows of `rowHeight`.
export function rowRange(scrollTop: number, height: number, rowHeight: number, rows: number, overscan: number): RowRange {
  if (rows <= 0 || rowHeight <= 0 || height <= 0) return { first: 0, last: -1, firstVisible: 0, lastVisible: -1 };
  const top = Math.max(0, scrollTop);
  const firstVisible = Math.min(rows - 1, Math.floor(top / rowHeight));
  // A row whose top is at the view's bottom edge is not in view.
  const lastVisible = Math.max(firstVisible, Math.min(rows - 1, Math.ceil((top + height) / rowHeight) - 1));
  return {
    first: Math.max(0, firstVisible - overscan),
    last: Math.min(rows - 1, lastVisible + overscan),
    firstVisible,
    lastVisible,
  };
}

// Gives each drawn row a slot number, the identity of the elements that draw
// it. A row keeps its slot while it stays drawn; a row that comes into the
// range takes the slot of one that left it, so that scrolling reuses the
// elements of the rows that went out instead of removing them and creating
// others. Slots are 0 and up, never two alike within one range.
export class RowSlots {
  private slotOf = new Map<number, number>();

  assign(first: number, last: number): Map<number, number> {
    const next = new Map<number, number>();
    const used = new Set<number>();
    for (let r = first; r <= last; r++) {
      const s = this.slotOf.get(r);
      if (s !== undefined) {
        next.set(r, s);
        used.add(s);
      }
    }
    // The slots of rows that left (their elements exist), lowest first; then
    // the lowest numbers in use by no element, so that the numbers stay
    // below the longest range drawn.
    const before = new Set(this.slotOf.values());
    const free = [...before].filter((s) => !used.has(s)).sort((a, b) => a - b);
    let at = 0;
    let fresh = 0;
    for (let r = first; r <= last; r++) {
      if (next.has(r)) continue;
      let s: number;
      if (at < free.length) s = free[at++];
      else {
        while (before.has(fresh)) fresh++;
        s = fresh++;
      }
      next.set(r, s);
    }
    this.slotOf = next;
    return next;
  }
}
