// Flag, minimum rating and colour label of the image list, and a button
// that removes all three.
import { Button, Divider, Group, Text } from "@mantine/core";
import { IconFilterX } from "@tabler/icons-react";
import { useAppStore } from "../state/appStore";
import type { AttributeFilter } from "../state/types";
import { ColorLabelFilterControl, FlagFilterControl, MinimumRatingControl } from "./AttributeControls";

export function AttributeFilterBar() {
  const filter = useAppStore((s) => s.filters.attributeFilter);
  const update = useAppStore((s) => s.updateAttributeFilter);
  const set = <K extends keyof AttributeFilter>(key: K, value: AttributeFilter[K]) =>
    update({ ...useAppStore.getState().filters.attributeFilter, [key]: value });
  return (
    <Group justify="flex-end" p={4} gap="xs" wrap="nowrap" data-testid="attribute-filter">
      <Button variant="transparent" c="dimmed" size="compact-xs" rightSection={<IconFilterX size={12} />} onClick={() => update({})}>
        Clear filters
      </Button>
      <Text size="xs">Attribute filters: </Text>
      <FlagFilterControl value={filter.flag} onChange={(v) => set("flag", v)} />
      <Divider orientation="vertical" />
      <MinimumRatingControl value={filter.rating} onChange={(v) => set("rating", v)} />
      <Divider orientation="vertical" />
      <ColorLabelFilterControl value={filter.colorLabel} onChange={(v) => set("colorLabel", v)} />
      <Divider orientation="vertical" />
    </Group>
  );
}
