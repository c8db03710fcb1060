// The rows of the metadata views: a label in a third of the width, the
// value in the rest; the label column is never narrower than the longest
// word of a label, so that labels break only between words.
import { Box, Divider, Text, TextInput, Title } from "@mantine/core";
import { useState, type ReactNode } from "react";

export type FieldChange = (name: string, text: string) => void;
export type MetadataRecord = Record<string, string | null | undefined>;

export function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <>
      {/* A label wider than its column goes on in a second line, between
          words. */}
      <Text size="xs" data-label style={{ overflowWrap: "normal", wordBreak: "normal", hyphens: "manual" }}>
        {label}
      </Text>
      <Box style={{ minWidth: 0 }}>{children}</Box>
    </>
  );
}

export const Value = ({ label, text }: { label: string; text?: string | null }) => (
  <Row label={label}>
    <Text size="xs" data-row={label}>
      {text ?? ""}
    </Text>
  </Row>
);

// A text input that shows the stored value until the user types into it;
// from then on it keeps what was typed.
export function Field({ label, name, stored, onChange }: { label: string; name?: string; stored?: string | null; onChange?: FieldChange }) {
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <Row label={label}>
      <TextInput
        size="xs"
        aria-label={label}
        data-field={name}
        value={typed ?? stored ?? ""}
        autoComplete="off"
        autoCapitalize="off"
        autoCorrect="off"
        spellCheck={false}
        onChange={(e) => {
          const text = e.currentTarget.value;
          setTyped(text);
          if (name && onChange) onChange(name, text);
        }}
      />
    </Row>
  );
}

// A cell across both columns.
export const Wide = ({ children, h }: { children: ReactNode; h?: number }) => <Box style={{ gridColumn: "1 / -1", height: h }}>{children}</Box>;

export const Spacer = () => (
  <Wide h={10}>
    <Divider />
  </Wide>
);

export const SectionTitle = ({ children }: { children: ReactNode }) => (
  <Title order={6} size="sm" tt="uppercase" c="dimmed">
    {children}
  </Title>
);

export const ViewGrid = ({ children, testId }: { children: ReactNode; testId: string }) => (
  <Box
    data-testid={testId}
    style={{
      display: "grid",
      gridTemplateColumns: "minmax(min-content, 1fr) minmax(0, 2fr)",
      gap: "var(--mantine-spacing-sm)",
      alignItems: "center",
    }}
  >
    {children}
  </Box>
);
