// The bar under the grid: sort key and order, file name, size slider.
import { ActionIcon, Box, Group, Select, Slider, Text } from "@mantine/core";
import { IconSortAscending, IconSortDescending } from "@tabler/icons-react";
import type { SortBy, SortOption, Image } from "../state/types";

export const sortOptions: SortOption[] = [
  { label: "Rating", value: "rating" },
  { label: "Flag", value: "flag" },
  { label: "Label color", value: "label_color" },
  { label: "File Name", value: "name" },
  { label: "File Extension", value: "extension" },
  { label: "Capture Time", value: "capture_time" },
];

export interface GridToolbarProps {
  image?: Image;
  sortBy: SortBy;
  thumbnailWidth: number;
  onWidthChange(width: number): void;
  onSortOptionChange(value: string | null, option?: SortOption | null): void;
  onSortOrderChange(order: "asc" | "desc"): void;
}

export function GridToolbar(p: GridToolbarProps) {
  const asc = p.sortBy.order === "asc";
  return (
    <Group justify="space-between" p={6} bg="#495057" w="100%" wrap="nowrap" data-testid="grid-toolbar">
      <Group gap={0} wrap="nowrap">
        <Select
          placeholder="Sort by"
          data={sortOptions}
          value={sortOptions.some((o) => o.value === p.sortBy.option.value) ? p.sortBy.option.value : null}
          allowDeselect
          size="xs"
          w={160}
          aria-label="Sort by"
          onChange={(value, option) => p.onSortOptionChange(value, value && option ? { value: option.value, label: option.label } : null)}
        />
        <Box w={12} />
        <ActionIcon
          variant="transparent"
          aria-label={asc ? "Sort descending" : "Sort ascending"}
          data-order={p.sortBy.order}
          onClick={() => p.onSortOrderChange(asc ? "desc" : "asc")}
        >
          {asc ? <IconSortAscending color="#868e96" /> : <IconSortDescending color="#868e96" />}
        </ActionIcon>
        <Text size="sm" ml="xs" data-file-name>
          {p.image?.original_file_name}
        </Text>
      </Group>
      <Box w={140}>
        <Slider
          min={100}
          max={400}
          step={1}
          size="sm"
          marks={[100, 170, 240, 310, 380].map((value) => ({ value }))}
          value={p.thumbnailWidth}
          onChange={p.onWidthChange}
          aria-label="Thumbnail size"
        />
      </Box>
    </Group>
  );
}
