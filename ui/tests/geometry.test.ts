import { describe, expect, it } from "vitest";
import { computeGridLayout, rowCount } from "../grid/geometry";

describe("computeGridLayout", () => {
  it.each([
    [1000, 180, 5, 197],
    [1000, 400, 2, 494],
    [500, 100, 4, 122],
    [1000, 195, 5, 197],
    [1000, 210, 4, 247],
    [192, 180, 1, 180],
  ])("width %i, thumbnail %i: %i columns of %i px", (width, thumb, columns, box) => {
    const l = computeGridLayout(width, thumb);
    expect(l).toEqual({ columnCount: columns, thumbnailBoxWidth: box, thumbnailBoxHeight: box + 60, thumbnailWidth: thumb });
  });

  it.each([
    [150, 180],
    [12, 180],
    [0, 180],
  ])("a width too small for one column (%i for %i) still gives one finite column", (width, thumb) => {
    const l = computeGridLayout(width, thumb);
    expect(l.columnCount).toBe(1);
    expect(Number.isFinite(l.thumbnailBoxWidth)).toBe(true);
    expect(l.thumbnailBoxWidth).toBeGreaterThanOrEqual(1);
    expect(l.thumbnailBoxWidth).toBeLessThanOrEqual(Math.max(1, width));
    expect(rowCount(21, l.columnCount)).toBe(21);
  });

  it("21 images in 5 columns make 5 rows", () => {
    expect(rowCount(21, 5)).toBe(5);
    expect(rowCount(0, 5)).toBe(0);
  });
});
