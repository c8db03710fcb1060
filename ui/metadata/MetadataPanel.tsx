// The active image's catalog metadata: which view to show, the preset
// chooser, and the views; every edit is written at once.
import { Box, Divider, Group, Select, Space, Stack } from "@mantine/core";
import { IconChevronDown } from "@tabler/icons-react";
import { useCallback, useState } from "react";
import { PresetEditor } from "../presets/PresetEditor";
import { presetImagePatch, presetWrites } from "../presets/presetFields";
import { PresetSelector } from "../presets/PresetSelector";
import { useAppStore } from "../state/appStore";
import { keys, queryClient } from "../state/client";
import type { Image, MetadataPreset } from "../state/types";
import { SectionTitle, type MetadataRecord } from "./rows";
import { BasicMetadataView, ExifMetadataView, IptcMetadataView } from "./views";

export const displayTypes = [
  { value: "default", label: "Default" },
  { value: "exif", label: "Exif" },
  { value: "iptc", label: "Iptc" },
  { value: "exif_and_iptc", label: "Exif and Iptc" },
];

export interface MetadataPanelProps {
  image: Image;
  exif?: MetadataRecord;
  iptc?: MetadataRecord;
  updateMetadata(imageId: number, fields: [string, string][]): Promise<unknown>;
}

export function MetadataPanel({ image, exif, iptc, updateMetadata }: MetadataPanelProps) {
  const type = useAppStore((s) => s.config.metadataTypeToShow);
  const changeType = useAppStore((s) => s.changeMetadataTypeToShow);
  const setForSelected = useAppStore((s) => s.updateImageAttributeForSelectedImages);
  const id = image.id;
  // A failed write shows nothing: the input keeps its text.
  const onFieldChange = useCallback((name: string, text: string) => void updateMetadata(id, [[name, text]]).catch(() => undefined), [id, updateMetadata]);
  const onRatingChange = (n: number) => void setForSelected("rating", n === image.rating ? 0 : n);
  const patchImage = useAppStore((s) => s.patchImage);
  // Counts the presets applied: the views are made anew once a preset's
  // write has landed and the records are read again, so that every input,
  // typed into or not, shows what the catalog now holds.
  const [applied, setApplied] = useState(0);
  const applyPreset = async (preset: MetadataPreset) => {
    try {
      await updateMetadata(id, presetWrites(preset.fields));
    } catch {
      return; // a failed write shows nothing, as a failed edit
    }
    // The stars, the grid and the keyword editor read the list entry.
    const entry = useAppStore.getState().selectedPathFiles.find((img) => img.id === id);
    if (entry) patchImage(id, presetImagePatch(preset.fields, entry));
    if (preset.fields.tag !== undefined) void useAppStore.getState().getTags();
    await queryClient.refetchQueries({ queryKey: keys.metadata(id), exact: true }).catch(() => undefined);
    setApplied((n) => n + 1);
  };
  const current = displayTypes.find((d) => d.value === type) ?? displayTypes[0];
  return (
    <>
      {/* One section, always open: its header holds the chooser of what to show. */}
      <Box w="100%" data-testid="metadata-panel">
        <Group justify="center" gap="sm" wrap="nowrap" p="xs">
          <IconChevronDown size={14} aria-hidden />
          <SectionTitle>Metadata</SectionTitle>
          <Select
            size="xs"
            placeholder="Select metadata type to show"
            data={displayTypes}
            value={current.value}
            onChange={(v) => changeType(v)}
            aria-label="Metadata type"
          />
        </Group>
        <Stack gap={0} p="xs" bg="var(--mantine-color-gray-8)">
          <PresetSelector label="Preset" onPresetChange={(p) => void applyPreset(p)} />
          <SectionTitle>{current.label}</SectionTitle>
          <Divider />
          <Space h="md" />
          {current.value === "default" && (
            <BasicMetadataView key={applied} image={image} iptc={iptc} onFieldChange={onFieldChange} onRatingChange={onRatingChange} />
          )}
          {(current.value === "exif" || current.value === "exif_and_iptc") && (
            <ExifMetadataView key={applied} image={image} exif={exif} onFieldChange={onFieldChange} />
          )}
          {(current.value === "iptc" || current.value === "exif_and_iptc") && (
            <IptcMetadataView key={applied} image={image} exif={exif} iptc={iptc} onFieldChange={onFieldChange} />
          )}
        </Stack>
      </Box>
      <PresetEditor />
    </>
  );
}
