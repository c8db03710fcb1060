// The colour label of the whole selection: five swatches and one for none.
import { ColorSwatch, Group, Stack, Text, UnstyledButton } from "@mantine/core";
import { IconCheck, IconX } from "@tabler/icons-react";
import { colorLabels } from "./colorLabels";

export interface ColorLabelPickerProps {
  colorLabel: string;
  onChange(value: string): void;
}

export function ColorLabelPicker({ colorLabel, onChange }: ColorLabelPickerProps) {
  return (
    <Stack gap={4} data-testid="color-label-picker">
      <Text size="sm">Choose Color Label</Text>
      <Group gap={6}>
        {colorLabels.map((c) => (
          <ColorSwatch
            key={c}
            component="button"
            type="button"
            color={c}
            size={22}
            aria-label={c}
            data-color-label={c}
            data-current={colorLabel === c || undefined}
            onClick={() => onChange(c)}
            style={{ cursor: "pointer", flexShrink: 0, color: c === "white" || c === "yellow" ? "black" : "white" }}
          >
            {colorLabel === c && <IconCheck size={12} />}
          </ColorSwatch>
        ))}
        <UnstyledButton
          aria-label="none"
          data-color-label="none"
          onClick={() => onChange("none")}
          style={{
            width: 22,
            height: 22,
            borderRadius: "50%",
            border: "1px solid var(--mantine-color-dark-2)",
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
          }}
        >
          <IconX size={12} />
        </UnstyledButton>
      </Group>
    </Stack>
  );
}
