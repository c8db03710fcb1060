// The dialog "Edit Metadata Presets": the saved presets, with create, edit
// and delete.
import { Box, Button, Divider, Group, Modal, Space, Text } from "@mantine/core";
import { IconPencil, IconX } from "@tabler/icons-react";
import { useState } from "react";
import { delete_metadata_preset } from "../state/client";
import { useModalStore } from "../state/modalStore";
import type { MetadataPreset } from "../state/types";
import { NEW_PRESET_ID, emptyPresetFields } from "./presetFields";
import { PresetForm, type FormPreset } from "./PresetForm";
import { refetchPresets, usePresets } from "./presetQuery";
import { YesNoQuestion } from "./YesNoQuestion";

export function PresetEditor() {
  const opened = useModalStore((s) => s.metadataPresetModal.isOpen);
  const close = useModalStore((s) => s.closeMetadataPresetModal);
  if (!opened) return null;
  return <PresetList onClose={close} />;
}

function PresetList({ onClose }: { onClose(): void }) {
  const presets = usePresets();
  const [editing, setEditing] = useState<FormPreset | null>(null);
  const [deleting, setDeleting] = useState<MetadataPreset | null>(null);
  const [busy, setBusy] = useState(false);

  async function remove(p: MetadataPreset) {
    setBusy(true);
    try {
      await delete_metadata_preset({ id: p.id });
      await refetchPresets();
    } catch (e) {
      console.error("Error deleting metadata preset", e);
    }
    setBusy(false);
    setDeleting(null);
  }

  return (
    <Modal
      opened
      onClose={() => {
        if (!editing && !deleting) onClose();
      }}
      title="Edit Metadata Presets"
      size="lg"
      styles={{ content: { height: "calc(100dvh - 10dvh)", display: "flex", flexDirection: "column" }, body: { height: "86%", flex: 1 } }}
      data-testid="preset-editor"
    >
      {editing && <PresetForm key={String(editing.id)} preset={editing} onClose={() => setEditing(null)} />}
      <Space h="md" />
      <Group justify="flex-end">
        <Button onClick={() => setEditing({ id: NEW_PRESET_ID, name: "", fields: emptyPresetFields })}>Create new preset</Button>
      </Group>
      <Space h="md" />
      <YesNoQuestion
        opened={deleting !== null}
        text={"Are you sure you want to delete preset " + (deleting?.name ?? "")}
        onYes={() => {
          if (deleting && !busy) void remove(deleting);
        }}
        onNo={() => setDeleting(null)}
        onDismiss={() => setDeleting(null)}
      />
      <Box style={{ overflowY: "auto" }}>
        {(presets.data ?? []).map((p) => (
          <Box key={p.id} data-preset-row={p.name}>
            <Group justify="space-between" wrap="nowrap">
              <Text size="sm">{p.name}</Text>
              <Group gap="xs" wrap="nowrap">
                <Button variant="subtle" color="dimmed" size="compact-xs" rightSection={<IconX size={12} />} onClick={() => setDeleting(p)}>
                  Delete
                </Button>
                <Button variant="subtle" color="dimmed" size="compact-xs" rightSection={<IconPencil size={12} />} onClick={() => setEditing(p)}>
                  Edit
                </Button>
              </Group>
            </Group>
            <Divider my="sm" opacity={0.2} />
          </Box>
        ))}
      </Box>
    </Modal>
  );
}
