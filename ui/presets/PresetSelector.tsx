// The preset chooser of the metadata panel: "None", the saved presets, and
// "Edit preset...". Options are told apart by the preset's id, so a preset
// named like a fixed entry is still only itself.
import { Button, Group, Menu, Text } from "@mantine/core";
import { IconChevronDown } from "@tabler/icons-react";
import { useState } from "react";
import { useModalStore } from "../state/modalStore";
import type { MetadataPreset } from "../state/types";
import { usePresets } from "./presetQuery";

export interface PresetSelectorProps {
  label: string;
  onPresetChange(preset: MetadataPreset): void;
}

export function PresetSelector({ label, onPresetChange }: PresetSelectorProps) {
  const [shown, setShown] = useState({ value: "none", label: "None" });
  const presets = usePresets();
  const openEditor = useModalStore((s) => s.openMetadataPresetModal);
  return (
    <Group justify="flex-end" gap="xs" w="100%" data-testid="preset-selector">
      <Text size="xs">{label}</Text>
      <Menu width={150} position="bottom-end">
        <Menu.Target>
          <Button size="xs" variant="default" rightSection={<IconChevronDown size={12} />} data-shown-preset={shown.value}>
            {shown.label}
          </Button>
        </Menu.Target>
        <Menu.Dropdown>
          <Menu.Item onClick={() => setShown({ value: "none", label: "None" })}>None</Menu.Item>
          <Menu.Divider />
          {(presets.data ?? []).map((p) => (
            <Menu.Item
              key={p.id}
              data-preset-id={p.id}
              onClick={() => {
                setShown({ value: "preset:" + p.id, label: p.name });
                onPresetChange(p);
              }}
            >
              {p.name}
            </Menu.Item>
          ))}
          <Menu.Divider />
          <Menu.Item onClick={openEditor}>Edit preset...</Menu.Item>
        </Menu.Dropdown>
      </Menu>
    </Group>
  );
}
