// The catalog tree of the main window and the disk tree of the ingest screen.
import { Stack, Text } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { homeDir } from "../platform/plugins";
import * as client from "../state/client";
import type { DirContent } from "../state/types";
import { FileTreeNode } from "./FileTreeNode";

export interface FileTreeProps {
  onSelect(paths: string[]): void;
  selectedPaths: string[];
  getFoldersInPath(path: string): Promise<DirContent[]>;
  containerKey: string;
  showContextMenu: boolean;
}

const catalogRoot: DirContent = { original_file_name: "/", path: "/", is_directory: true, item_count: 0 };

export function FileTree(p: FileTreeProps) {
  return (
    <FileTreeNode
      item={catalogRoot}
      selectedPaths={p.selectedPaths}
      onSelect={p.onSelect}
      getFoldersInPath={p.getFoldersInPath}
      containerKey={p.containerKey}
      expanded
      level={0}
      showContextMenu={p.showContextMenu}
    />
  );
}

export function DiskFolderTree(p: { containerKeyPrefix: string; selectedPaths: string[]; onSelect(paths: string[]): void }) {
  const mounts = useQuery({ queryKey: client.keys.mounts(), queryFn: client.get_mount_paths });
  const home = useQuery({ queryKey: client.keys.home(), queryFn: homeDir });
  if (!mounts.data) return <Text size="sm">Loading...</Text>;
  return (
    <Stack gap={0}>
      {home.data && (
        <FileTreeNode
          item={{ original_file_name: home.data, path: home.data, is_directory: true, item_count: 0 }}
          selectedPaths={p.selectedPaths}
          onSelect={p.onSelect}
          getFoldersInPath={client.get_folders_in_path}
          containerKey={p.containerKeyPrefix + "_" + home.data}
          expanded
          level={0}
          showContextMenu={false}
        />
      )}
      {mounts.data
        .filter((m) => m.is_removable)
        .map((m) => (
          <FileTreeNode
            key={m.path}
            item={{ original_file_name: m.path, path: m.path, is_directory: true, item_count: null }}
            selectedPaths={p.selectedPaths}
            onSelect={p.onSelect}
            getFoldersInPath={client.get_folders_in_path}
            containerKey={"ingest_screen_" + m.path}
            expanded
            level={0}
            showContextMenu={false}
          />
        ))}
    </Stack>
  );
}
