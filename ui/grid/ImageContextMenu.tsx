// The right-click menu of one image.
import { Group } from "@mantine/core";
import { IconCheck, IconStarFilled } from "@tabler/icons-react";
import { useQueryClient } from "@tanstack/react-query";
import { useContextMenu } from "mantine-contextmenu";
import { useCallback, type MouseEvent } from "react";
import { useAppStore } from "../state/appStore";
import { show_item_in_folder } from "../state/client";
import { useModalStore } from "../state/modalStore";
import type { Image } from "../state/types";
import { reloadThumbnail } from "./thumbnailQuery";

export const colorLabels = ["red", "yellow", "green", "blue", "white"];

const mark = (on: boolean) => (on ? <IconCheck size={16} /> : <span style={{ display: "inline-block", width: 16 }} />);

// One opener for every tile of a view: it takes the image at the moment of
// the right-click.
export function useImageContextMenu(): (image: Image, e: MouseEvent) => void {
  const { showContextMenu } = useContextMenu();
  const queryClient = useQueryClient();
  return useCallback(
    (image: Image, e: MouseEvent) => {
      const { view, changeView, updateImageAttribute } = useAppStore.getState();
      const set = (attribute: string, value: string | number) => void updateImageAttribute(image.id, attribute, value);
      showContextMenu([
        {
          key: "reload",
          title: "Reload Thumbnail",
          onClick: () => void reloadThumbnail(queryClient, image.image_path),
        },
        {
          key: "view",
          title: view === "grid" ? "Open in Loupe" : "Go to Grid View",
          onClick: () => changeView(view === "grid" ? "loupe" : "grid"),
        },
        { key: "divider-1" },
        {
          key: "reveal",
          title: "Show in Finder",
          onClick: () => {
            show_item_in_folder(image.image_path).catch((err) => console.error("Error opening file in folder using system file explorer", err));
          },
        },
        { key: "divider-2" },
        {
          key: "flag",
          title: "Set Flag",
          items: [
            { key: "flagged", title: "Flagged", icon: mark(image.flag === "picked"), onClick: () => set("flag", "picked") },
            { key: "unflagged", title: "Unflagged", icon: mark(image.flag === "unpicked"), onClick: () => set("flag", "unpicked") },
            { key: "rejected", title: "Rejected", icon: mark(image.flag === "rejected"), onClick: () => set("flag", "rejected") },
          ],
        },
        {
          key: "Set Rating",
          items: [
            { key: "rating-0", title: "None", icon: image.rating === 0 ? <IconCheck size={16} /> : undefined, onClick: () => set("rating", 0) },
            ...[1, 2, 3, 4, 5].map((n) => ({
              key: "rating-" + n,
              title: (
                <Group gap={2} aria-label={n + " stars"} data-stars={n}>
                  {Array.from({ length: n }, (_, i) => (
                    <IconStarFilled key={i} size={12} />
                  ))}
                </Group>
              ),
              icon: mark(image.rating === n),
              onClick: () => set("rating", n),
            })),
          ],
        },
        {
          key: "color",
          title: "Set Color Label",
          items: colorLabels.map((c) => ({ key: c, icon: mark(image.color_label === c), onClick: () => set("color_label", c) })),
        },
        { key: "divider-3" },
        { key: "export", title: "Export", onClick: () => useModalStore.getState().openExportModal() },
      ])(e);
    },
    [showContextMenu, queryClient],
  );
}
