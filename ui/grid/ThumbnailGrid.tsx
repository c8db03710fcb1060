// The virtual thumbnail grid.
import { Text } from "@mantine/core";
import { memo, useCallback, useEffect, useMemo, useRef, type CSSProperties, type MouseEvent } from "react";
import { FixedSizeGrid, areEqual, type GridChildComponentProps } from "react-window";
import type { Selection } from "../state/appStore";
import type { Image } from "../state/types";
import { computeGridLayout, rowCount } from "./geometry";
import { useGridStateHydrated, useGridStateStore } from "./gridStateStore";
import { useThumbnail } from "./thumbnailQuery";
import { useImageContextMenu } from "./ImageContextMenu";
import { ThumbnailTile, tileBackground, tileEvents, type TileHandlers } from "./ThumbnailTile";
import { useMeasure } from "./useMeasure";
import classes from "./grid.module.css";

export interface ThumbnailGridProps {
  images: Image[];
  thumbnailWidth: number;
  selection: Selection;
  selectImage(index: number, toggle: boolean, range: boolean): void;
  selectAndEnlarge(index: number): void;
  updateImageAttribute(imageId: number, attribute: string, value: string | number): void;
  onColumnCountChange?(count: number): void;
  folderPath?: string;
  showAttributes: boolean;
  showRightClickMenu?: boolean;
  isSelected?(imagePath: string): boolean;
  onCheckboxToggle?(imagePath: string, e: MouseEvent): void;
  showFilename?: boolean;
}

// What every cell reads; rebuilt only when one of its parts changes. The
// handlers are not in it: the grid listens once for all tiles.
interface CellData {
  images: Image[];
  columnCount: number;
  thumbnailWidth: number;
  selection: Selection;
  selected: ReadonlySet<number>;
  showAttributes: boolean;
  checkbox: boolean;
  isSelected?(imagePath: string): boolean;
  showFilename: boolean;
  // Where the tile at an index stands in the order of thumbnail requests.
  rankOf(index: number): number;
}

const ThumbnailGridCell = memo(function ThumbnailGridCell({ columnIndex, rowIndex, style, data }: GridChildComponentProps<CellData>) {
  const index = rowIndex * data.columnCount + columnIndex;
  const image = data.images[index];
  const thumb = useThumbnail(image?.image_path, () => data.rankOf(index));
  if (!image) return null;
  const ticked = data.isSelected ? data.isSelected(image.image_path) : false;
  return (
    <ThumbnailTile
      index={index}
      image={image}
      thumbnail={thumb.data}
      isLoading={thumb.isPending}
      error={thumb.error}
      thumbnailWidth={data.thumbnailWidth}
      background={tileBackground(index, data.selection, ticked, data.selected)}
      style={style as CSSProperties}
      ratingSize={12}
      showAttributes={data.showAttributes}
      checkbox={data.checkbox}
      isSelected={ticked}
      showFilename={data.showFilename}
    />
  );
}, areEqual);

const SCROLL_STEP = 300;

function isTextTarget(el: Element | null) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (el as HTMLElement).isContentEditable;
}

