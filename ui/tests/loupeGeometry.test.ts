import { describe, expect, it } from "vitest";
import { centredOffset, computeFilmStripLayout, computeFitScale, imageBounds } from "../loupe/geometry";
import { deleteRejectedText, deleteSelectedText } from "../dialogs/deleteImages";

describe("fitting an image into the view", () => {
  it.each([
    ["a large image is shrunk to fit", 6000, 4000, 1200, 900, 0.2, 1200, 800],
    ["a tall image fits its height", 2000, 4000, 1200, 900, 0.225, 450, 900],
    ["a small image keeps its size", 300, 200, 1200, 900, 1, 300, 200],
    ["an image as large as the box keeps its size", 1200, 900, 1200, 900, 1, 1200, 900],
    ["wider only", 2400, 100, 1200, 900, 0.5, 1200, 50],
  ])("%s", (_n, w, h, bw, bh, scale, bx, by) => {
    const s = computeFitScale(w, bw, h, bh);
    expect(s).toBeCloseTo(scale, 10);
    const b = imageBounds(w, h, s);
    expect(b.width).toBeCloseTo(bx, 6);
    expect(b.height).toBeCloseTo(by, 6);
  });
});

describe("the film strip", () => {
  it("a strip 120 px high has items 110 px wide with 85 px thumbnails", () => {
    const l = computeFilmStripLayout(1000, 120 - 10);
    expect(l.thumbnailBoxHeight).toBe(110);
    expect(l.thumbnailWidth).toBe(85);
  });
  it("a strip too low for a thumbnail gets none, not a negative size", () => {
    expect(computeFilmStripLayout(1000, 10).thumbnailWidth).toBe(0);
  });
  it.each([
    ["the middle of a long strip", 50, 100, 200, 1000, 50 * 100 + 50 - 500],
    ["near the start it stays at the start", 2, 100, 200, 1000, 0],
    ["near the end it stops at the end", 199, 100, 200, 1000, 200 * 100 - 1000],
    ["a list shorter than the strip does not scroll", 3, 100, 5, 1000, 0],
  ])("%s", (_n, index, item, count, width, want) => {
    expect(centredOffset(index, item, count, width)).toBe(want);
  });
});

describe("the deletion confirmations", () => {
  it.each([
    [deleteSelectedText(1), "Are you sure you want to delete 1 image? This action cannot be undone."],
    [deleteSelectedText(2), "Are you sure you want to delete 2 images? This action cannot be undone."],
    [deleteRejectedText(0), "Are you sure you want to delete 0 rejected image? This action cannot be undone."],
    [deleteRejectedText(3), "Are you sure you want to delete 3 rejected images? This action cannot be undone."],
  ])("%s", (text, want) => {
    expect(text).toBe(want);
  });
});
