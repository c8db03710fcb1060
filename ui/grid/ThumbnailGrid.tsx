// The virtual thumbnail grid.
import { Text } from "@mantine/core";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type RefObject, type UIEvent } from "react";
import { flushSync } from "react-dom";
import type { Selection } from "../state/appStore";
import type { Image } from "../state/types";
import { computeGridLayout, rowCount } from "./geometry";
import { useGridStateHydrated, useGridStateStore } from "./gridStateStore";
import { useThumbnail } from "./thumbnailQuery";
import { useImageContextMenu } from "./ImageContextMenu";
import { ThumbnailTile, tileBackground, tileEvents, type TileHandlers } from "./ThumbnailTile";
import { useMeasure } from "./useMeasure";
import { RowSlots, rowRange } from "./virtualRows";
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
  // What the list was asked for with (its filters and order): when it
  // changes, the offset of the list before means nothing for the new one,
  // and the new list opens at its first rows, or where the active image is.
  listKey?: unknown;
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

interface CellProps {
  index: number;
  top: number;
  left: number;
  width: number;
  height: number;
  data: CellData;
}

const ThumbnailGridCell = memo(function ThumbnailGridCell({ index, top, left, width, height, data }: CellProps) {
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
      style={{ position: "absolute", top, left, width, height }}
      ratingSize={12}
      showAttributes={data.showAttributes}
      checkbox={data.checkbox}
      isSelected={ticked}
      showFilename={data.showFilename}
    />
  );
});

const SCROLL_STEP = 300;
// Rows drawn beyond each edge of the view.
const OVERSCAN_ROWS = 2;
// How long after its last scroll event the grid counts as still.
const SCROLL_SETTLE_MS = 150;

interface VirtualGridProps {
  width: number;
  height: number;
  rowCount: number;
  columnCount: number;
  columnWidth: number;
  rowHeight: number;
  itemCount: number;
  initialScrollTop: number;
  itemData: CellData;
  outerRef: RefObject<HTMLDivElement | null>;
  onScroll(scrollTop: number): void;
  // The rows at least partly in view, told at every drawing.
  onRowsShown(firstVisible: number, lastVisible: number): void;
}

// The scrolling part of the grid: a box as high as all rows, of which only
// the rows in view and a few on either side exist as elements.
//
// The rows drawn follow the scroll position once per frame, not once per
// scroll event: a scroll event only notes that a frame must look at the
// position, and that frame draws the rows for it at once (before the browser
// lays the frame out), so the new rows cost one restyle and one layout, in
// the frame that shows them. Only this part draws again while scrolling.
function VirtualGrid(p: VirtualGridProps) {
  const [scrollTop, setScrollTop] = useState(p.initialScrollTop);
  const slots = useRef<RowSlots | null>(null);
  slots.current ??= new RowSlots();
  const frame = useRef(0);
  const { outerRef, onScroll } = p;

  // The remembered offset, once the box has its height.
  useLayoutEffect(() => {
    const el = outerRef.current;
    if (el && p.initialScrollTop > 0) el.scrollTop = p.initialScrollTop;
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // While scrolling, the box carries the class `scrolling` (until 150 ms
  // after the last scroll event); set on the element itself, so that it
  // draws nothing again.
  const still = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      cancelAnimationFrame(frame.current);
      if (still.current) clearTimeout(still.current);
    },
    [],
  );

  const handleScroll = useCallback(
    (e: UIEvent<HTMLDivElement>) => {
      const el = e.currentTarget;
      onScroll(el.scrollTop);
      if (still.current) clearTimeout(still.current);
      else el.classList.add(classes.scrolling);
      still.current = setTimeout(() => {
        still.current = null;
        el.classList.remove(classes.scrolling);
      }, SCROLL_SETTLE_MS);
      if (frame.current) return;
      frame.current = requestAnimationFrame(() => {
        frame.current = 0;
        const el = outerRef.current;
        if (!el) return;
        const top = el.scrollTop;
        flushSync(() => setScrollTop(top));
      });
    },
    [onScroll, outerRef],
  );

  const range = rowRange(scrollTop, p.height, p.rowHeight, p.rowCount, OVERSCAN_ROWS);
  p.onRowsShown(range.firstVisible, range.lastVisible);
  const slotOf = slots.current.assign(range.first, range.last);
  const cells = [];
  for (let r = range.first; r <= range.last; r++) {
    const slot = slotOf.get(r)!;
    for (let c = 0; c < p.columnCount; c++) {
      const index = r * p.columnCount + c;
      if (index >= p.itemCount) break;
      cells.push(
        <ThumbnailGridCell
          key={slot * p.columnCount + c}
          index={index}
          top={r * p.rowHeight}
          left={c * p.columnWidth}
          width={p.columnWidth}
          height={p.rowHeight}
          data={p.itemData}
        />,
      );
    }
  }
  // The grid keeps its scroll offset itself: the browser's scroll anchoring
  // would move it when the rows are laid out anew (the box's width settles
  // after the grid opened at its remembered offset), and that moved offset
  // would be stored as the folder's.
  return (
    <div
      ref={outerRef}
      onScroll={handleScroll}
      style={{ position: "relative", width: p.width, height: p.height, overflow: "auto", overflowAnchor: "none", willChange: "transform", direction: "ltr" }}
    >
      <div style={{ position: "relative", height: p.rowCount * p.rowHeight, width: p.columnCount * p.columnWidth }}>{cells}</div>
    </div>
  );
}