export function ThumbnailGrid(p: ThumbnailGridProps) {
  const [boxRef, size] = useMeasure<HTMLDivElement>();
  const gridRef = useRef<FixedSizeGrid<CellData> | null>(null);
  const outerRef = useRef<HTMLDivElement | null>(null);
  const layout = useMemo(() => computeGridLayout(size.width, p.thumbnailWidth), [size.width, p.thumbnailWidth]);
  const rows = rowCount(p.images.length, layout.columnCount);
  const setScrollOffset = useGridStateStore((s) => s.setScrollOffset);
  const offsetsRestored = useGridStateHydrated();
  const initialOffset = useRef<number | null>(null);
  if (initialOffset.current === null && offsetsRestored)
    initialOffset.current = p.folderPath ? (useGridStateStore.getState().scrollOffsets[p.folderPath] ?? 0) : 0;

  const { onColumnCountChange } = p;
  useEffect(() => {
    if (size.width > 0) onColumnCountChange?.(layout.columnCount);
  }, [size.width, size.height, layout.columnCount, p.thumbnailWidth, onColumnCountChange]);

  // The active image scrolls into view when it or the size changes, not when
  // the grid is created.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const i = p.selection.activeImageIndex;
    if (i >= 0 && gridRef.current)
      gridRef.current.scrollToItem({ rowIndex: Math.floor(i / layout.columnCount), columnIndex: i % layout.columnCount, align: "auto" });
  }, [p.selection.activeImageIndex, p.thumbnailWidth]); // eslint-disable-line react-hooks/exhaustive-deps

  // Home, End, PageUp and PageDown scroll the grid wherever the focus is,
  // except in text fields and with a modifier held.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      if (!["Home", "End", "PageUp", "PageDown"].includes(e.key)) return;
      if (isTextTarget(document.activeElement)) return;
      const outer = outerRef.current;
      const grid = gridRef.current;
      e.preventDefault();
      if (!outer || !grid) return;
      const max = Math.max(0, outer.scrollHeight - outer.clientHeight);
      const top = outer.scrollTop;
      if (e.key === "Home") grid.scrollToItem({ rowIndex: 0, columnIndex: 0 });
      else if (e.key === "End") grid.scrollTo({ scrollLeft: 0, scrollTop: max });
      else if (e.key === "PageUp") grid.scrollTo({ scrollLeft: 0, scrollTop: Math.max(0, top - SCROLL_STEP) });
      else grid.scrollTo({ scrollLeft: 0, scrollTop: Math.min(max, top + SCROLL_STEP) });
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const openMenu = useImageContextMenu();
  const latest = useRef({ p, openMenu });
  latest.current = { p, openMenu };
  const events = useMemo(
    () =>
      tileEvents(() => {
        const { p, openMenu } = latest.current;
        const handlers: TileHandlers = {
          onClick: (i, e) => p.selectImage(i, e.ctrlKey || e.metaKey, e.shiftKey),
          onDoubleClick: (i) => p.selectAndEnlarge(i),
          onFlagChange: (id, f) => p.updateImageAttribute(id, "flag", f),
          onRatingChange: (id, r) => p.updateImageAttribute(id, "rating", r),
          onCheckboxToggle: p.onCheckboxToggle,
          onContextMenu: p.showRightClickMenu ?? true ? openMenu : undefined,
        };
        return { images: p.images, handlers };
      }),
    [],
  );

  // The tiles in view ask for their thumbnails first, from the top left;
  // then the drawn rows around them, the nearest first.
  const inView = useRef({ first: 0, last: -1 });
  const rankOf = useCallback((index: number) => {
    const { first, last } = inView.current;
    if (index >= first && index <= last) return index - first;
    return 1_000_000 + (index < first ? first - index : index - last);
  }, []);

  const selected = useMemo(() => new Set(p.selection.selectedImageIndices), [p.selection.selectedImageIndices]);
  const itemData = useMemo<CellData>(
    () => ({
      images: p.images,
      columnCount: layout.columnCount,
      thumbnailWidth: p.thumbnailWidth,
      selection: p.selection,
      selected,
      showAttributes: p.showAttributes,
      checkbox: !!p.onCheckboxToggle,
      isSelected: p.isSelected,
      showFilename: p.showFilename ?? false,
      rankOf,
    }),
    [p.images, layout.columnCount, p.thumbnailWidth, p.selection, selected, p.showAttributes, p.onCheckboxToggle, p.isSelected, p.showFilename, rankOf],
  );

  const folderPath = p.folderPath;
  return (
    <div ref={boxRef} style={{ width: "100%", height: "100%" }} tabIndex={0} data-testid="thumbnail-grid" {...events}>
      {p.images.length === 0 ? (
        <div className={classes.empty}>
          <Text>No photos to show</Text>
        </div>
      ) : size.width > 0 && size.height > 0 && initialOffset.current !== null ? (
        <FixedSizeGrid<CellData>
          ref={gridRef}
          outerRef={outerRef}
          columnCount={layout.columnCount}
          columnWidth={layout.thumbnailBoxWidth}
          rowCount={rows}
          rowHeight={layout.thumbnailBoxHeight}
          width={size.width}
          height={size.height}
          overscanRowCount={2}
          initialScrollTop={initialOffset.current}
          itemData={itemData}
          itemKey={({ columnIndex, rowIndex, data }) => (data.images[rowIndex * data.columnCount + columnIndex]?.image_path ?? `empty-${rowIndex}`) + "-" + columnIndex}
          onItemsRendered={({ visibleRowStartIndex, visibleRowStopIndex }) => {
            inView.current = {
              first: visibleRowStartIndex * layout.columnCount,
              last: (visibleRowStopIndex + 1) * layout.columnCount - 1,
            };
          }}
          onScroll={({ scrollTop }) => {
            if (folderPath) setScrollOffset(folderPath, scrollTop);
          }}
        >
          {ThumbnailGridCell}
        </FixedSizeGrid>
      ) : null}
    </div>
  );
}
