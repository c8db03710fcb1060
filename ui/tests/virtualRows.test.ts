import { describe, expect, it } from "vitest";
import { RowSlots, rowRange } from "../grid/virtualRows";

describe("rowRange", () => {
  // 100 rows of 250 px in a view 600 px high, two rows kept on each side.
  it.each([
    ["top", 0, { first: 0, last: 4, firstVisible: 0, lastVisible: 2 }],
    ["a row's top at the bottom edge is not in view", 150, { first: 0, last: 4, firstVisible: 0, lastVisible: 2 }],
    ["part of a row at each edge", 260, { first: 0, last: 5, firstVisible: 1, lastVisible: 3 }],
    ["middle", 12400, { first: 47, last: 53, firstVisible: 49, lastVisible: 51 }],
    ["end", 25000 - 600, { first: 95, last: 99, firstVisible: 97, lastVisible: 99 }],
    ["past the end (an overscrolled or stale offset)", 90000, { first: 97, last: 99, firstVisible: 99, lastVisible: 99 }],
    ["negative (an elastic overscroll)", -40, { first: 0, last: 4, firstVisible: 0, lastVisible: 2 }],
  ])("%s", (_name, top, range) => {
    expect(rowRange(top, 600, 250, 100, 2)).toEqual(range);
  });

  it.each([
    ["no rows", 0, 250, 600],
    ["no row height", 10, 0, 600],
    ["no height", 10, 250, 0],
  ])("draws nothing with %s", (_name, rows, rowHeight, height) => {
    const r = rowRange(0, height, rowHeight, rows, 2);
    expect(r.last).toBeLessThan(r.first);
  });
});

describe("RowSlots", () => {
  const distinct = (m: Map<number, number>) => new Set(m.values()).size === m.size;

  it("keeps a row's slot while it stays drawn and gives new rows the slots that left", () => {
    const slots = new RowSlots();
    const a = slots.assign(0, 5);
    expect([...a.values()]).toEqual([0, 1, 2, 3, 4, 5]);
    // Two rows down: rows 2 to 5 keep theirs, 6 and 7 take those of 0 and 1.
    const b = slots.assign(2, 7);
    for (let r = 2; r <= 5; r++) expect(b.get(r)).toBe(a.get(r));
    expect([b.get(6), b.get(7)].sort()).toEqual([0, 1]);
  });

  it("reuses every slot when the range jumps past itself, whatever its length", () => {
    const slots = new RowSlots();
    slots.assign(0, 7);
    // A jump far down with one row fewer, then one row more: at most one new slot.
    const b = slots.assign(500, 506);
    expect(new Set(b.values()).size).toBe(7);
    expect(Math.max(...b.values())).toBeLessThan(8);
    const c = slots.assign(1000, 1008);
    expect(distinct(c)).toBe(true);
    expect(Math.max(...c.values())).toBe(8);
  });

  it("never gives two drawn rows one slot over a long irregular scroll", () => {
    const slots = new RowSlots();
    let first = 0;
    let seen = 0;
    for (let step = 0; step < 500; step++) {
      first = Math.max(0, first + ((step * 7919) % 23) - 11);
      const length = 5 + (step % 4);
      const m = slots.assign(first, first + length - 1);
      expect(m.size).toBe(length);
      expect(distinct(m)).toBe(true);
      seen = Math.max(seen, ...m.values());
    }
    // The slot numbers stay below the longest range: the elements of a
    // long scroll are reused, not replaced.
    expect(seen).toBeLessThan(8);
  });

  it("draws no rows for an empty range", () => {
    const slots = new RowSlots();
    slots.assign(0, 3);
    expect(slots.assign(0, -1).size).toBe(0);
    expect([...slots.assign(10, 11).values()].sort()).toEqual([0, 1]);
  });
});
