// The film strip under the single-image view: one tile per image, the
// active one brought to the middle whenever it changes.
import { Flex, Text } from "@mantine/core";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { memo, useEffect, useMemo, useRef, type CSSProperties } from "react";
import { FixedSizeList } from "react-window";
import { useImageContextMenu } from "../grid/ImageContextMenu";
import { ThumbnailTile, tileBackground, tileEvents, type TileHandlers } from "../grid/ThumbnailTile";
import { thumbnailQueue } from "../grid/thumbnailQuery";
import { useMeasure } from "../grid/useMeasure";
import { useAppStore, type Selection } from "../state/appStore";
import { keys } from "../state/client";
import type { Image } from "../state/types";
import { useActiveImageSettled } from "./fullImage";
import { centredOffset, computeFilmStripLayout } from "./geometry";

interface StripData {
  images: Image[];
  selection: Selection;
  selected: ReadonlySet<number>;
  thumbnailWidth: number;
  ratingSize: number;
  showAttributes: boolean;
}

// Sent at once, and not withdrawn when the item scrolls away: the answer
// still fills the cache that the grid shares. A thumbnail the cache has
// already shows at once, and is asked for again once the view's image has
// loaded (together they would hold it up).
const stripThumbnail = (imagePath: string) => ({
  queryKey: keys.thumbnail(imagePath),
  queryFn: () => thumbnailQueue.request(imagePath, undefined),
});

export const FilmStripColumn = memo(function FilmStripColumn({ index, style, data }: { index: number; style: CSSProperties; data: StripData }) {
  const image = data.images[index];
  const path = image?.image_path ?? "";
  const settled = useActiveImageSettled();
  const client = useQueryClient();
  // Whether the cache had it when the item came (not once its own first
  // answer is in).
  const cached = useMemo(() => client.getQueryData(keys.thumbnail(path)) !== undefined, [client, path]);
  const thumb = useQuery({ ...stripThumbnail(path), enabled: !!image && (settled || !cached) });
  if (!image) return null;
  return (
    <ThumbnailTile
      index={index}
      image={image}
      thumbnail={thumb.data}
      isLoading={thumb.isPending}
      error={thumb.error}
      thumbnailWidth={data.thumbnailWidth}
      background={tileBackground(index, data.selection, false, data.selected)}
      style={style}
      ratingSize={data.ratingSize}
      showAttributes={data.showAttributes}
    />
  );
});

export function FilmStrip() {
  const images = useAppStore((s) => s.selectedPathFiles);
  const selection = useAppStore((s) => s.selection);
  const [boxRef, size] = useMeasure<HTMLDivElement>();
  const outerRef = useRef<HTMLDivElement | null>(null);
  const listRef = useRef<FixedSizeList<StripData> | null>(null);
  const layout = useMemo(() => computeFilmStripLayout(size.width, size.height - 10), [size.width, size.height]);
  const itemWidth = layout.thumbnailBoxHeight;

  const openMenu = useImageContextMenu();
  const latest = useRef({ images, openMenu });
  useEffect(() => {
    latest.current = { images, openMenu };
  });
  // A click is always a plain selection, whatever modifier is held.
  const events = useMemo(
    () =>
      tileEvents(() => {
        const s = useAppStore.getState();
        const handlers: TileHandlers = {
          onClick: (i) => s.selectImage(i),
          onDoubleClick: (i) => s.selectAndEnlarge(i),
          onFlagChange: (id, f) => void s.updateImageAttribute(id, "flag", f),
          onRatingChange: (id, r) => void s.updateImageAttribute(id, "rating", r),
          onContextMenu: latest.current.openMenu,
        };
        return { images: latest.current.images, handlers };
      }),
    [],
  );

  // Not when the strip is created: it starts at its first item.
  const active = selection.activeImageIndex;
  const seen = useRef<number | null>(null);
  useEffect(() => {
    const drawn = listRef.current !== null && size.width > 0;
    if (seen.current === null) {
      seen.current = active;
      return;
    }
    if (seen.current === active) return;
    seen.current = active;
    if (drawn && active >= 0 && outerRef.current) outerRef.current.scrollLeft = centredOffset(active, itemWidth, images.length, size.width);
  }, [active, itemWidth, images.length, size.width]);

  const selected = useMemo(() => new Set(selection.selectedImageIndices), [selection.selectedImageIndices]);
  const data = useMemo<StripData>(
    () => ({ images, selection, selected, thumbnailWidth: layout.thumbnailWidth, ratingSize: 4, showAttributes: true }),
    [images, selection, selected, layout.thumbnailWidth],
  );

  return (
    <div ref={boxRef} tabIndex={0} style={{ width: "100%", height: "100%" }} data-testid="film-strip" {...events}>
      {images.length === 0 ? (
        <Flex h="100%" align="center" justify="center">
          <Text>Empty state</Text>
        </Flex>
      ) : (
        size.width > 0 &&
        size.height > 0 && (
          <FixedSizeList
            ref={listRef}
            outerRef={outerRef}
            layout="horizontal"
            width={size.width}
            height={size.height}
            itemCount={images.length}
            itemSize={Math.max(1, itemWidth)}
            itemData={data}
            overscanCount={2}
          >
            {FilmStripColumn}
          </FixedSizeList>
        )
      )}
    </div>
  );
}
