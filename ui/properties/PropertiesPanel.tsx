// The right panel: keywords and colour label of the selection, and the
// active image's metadata.
import { Box, Flex } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useDeferredValue } from "react";
import { useShallow } from "zustand/react/shallow";
import { MetadataPanel } from "../metadata/MetadataPanel";
import { createWriteQueue } from "../metadata/writeQueue";
import { useAppStore } from "../state/appStore";
import { get_metadata, keepaliveRoom, keys, queryClient, update_metadata } from "../state/client";
import { ColorLabelPicker } from "./ColorLabelPicker";
import "./styles";
import { KeywordEditor } from "./KeywordEditor";

// One queue for the page: a panel is made afresh per image, its writes may
// still be on their way when the next image becomes active.
export const updateMetadata = createWriteQueue(
  (imageId, fields, options) => update_metadata({ imageId, fields }, options),
  () => void queryClient.invalidateQueries({ queryKey: ["metadata"] }),
  { room: keepaliveRoom, atEnd: true },
);

export function PropertiesPanel() {
  // Drawn for a new active image after the view that shows it: moving
  // through the images does not wait for the panel's many fields.
  const active = useDeferredValue(useAppStore(useShallow((s) => s.selectedPathFiles[s.selection.activeImageIndex])));
  const setColorLabel = useAppStore((s) => s.updateImageAttributeForSelectedImages);
  const id = active?.id;
  const metadata = useQuery({
    queryKey: keys.metadata(id ?? -1),
    queryFn: () => get_metadata(id!),
    enabled: id !== undefined,
  });
  if (!active) return null;
  const [exif, iptc] = metadata.data ?? [undefined, undefined];
  return (
    <Box h="100%" p={0} data-testid="properties-panel">
      <Flex wrap="wrap" p="sm">
        <Flex wrap="wrap" p="sm" gap="sm" w="100%">
          <KeywordEditor />
          <ColorLabelPicker colorLabel={active.color_label} onChange={(v) => void setColorLabel("color_label", v)} />
        </Flex>
        <MetadataPanel key={active.id} image={active} exif={exif ?? undefined} iptc={iptc ?? undefined} updateMetadata={updateMetadata} />
      </Flex>
    </Box>
  );
}
