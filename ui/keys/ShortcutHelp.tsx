// The "Keyboard Shortcuts" sheet.
import { Divider, Group, Modal, Text } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { Fragment } from "react";
import { platform } from "../platform/plugins";
import { keyText, shortcutRows } from "./shortcuts";

export function ShortcutHelp({ opened, onClose }: { opened: boolean; onClose(): void }) {
  const os = useQuery({ queryKey: ["get_platform"], queryFn: platform, staleTime: Infinity });
  return (
    <Modal opened={opened} onClose={onClose} title="Keyboard Shortcuts" size="lg" padding="sm">
      {shortcutRows.map((row, i) => (
        <Fragment key={i}>
          <Group justify="space-between" wrap="nowrap" data-shortcut-row={i + 1}>
            <Text size="sm">{row.description}</Text>
            <Text size="sm" c="dimmed" data-keys>
              {keyText(row, os.data)}
            </Text>
          </Group>
          <Divider my="xs" opacity={0.2} />
        </Fragment>
      ))}
    </Modal>
  );
}
