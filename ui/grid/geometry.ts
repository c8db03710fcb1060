// The thumbnail grid's geometry.
export interface GridLayout {
  thumbnailBoxWidth: number;
  thumbnailBoxHeight: number;
  thumbnailWidth: number;
  columnCount: number;
}

export const GRID_PADDING = 12;
// Room for the flag row above the thumbnail and the rating below it.
export const FLAG_ROW = 30;
export const RATING_ROW = 30;

// A container narrower than one thumbnail still gets one column, as wide as
// the container allows (never below one pixel), so nothing divides by zero
// and the row count stays finite.
export function computeGridLayout(width: number, thumbnailWidth: number): GridLayout {
  const usable = Math.max(0, Math.floor(width) - GRID_PADDING);
  const fit = Math.floor(usable / thumbnailWidth);
  const columnCount = Math.max(1, fit);
  const boxWidth = fit >= 1 ? Math.floor(thumbnailWidth + (usable - columnCount * thumbnailWidth) / columnCount) : Math.max(1, usable);
  return {
    thumbnailBoxWidth: boxWidth,
    thumbnailBoxHeight: boxWidth + FLAG_ROW + RATING_ROW,
    thumbnailWidth,
    columnCount,
  };
}

export const rowCount = (images: number, columns: number) => Math.ceil(images / Math.max(1, columns));
