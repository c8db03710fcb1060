// The attribute filter's three controls: flag, minimum rating, colour label.
import { ActionIcon, ColorSwatch, Group, Rating, UnstyledButton } from "@mantine/core";
import { IconCheck, IconFlag, IconFlagFilled, IconFlagX, IconMathEqualGreater, IconX } from "@tabler/icons-react";
import { colorLabels } from "../properties/colorLabels";

export function FlagFilterControl({ value, onChange }: { value?: string | null; onChange(v: string): void }) {
  const picked = value === "picked";
  const rejected = value === "rejected";
  return (
    <Group gap={4} wrap="nowrap">
      <ActionIcon variant="transparent" aria-label="Picked" data-lit={picked || undefined} onClick={() => onChange(picked ? "unpicked" : "picked")}>
        {picked ? <IconFlagFilled size={16} color="white" /> : <IconFlag size={16} color="gray" />}
      </ActionIcon>
      <ActionIcon variant="transparent" aria-label="Rejected" data-lit={rejected || undefined} onClick={() => onChange(rejected ? "unpicked" : "rejected")}>
        <IconFlagX size={16} color={rejected ? "white" : "gray"} fill={rejected ? "white" : "none"} />
      </ActionIcon>
    </Group>
  );
}

export function MinimumRatingControl({ value, onChange }: { value?: number | null; onChange(v: number): void }) {
  const current = value ?? 0;
  return (
    <Group gap={4} wrap="nowrap" onClick={(e) => e.stopPropagation()}>
      <IconMathEqualGreater size={12} color="gray" />
      <Rating size={16} value={current} onChange={(n) => onChange(n === current ? 0 : n)} aria-label="Minimum rating" data-testid="minimum-rating" />
    </Group>
  );
}

export function ColorLabelFilterControl({ value, onChange }: { value?: string | null; onChange(v: string): void }) {
  return (
    <Group gap={4} wrap="nowrap">
      {colorLabels.map((c) => (
        <ColorSwatch
          key={c}
          component="button"
          type="button"
          color={c}
          size={16}
          aria-label={"Filter " + c}
          data-filter-color={c}
          onClick={() => onChange(c)}
          style={{ cursor: "pointer", flexShrink: 0, color: c === "white" || c === "yellow" ? "black" : "white" }}
        >
          {value === c && <IconCheck size={8} />}
        </ColorSwatch>
      ))}
      <UnstyledButton
        aria-label="Filter no label"
        data-filter-color="none"
        onClick={() => onChange("none")}
        style={{ width: 10, height: 10, borderRadius: "50%", border: "1px solid gray", display: "flex", alignItems: "center", justifyContent: "center" }}
      >
        <IconX size={8} />
      </UnstyledButton>
    </Group>
  );
}