function isTextTarget(el: Element | null) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (el as HTMLElement).isContentEditable;
}

export function ThumbnailGrid(p: ThumbnailGridProps) {
  const [boxRef, size] = useMeasure<HTMLDivElement>();
  const outerRef = useRef<HTMLDivElement | null>(null);
  const layout = useMemo(() => computeGridLayout(size.width, p.thumbnailWidth), [size.width, p.thumbnailWidth]);
  const rows = rowCount(p.images.length, layout.columnCount);
  const setScrollOffset = useGridStateStore((s) => s.setScrollOffset);
  const offsetsRestored = useGridStateHydrated();
  // Where the scrolling part stands, and starts when it is made again (its
  // list was empty a while, or the grid had no size): at first the folder's
  // remembered offset, then wherever it was last scrolled to.
  const lastTop = useRef<number | null>(null);
  if (lastTop.current === null && offsetsRestored) lastTop.current = p.folderPath ? (useGridStateStore.getState().scrollOffsets[p.folderPath] ?? 0) : 0;

  // A list asked for anew under other conditions opens at its top, and once
  // it has come, the active image is brought into view.
  const listKey = useRef(p.listKey);
  const shownImages = useRef(p.images);
  const listBefore = useRef<Image[] | null>(null);
  if (!Object.is(listKey.current, p.listKey)) {
    listKey.current = p.listKey;
    listBefore.current = shownImages.current;
    if (lastTop.current !== null) lastTop.current = 0;
  }
  shownImages.current = p.images;

  const { onColumnCountChange } = p;
  useEffect(() => {
    if (size.width > 0) onColumnCountChange?.(layout.columnCount);
  }, [size.width, size.height, layout.columnCount, p.thumbnailWidth, onColumnCountChange]);

  // Scrolls just far enough to show the whole cell of the active image.
  const revealActive = () => {
    const i = p.selection.activeImageIndex;
    const el = outerRef.current;
    if (i < 0 || !el) return false;
    const top = Math.floor(i / layout.columnCount) * layout.thumbnailBoxHeight;
    const bottom = top + layout.thumbnailBoxHeight;
    if (el.scrollTop > top) el.scrollTop = top;
    else if (el.scrollTop + el.clientHeight < bottom) el.scrollTop = bottom - el.clientHeight;
    return true;
  };

  // The active image scrolls into view when it or the size changes in a
  // list already shown: not when the grid is created, and not when the
  // active index changes as the list comes (at page start the restored
  // index is let go then), so the grid opens at its remembered offset.
  const hadList = useRef(false);
  useEffect(() => {
    if (hadList.current) revealActive();
  }, [p.selection.activeImageIndex, p.thumbnailWidth]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    hadList.current = p.images.length > 0;
  });

  // The first list under new conditions: shown from its top or at its active
  // image, before the frame is drawn, and that offset is the folder's now.
  useLayoutEffect(() => {
    if (listBefore.current === null || p.images === listBefore.current || p.images.length === 0) return;
    if (!revealActive()) return;
    listBefore.current = null;
    const top = outerRef.current!.scrollTop;
    lastTop.current = top;
    if (p.folderPath) setScrollOffset(p.folderPath, top);
  });

  // Home, End, PageUp and PageDown scroll the grid wherever the focus is,
  // except in text fields and with a modifier held.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      if (!["Home", "End", "PageUp", "PageDown"].includes(e.key)) return;
      if (isTextTarget(document.activeElement)) return;
      const outer = outerRef.current;
      e.preventDefault();
      if (!outer) return;
      const max = Math.max(0, outer.scrollHeight - outer.clientHeight);
      const top = outer.scrollTop;
      if (e.key === "Home") outer.scrollTop = 0;
      else if (e.key === "End") outer.scrollTop = max;
      else if (e.key === "PageUp") outer.scrollTop = Math.max(0, top - SCROLL_STEP);
      else outer.scrollTop = Math.min(max, top + SCROLL_STEP);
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
          onContextMenu: (p.showRightClickMenu ?? true) ? openMenu : undefined,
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
  const columns = layout.columnCount;
  const onRowsShown = useCallback(
    (firstRow: number, lastRow: number) => {
      inView.current = { first: firstRow * columns, last: (lastRow + 1) * columns - 1 };
    },
    [columns],
  );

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
  const onScroll = useCallback(
    (scrollTop: number) => {
      lastTop.current = scrollTop;
      if (folderPath) setScrollOffset(folderPath, scrollTop);
    },
    [folderPath, setScrollOffset],
  );

  return (
    <div ref={boxRef} style={{ width: "100%", height: "100%" }} tabIndex={0} data-testid="thumbnail-grid" {...events}>
      {p.images.length === 0 ? (
        <div className={classes.empty}>
          <Text>No photos to show</Text>
        </div>
      ) : size.width > 0 && size.height > 0 && lastTop.current !== null ? (
        <VirtualGrid
          width={size.width}
          height={size.height}
          rowCount={rows}
          columnCount={layout.columnCount}
          columnWidth={layout.thumbnailBoxWidth}
          rowHeight={layout.thumbnailBoxHeight}
          itemCount={p.images.length}
          initialScrollTop={lastTop.current}
          itemData={itemData}
          outerRef={outerRef}
          onScroll={onScroll}
          onRowsShown={onRowsShown}
        />
      ) : null}
    </div>
  );
}
