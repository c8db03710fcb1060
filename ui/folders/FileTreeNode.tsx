// One row of a folder tree, and its children while open.
import { ActionIcon, Box, Button, Group, Modal, Text, UnstyledButton } from "@mantine/core";
import { IconChevronRight } from "@tabler/icons-react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useContextMenu } from "mantine-contextmenu";
import { useEffect, useState } from "react";
import { useAppStore } from "../state/appStore";
import * as client from "../state/client";
import type { DirContent } from "../state/types";
import classes from "./FileTree.module.css";
import { clickSelection, closeSelection, isToggle, rowCount, shouldAutoOpen, touchesCountsOf } from "./tree";

// The narrowest a folder's name is drawn, in px.
const NAME_MIN_WIDTH = 80;
// What a row holds beside its indent and its name: the chevron, the count
// (five digits) and the paddings.
const ROW_RESERVE = 22 + 6 + 40 + 10 + NAME_MIN_WIDTH;
// The first levels indent by 20 px, deeper ones by 8; and never so far that
// the name, the chevron and the count no longer fit the panel (past that
// the deepest levels line up).
export const indentOf = (level: number) => {
  const px = level <= 2 ? level * 20 : 40 + (level - 2) * 8;
  return `min(${px}px, max(0px, calc(100% - ${ROW_RESERVE}px)))`;
};

export interface FileTreeNodeProps {
  item: DirContent;
  selectedPaths: string[];
  onSelect(paths: string[]): void;
  getFoldersInPath(path: string): Promise<DirContent[]>;
  containerKey: string;
  expanded?: boolean;
  level: number;
  showContextMenu: boolean;
}

export function FileTreeNode(props: FileTreeNodeProps) {
  const { item, selectedPaths, onSelect, getFoldersInPath, containerKey, level, showContextMenu } = props;
  const [open, setOpen] = useState(props.expanded ?? false);
  const [removeOpen, setRemoveOpen] = useState(false);
  const queryClient = useQueryClient();
  const { showContextMenu: show } = useContextMenu();

  const listing = useQuery({
    queryKey: client.keys.folders(item.path, containerKey),
    queryFn: () => getFoldersInPath(item.path),
    enabled: open,
    placeholderData: (prev) => prev,
  });

  useEffect(() => {
    if (!open && shouldAutoOpen(selectedPaths, item.path)) setOpen(true);
  }, [open, selectedPaths, item.path]);

  const count = rowCount(item, listing.data);
  const active = selectedPaths.includes(item.path);

  const toggleOpen = () => {
    if (open) {
      setOpen(false);
      onSelect(closeSelection(selectedPaths, item.path));
    } else {
      setOpen(true);
    }
  };

  const menu = show([
    {
      key: "add-semantic-search",
      title: "Add semantic search",
      onClick: () => {
        client.add_folder_to_semantic_search(item.path).catch((e) => console.error("Error adding folder to semantic search", e));
      },
    },
    {
      key: "refresh",
      title: "Refresh folder content",
      // The folder's children and the counts above it, which the row's own
      // count comes from.
      onClick: () => void queryClient.invalidateQueries({ predicate: (q) => touchesCountsOf(item.path, q.queryKey) }),
    },
    {
      key: "show-in-finder",
      title: "Show in Finder",
      onClick: () => {
        client.show_item_in_folder(item.path).catch((e) => console.error("Error opening folder using system file explorer", e));
      },
    },
    {
      key: "sync",
      title: "Synchronize folder",
      // Once the catalog has caught up with the disk, the counts that the
      // change touched are asked for again.
      onClick: () => {
        client
          .sync_folder_images_with_file_system(item.path)
          .then(() => queryClient.invalidateQueries({ predicate: (q) => touchesCountsOf(item.path, q.queryKey) }))
          .catch((e) => console.error("Error synchronizing folder", e));
      },
    },
    { key: "remove", title: "Remove from catalog", onClick: () => setRemoveOpen(true) },
  ]);

  return (
    <>
      <Box
        className={classes.control}
        data-active={active || undefined}
        data-path={item.path}
        style={{ paddingLeft: indentOf(level) }}
        onContextMenu={showContextMenu ? menu : undefined}
      >
        <ActionIcon variant="transparent" size="sm" onClick={toggleOpen} aria-label={open ? "Close folder" : "Open folder"} data-chevron>
          <IconChevronRight size={16} stroke={1.5} className={classes.chevron} style={{ transform: open ? "rotate(90deg)" : "none" }} />
        </ActionIcon>
        {/* Deep in the tree a long name is cut short (whole on hover); it
            never runs into the count, and keeps a width that can be read
            and clicked: past that the row grows and the tree scrolls
            sideways. */}
        <UnstyledButton
          style={{ flex: "1 1 0", width: 0, minWidth: NAME_MIN_WIDTH }}
          onClick={(e) => onSelect(clickSelection(selectedPaths, item.path, isToggle(e)))}
          title={item.original_file_name}
          data-folder-name
        >
          <Text size="sm" truncate="end">
            {item.original_file_name}
          </Text>
        </UnstyledButton>
        <Text size="xs" pl={6} style={{ flexShrink: 0 }} data-count>
          {count ?? ""}
        </Text>
      </Box>
      {open &&
        (listing.data ?? []).map((child) => (
          <FileTreeNode
            key={child.path}
            item={child}
            selectedPaths={selectedPaths}
            onSelect={onSelect}
            getFoldersInPath={getFoldersInPath}
            containerKey={containerKey}
            level={level + 1}
            showContextMenu={showContextMenu}
          />
        ))}
      {showContextMenu && (
        <RemoveFolderDialog
          opened={removeOpen}
          path={item.path}
          count={count ?? 0}
          onClose={() => setRemoveOpen(false)}
          onRemove={async () => {
            setRemoveOpen(false);
            try {
              await client.remove_folder_from_catalog(item.path);
            } catch (e) {
              console.error("Error removing folder from catalog", e);
              return;
            }
            await queryClient.invalidateQueries({ queryKey: ["get_folders_in_path"] });
            useAppStore.getState().removeFolderFromSelection(item.path);
          }}
        />
      )}
    </>
  );
}

function RemoveFolderDialog(p: { opened: boolean; path: string; count: number; onClose(): void; onRemove(): void }) {
  return (
    <Modal opened={p.opened} onClose={p.onClose} title="Remove folder" size="sm">
      <Text fw={700}>{"Remove folder " + p.path + "? This folder contains " + p.count + " photos."}</Text>
      <Box h="md" />
      <Text size="sm">If you continue, these photos will be removed from Korvel catalog but they will still be there on the disk.</Text>
      <Box h="lg" />
      <Group justify="flex-end" gap="xs">
        <Button variant="default" onClick={p.onClose}>
          Cancel
        </Button>
        <Button variant="danger" onClick={p.onRemove}>
          Remove
        </Button>
      </Group>
    </Modal>
  );
}
