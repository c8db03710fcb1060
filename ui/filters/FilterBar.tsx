// The library filter bar: three panels (text, attribute, metadata) that
// narrow the image list, and "None", which removes every filter.
import { Box, Divider, Group, Text, Transition, UnstyledButton } from "@mantine/core";
import { Fragment, useState } from "react";
import { MetadataColumnBrowser } from "../columns/MetadataColumnBrowser";
import { useAppStore } from "../state/appStore";
import { AttributeFilterBar } from "./AttributeFilterBar";
import { TextFilterBar } from "./TextFilterBar";
import "../properties/styles";

type PanelName = "text" | "attribute" | "metadata";

export function FilterBar() {
  const [open, setOpen] = useState({ text: false, attribute: false, metadata: false });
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
              <UnstyledButton px="sm" fz="xs" onClick={onClick} data-filter-button={label}>
                {label}
              </UnstyledButton>
            </Fragment>
          ))}
          <Divider orientation="vertical" />
        </Group>
        <div />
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
