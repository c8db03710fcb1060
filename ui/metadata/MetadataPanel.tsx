// The active image's catalog metadata: which view to show, the preset
// chooser, and the views; every edit is written at once.
import { Box, Divider, Group, Select, Space, Stack } from "@mantine/core";
import { IconChevronDown } from "@tabler/icons-react";
import { useCallback } from "react";
import { PresetEditor } from "../presets/PresetEditor";
import { presetWrites } from "../presets/presetFields";
import { PresetSelector } from "../presets/PresetSelector";
import { useAppStore } from "../state/appStore";
import type { Image } from "../state/types";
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
          <PresetSelector label="Preset" onPresetChange={(p) => void updateMetadata(id, presetWrites(p.fields)).catch(() => undefined)} />
          <SectionTitle>{current.label}</SectionTitle>
          <Divider />
          <Space h="md" />
          {current.value === "default" && <BasicMetadataView image={image} iptc={iptc} onFieldChange={onFieldChange} onRatingChange={onRatingChange} />}
          {(current.value === "exif" || current.value === "exif_and_iptc") && <ExifMetadataView image={image} exif={exif} onFieldChange={onFieldChange} />}
          {(current.value === "iptc" || current.value === "exif_and_iptc") && (
            <IptcMetadataView image={image} exif={exif} iptc={iptc} onFieldChange={onFieldChange} />
          )}
        </Stack>
      </Box>
      <PresetEditor />
    </>
  );
}
