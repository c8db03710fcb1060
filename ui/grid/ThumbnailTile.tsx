// The drawing of one image: thumbnail, flag button, rating, marks.
//
// A tile is plain elements with no handlers of its own: the element that
// holds the tiles listens once for all of them (`tileEvents`), and finds the
// tile and the part that was clicked from the `data-` marks below. That keeps
// a screenful of tiles cheap to create while the grid scrolls.
import { memo, useState, type CSSProperties, type MouseEvent } from "react";
import type { Selection } from "../state/appStore";
import type { Image } from "../state/types";
import classes from "./grid.module.css";

export interface ThumbnailTileProps {
  index: number;
  image: Image;
  thumbnail?: string;
  isLoading: boolean;
  error: unknown;
  thumbnailWidth: number;
  background: string;
  style?: CSSProperties;
  ratingSize?: number;
  showAttributes: boolean;
  // Checkbox mode: the box is drawn, ticked or not.
  checkbox?: boolean;
  isSelected?: boolean;
  showFilename?: boolean;
}

export function tileBackground(index: number, selection: Selection, ticked: boolean, selected?: ReadonlySet<number>) {
  if (index === selection.activeImageIndex) return "#868e96";
  if (ticked || (selected ? selected.has(index) : selection.selectedImageIndices.includes(index))) return "#495057";
  return "#343a40";
}

// The flag a click on the flag button sets.
export const nextFlag = (flag: string) => (flag === "picked" || flag === "rejected" ? "unpicked" : "picked");

// Five stars in one element: the star is the element's mask, repeated, and
// the lit ones are the part of its background that is yellow. The star a
// click or the pointer is on follows from the pointer's place (`starAt`).
function Stars({ rating, size }: { rating: number; size: number }) {
  return (
    <div
      className={size === 12 ? classes.rating : classes.rating + " " + classes.sized}
      style={size === 12 ? undefined : ({ "--star-size": size + "px" } as CSSProperties)}
      data-action="rating"
      data-rating={rating}
      role="img"
      aria-label={rating + " of 5 stars"}
    />
  );
}

// Which star (1 to 5) a pointer at `clientX` is on.
export function starAt(el: Element, clientX: number): number {
  const box = el.getBoundingClientRect();
  if (box.width <= 0) return 0;
  return Math.min(5, Math.max(1, Math.ceil(((clientX - box.left) / box.width) * 5)));
}

export const ThumbnailTile = memo(function ThumbnailTile(p: ThumbnailTileProps) {
  const { image } = p;
  const border = image.color_label && image.color_label !== "none" ? `1px solid ${image.color_label}` : undefined;
  const flagged = image.flag === "picked" || image.flag === "rejected";
  // The thumbnail text that the browser could not show (a truncated or
  // mislabelled file): the tile shows its file name on a plain box instead.
  const [unreadable, setUnreadable] = useState<string | null>(null);
  const cannotShow = !p.thumbnail || unreadable === p.thumbnail;
  return (
    <div className={classes.tile} style={{ ...p.style, background: p.background }} data-tile={p.index} data-image-path={image.image_path}>
      {p.checkbox && (
        <div className={classes.checkbox} data-action="check">
          <span className={classes.box} data-checked={p.isSelected || undefined} role="checkbox" aria-checked={!!p.isSelected} />
        </div>
      )}
      {p.showAttributes && (
        <button
          type="button"
          className={flagged ? classes.flag : classes.flag + " " + classes.hoverFlag}
          aria-label={"flag " + image.flag}
          data-action="flag"
          data-flag={image.flag}
        />
      )}
      {p.isLoading && p.thumbnail === undefined ? (
        <div className={classes.placeholder} data-loading />
      ) : p.error && p.thumbnail === undefined ? (
        <div className={classes.free} data-error>
          <p className={classes.errorText}>{typeof p.error === "string" ? p.error : JSON.stringify(p.error)}</p>
        </div>
      ) : cannotShow ? (
        <div className={classes.free} data-unreadable>
          <div className={classes.unreadable} style={{ width: p.thumbnailWidth, height: Math.round((p.thumbnailWidth * 2) / 3) }}>
            <p className={classes.errorText}>{image.original_file_name}</p>
          </div>
        </div>
      ) : (
        <div className={classes.free}>
          <img
            src={"data:image/jpeg;base64, " + p.thumbnail}
            alt={image.original_file_name}
            style={{ maxWidth: p.thumbnailWidth, maxHeight: p.thumbnailWidth, border }}
            className={classes.thumb}
            draggable={false}
            onError={() => setUnreadable(p.thumbnail ?? "")}
          />
        </div>
      )}
      {p.showFilename && <p className={classes.fileName}>{image.original_file_name}</p>}
      {p.showAttributes && <Stars rating={image.rating} size={p.ratingSize ?? 12} />}
    </div>
  );
});

