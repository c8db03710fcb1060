// The library filter bar: three panels (text, attribute, metadata) that
// narrow the image list, and "None", which removes every filter.
import { Box, Divider, Group, Text, Transition, UnstyledButton } from "@mantine/core";
import { Fragment, useState } from "react";
import { useShallow } from "zustand/react/shallow";
import { MetadataColumnBrowser } from "../columns/MetadataColumnBrowser";
import { useAppStore } from "../state/appStore";
import { AttributeFilterBar } from "./AttributeFilterBar";
import { filteredText, filtersOn, useFolderTotal } from "./filterSummary";
import { TextFilterBar } from "./TextFilterBar";
import "../properties/styles";

type PanelName = "text" | "attribute" | "metadata";

export function FilterBar() {
  const [open, setOpen] = useState({ text: false, attribute: false, metadata: false });
  const { filters, shown, paths } = useAppStore(useShallow((s) => ({ filters: s.filters, shown: s.selectedPathFiles.length, paths: s.selectedDirPaths })));
  const on = filtersOn(filters);
  const filtered = on.text || on.attribute || on.metadata || on.search;
  const total = useFolderTotal(paths, filtered);
  // A panel's button stands out while its filter narrows the list.
  const lit = (label: string) => label !== "None" && on[label.toLowerCase() as keyof typeof on];
  const flip = (p: PanelName) => setOpen((o) => ({ ...o, [p]: !o[p] }));
  const buttons: [string, () => void][] = [
    ["Text", () => flip("text")],
    ["Attribute", () => flip("attribute")],
    ["Metadata", () => flip("metadata")],
    [
      "None",
      () => {
        setOpen({ text: false, attribute: false, metadata: false });
        useAppStore.getState().resetFilters();
      },
    ],
  ];
  return (
    <Box style={{ borderBottom: "1px solid var(--mantine-color-gray-8)" }} data-testid="filter-bar">
      <Group justify="space-between" px="sm" py="xs" wrap="nowrap">
        <Text size="xs">Library Filter:</Text>
        <Group justify="center" gap={0} wrap="nowrap">
          {buttons.map(([label, onClick]) => (
            <Fragment key={label}>
              <Divider orientation="vertical" />
              <UnstyledButton
                px="sm"
                fz="xs"
                onClick={onClick}
                data-filter-button={label}
                data-on={lit(label) || undefined}
                c={lit(label) ? "blue.4" : undefined}
                fw={lit(label) ? 700 : undefined}
              >
                {label}
              </UnstyledButton>
            </Fragment>
          ))}
          <Divider orientation="vertical" />
        </Group>
        <Text size="xs" c="blue.4" fw={700} style={{ whiteSpace: "nowrap" }} data-testid="filter-summary">
          {filtered ? filteredText(shown, total) : ""}
        </Text>
      </Group>
      <Transition mounted={open.text} transition="slide-down" duration={200} timingFunction="ease">
        {(style) => (
          <div style={style}>
            <TextFilterBar />
          </div>
        )}
      </Transition>
      <Transition mounted={open.attribute} transition="slide-down" duration={200} timingFunction="ease">
        {(style) => (
          <div style={style}>
            <AttributeFilterBar />
          </div>
        )}
      </Transition>
      <Transition mounted={open.metadata} transition="slide-down" duration={200} timingFunction="ease-in">
        {(style) => (
          <div style={style}>
            <MetadataColumnBrowser />
          </div>
        )}
      </Transition>
    </Box>
  );
}
