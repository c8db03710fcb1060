// The rows of the metadata views: a label in 4 of 12 columns, the value in 8.
import { Divider, Grid, Text, TextInput, Title } from "@mantine/core";
import { useState, type ReactNode } from "react";

export type FieldChange = (name: string, text: string) => void;
export type MetadataRecord = Record<string, string | null | undefined>;

export function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <>
      <Grid.Col span={4}>
        {/* A label wider than its column breaks inside it rather than
            running on into the value. */}
        <Text size="xs" lang="en" style={{ overflowWrap: "break-word", hyphens: "auto" }}>
          {label}
        </Text>
      </Grid.Col>
      <Grid.Col span={8} py={0}>
        {children}
      </Grid.Col>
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

export const Spacer = () => (
  <Grid.Col span={12} py={0} h={10}>
    <Divider />
  </Grid.Col>
);

export const SectionTitle = ({ children }: { children: ReactNode }) => (
  <Title order={6} size="sm" tt="uppercase" c="dimmed">
    {children}
  </Title>
);

export const ViewGrid = ({ children, testId }: { children: ReactNode; testId: string }) => (
  <Grid columns={12} gap="sm" align="center" data-testid={testId}>
    {children}
  </Grid>
);
