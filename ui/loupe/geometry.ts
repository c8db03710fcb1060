// Sizes of the single-image view and the film strip.
import type { GridLayout } from "../grid/geometry";

// An image larger than the box is shrunk to fit it; a smaller one keeps its
// own size.
export function computeFitScale(naturalWidth: number, boxWidth: number, naturalHeight: number, boxHeight: number): number {
  if (naturalWidth > boxWidth || naturalHeight > boxHeight) return Math.min(boxWidth / naturalWidth, boxHeight / naturalHeight);
  return 1;
}

// The image's rectangle on the surface: one unit per CSS pixel at level 0.
export const imageBounds = (naturalWidth: number, naturalHeight: number, scale: number) => ({
  width: naturalWidth * scale,
  height: naturalHeight * scale,
});

// Room around a strip thumbnail: 15 px for the flag row and rating, 10 px
// of padding.
const STRIP_ROWS = 15;
const STRIP_PADDING = 10;

// `height` is the strip's height less 10. Every item is as wide as that;
// its thumbnail is 25 px smaller.
export function computeFilmStripLayout(width: number, height: number): GridLayout {
  const item = Math.max(0, Math.floor(height));
  const thumb = Math.max(0, item - STRIP_ROWS - STRIP_PADDING);
  return {
    thumbnailBoxWidth: item,
    thumbnailBoxHeight: item,
    thumbnailWidth: thumb,
    columnCount: Math.max(1, Math.floor(Math.max(0, width) / Math.max(1, item))),
  };
}

// The scroll offset that puts item `index` (each `itemWidth` wide) in the
// middle of a strip `width` wide, as near as the ends of the list allow.
export function centredOffset(index: number, itemWidth: number, count: number, width: number): number {
  const max = Math.max(0, count * itemWidth - width);
  const want = index * itemWidth + itemWidth / 2 - width / 2;
  return Math.min(max, Math.max(0, want));
}