export interface TileHandlers {
  onClick(index: number, e: MouseEvent): void;
  onDoubleClick?(index: number, e: MouseEvent): void;
  onFlagChange?(imageId: number, flag: string): void;
  onRatingChange?(imageId: number, rating: number): void;
  onCheckboxToggle?(imagePath: string, e: MouseEvent): void;
  onContextMenu?(image: Image, e: MouseEvent): void;
}

// Which tile, and which of its parts, an event happened in.
function locate(e: MouseEvent, images: Image[]) {
  const target = e.target as Element | null;
  const tile = target?.closest?.("[data-tile]") as HTMLElement | null;
  if (!tile || !(e.currentTarget as Element).contains(tile)) return null;
  const index = Number(tile.dataset.tile);
  const image = images[index];
  if (!image) return null;
  const part = target!.closest("[data-action]") as HTMLElement | null;
  return { index, image, part: part && tile.contains(part) ? part : null };
}

// The one set of listeners for every tile inside an element. `current`
// gives the images and handlers of the moment, so the listeners themselves
// never change.
export function tileEvents(current: () => { images: Image[]; handlers: TileHandlers }) {
  let hovered: HTMLElement | null = null;
  return {
    onClick(e: MouseEvent) {
      const { images, handlers: h } = current();
      const at = locate(e, images);
      if (!at) return;
      const action = at.part?.dataset.action;
      if (action === "flag") return h.onFlagChange?.(at.image.id, nextFlag(at.image.flag));
      if (action === "rating") {
        // A click on a star chooses it; choosing the stars already shown
        // changes nothing.
        const stars = starAt(at.part!, e.clientX);
        if (stars >= 1 && stars !== at.image.rating) h.onRatingChange?.(at.image.id, stars);
        return;
      }
      if (action === "check") return h.onCheckboxToggle?.(at.image.image_path, e);
      h.onClick(at.index, e);
    },
    onDoubleClick(e: MouseEvent) {
      const { images, handlers: h } = current();
      const at = locate(e, images);
      if (!at || at.part) return;
      h.onDoubleClick?.(at.index, e);
    },
    // The stars up to the one under the pointer light up.
    onMouseMove(e: MouseEvent) {
      const target = e.target as Element | null;
      const rating = target?.closest?.('[data-action="rating"]') as HTMLElement | null;
      if (hovered && hovered !== rating) delete hovered.dataset.hover;
      hovered = rating;
      if (rating) {
        const lit = String(starAt(rating, e.clientX));
        if (rating.dataset.hover !== lit) rating.dataset.hover = lit;
      }
    },
    onMouseLeave() {
      if (hovered) delete hovered.dataset.hover;
      hovered = null;
    },
    onContextMenu(e: MouseEvent) {
      const { images, handlers: h } = current();
      if (!h.onContextMenu) return;
      const at = locate(e, images);
      if (at) h.onContextMenu(at.image, e);
    },
  };
}
