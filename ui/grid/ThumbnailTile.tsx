// The drawing of one image: thumbnail, flag button, rating, marks.
import { Box, Checkbox, Rating, Text, UnstyledButton } from "@mantine/core";
import { IconFlag, IconFlagFilled, IconFlagOff } from "@tabler/icons-react";
import { memo, type CSSProperties, type MouseEvent } from "react";
import type { Selection } from "../state/appStore";
import type { Image } from "../state/types";
import { FLAG_ROW } from "./geometry";
import { useImageContextMenu } from "./ImageContextMenu";
import classes from "./grid.module.css";

export interface ThumbnailTileProps {
  index: number;
  image: Image;
  thumbnail?: string;
  isLoading: boolean;
  error: unknown;
  thumbnailWidth: number;
  selection: Selection;
  onClick(index: number, e: MouseEvent): void;
  onDoubleClick?(index: number, e: MouseEvent): void;
  onRatingChange(imageId: number, rating: number): void;
  onFlagChange(imageId: number, flag: string): void;
  style?: CSSProperties;
  ratingSize?: number;
  showAttributes: boolean;
  showRightClickMenu: boolean;
  isSelected?: boolean;
  onCheckboxToggle?(imagePath: string, e: MouseEvent): void;
  showFilename?: boolean;
}

export function tileBackground(index: number, selection: Selection, ticked: boolean) {
  if (index === selection.activeImageIndex) return "#868e96";
  if (ticked || selection.selectedImageIndices.includes(index)) return "#495057";
  return "#343a40";
}

const stop = (e: MouseEvent) => e.stopPropagation();

function Flag({ flag, onChange }: { flag: string; onChange(f: string): void }) {
  const icon =
    flag === "picked" ? <IconFlagFilled size={12} color="white" /> : flag === "rejected" ? <IconFlagOff size={12} color="white" /> : <IconFlag size={12} color="white" />;
  return (
    <UnstyledButton
      className={flag === "picked" || flag === "rejected" ? undefined : classes.hoverFlag}
      aria-label={"flag " + flag}
      data-flag={flag}
      onClick={(e) => {
        e.stopPropagation();
        onChange(flag === "picked" || flag === "rejected" ? "unpicked" : "picked");
      }}
      onDoubleClick={stop}
    >
      {icon}
    </UnstyledButton>
  );
}

export const ThumbnailTile = memo(function ThumbnailTile(p: ThumbnailTileProps) {
  const menu = useImageContextMenu(p.image);
  const ticked = !!p.isSelected;
  const border = p.image.color_label && p.image.color_label !== "none" ? `1px solid ${p.image.color_label}` : undefined;
  return (
    <Box
      className={classes.tile}
      style={{ ...p.style, background: tileBackground(p.index, p.selection, ticked) }}
      data-tile={p.index}
      data-image-path={p.image.image_path}
      onClick={(e) => p.onClick(p.index, e)}
      onDoubleClick={p.onDoubleClick ? (e) => p.onDoubleClick!(p.index, e) : undefined}
      onContextMenu={p.showRightClickMenu ? menu : undefined}
    >
      {p.onCheckboxToggle && (
        <Box className={classes.checkbox} onClick={(e) => (e.stopPropagation(), p.onCheckboxToggle!(p.image.image_path, e))}>
          <Checkbox size="xs" color="gray" checked={ticked} readOnly />
        </Box>
      )}
      <Box className={classes.column}>
        {p.showAttributes && (
          <Box h={FLAG_ROW} p={6} w="100%">
            <Flag flag={p.image.flag} onChange={(f) => p.onFlagChange(p.image.id, f)} />
          </Box>
        )}
        {p.isLoading && p.thumbnail === undefined ? (
          <Box className={classes.placeholder} data-loading />
        ) : p.error && p.thumbnail === undefined ? (
          <Box className={classes.free} data-error>
            <Text size="xs" ta="center">
              {JSON.stringify(p.error)}
            </Text>
          </Box>
        ) : (
          <Box className={classes.free}>
            <img
              src={p.thumbnail ? "data:image/jpeg;base64, " + p.thumbnail : "unknown"}
              alt={p.image.original_file_name}
              style={{ maxWidth: Math.min(p.thumbnailWidth, 10000), maxHeight: p.thumbnailWidth, width: "auto", height: "auto", border, objectFit: "contain" }}
              className={classes.thumb}
              draggable={false}
            />
          </Box>
        )}
        <Box h={10} />
        {p.showFilename && (
          <>
            <Text fz={14}>{p.image.original_file_name}</Text>
            <Box h={10} />
          </>
        )}
        {p.showAttributes && (
          <>
            <Box onClick={stop} onDoubleClick={stop}>
              <Rating size={p.ratingSize ?? 12} value={p.image.rating} onChange={(v) => p.onRatingChange(p.image.id, v)} data-rating={p.image.rating} />
            </Box>
            <Box h={10} />
          </>
        )}
      </Box>
    </Box>
  );
});
