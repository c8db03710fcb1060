// One preset in the form: its name and every field of the groups, checked
// when submitted.
import { Box, Button, Fieldset, Group, LoadingOverlay, Modal, NumberInput, Select, Stack, TextInput, Textarea } from "@mantine/core";
import { useMemo, useState } from "react";
import { update_metadata_preset } from "../state/client";
import {
  NEW_PRESET_ID,
  formFields,
  messages,
  presetFieldGroups,
  validatePreset,
  type PresetFieldDescriptor,
  type PresetValue,
  type PresetValues,
} from "./presetFields";
import { refetchPresets } from "./presetQuery";
import { YesNoQuestion } from "./YesNoQuestion";

export interface FormPreset {
  id: number;
  name: string;
  fields: Record<string, PresetValue | null | undefined>;
}

const noAutofill = { autoComplete: "off", autoCapitalize: "off", autoCorrect: "off", spellCheck: false } as const;

export function PresetForm({ preset, onClose }: { preset: FormPreset; onClose(): void }) {
  const start = useMemo(() => ({ name: preset.name, values: formFields(preset.fields) }), [preset]);
  const [name, setName] = useState(start.name);
  const [values, setValues] = useState<PresetValues>(start.values);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [asking, setAsking] = useState(false);
  const [saving, setSaving] = useState(false);
  const changed = name !== start.name || JSON.stringify(values) !== JSON.stringify(start.values);

  const clearError = (key: string) =>
    setErrors((e) => {
      if (!(key in e)) return e;
      const next = { ...e };
      delete next[key];
      return next;
    });
  const setField = (key: string, v: PresetValue | null) => {
    setValues((old) => ({ ...old, [key]: v ?? "" }));
    clearError(key);
  };

  async function submit() {
    const found = validatePreset(name, values);
    setErrors(found);
    if (Object.keys(found).length > 0) return;
    setSaving(true);
    try {
      await update_metadata_preset({ id: preset.id === NEW_PRESET_ID ? null : preset.id, name, values });
    } catch {
      // With names unique in the catalog, a taken name is the failure to expect.
      setSaving(false);
      setErrors({ name: messages.taken });
      return;
    }
    await refetchPresets();
    setSaving(false);
    onClose();
  }

  const leave = () => {
    if (asking || saving) return;
    if (changed) setAsking(true);
    else onClose();
  };

  const input = (f: PresetFieldDescriptor) => {
    const common = { label: f.label, error: errors[f.value], "data-preset-field": f.value } as const;
    const v = values[f.value];
    if (f.inputType === "textarea")
      return <Textarea key={f.value} {...common} value={String(v ?? "")} onChange={(e) => setField(f.value, e.currentTarget.value)} autosize minRows={2} />;
    if (f.inputType === "select")
      return (
        <Select
          key={f.value}
          {...common}
          data={f.options ?? []}
          value={v === "" ? null : String(v)}
          onChange={(nv) => setField(f.value, nv)}
          allowDeselect
          clearable
        />
      );
    if (f.inputType === "number")
      return (
        // A rating the catalog can list: whole stars from 0 to 5.
        <NumberInput
          key={f.value}
          {...common}
          {...noAutofill}
          value={v}
          onChange={(nv) => setField(f.value, nv)}
          allowDecimal={false}
          allowNegative={false}
          min={0}
          max={5}
          clampBehavior="strict"
        />
      );
    return <TextInput key={f.value} size="xs" {...common} {...noAutofill} value={String(v ?? "")} onChange={(e) => setField(f.value, e.currentTarget.value)} />;
  };

  return (
    <Modal
      opened
      onClose={leave}
      title="Edit Metadata Presets"
      size="lg"
      trapFocus
      styles={{
        content: { height: "calc(100dvh - 10dvh)", display: "flex", flexDirection: "column" },
        body: { height: "86%", display: "flex", flexDirection: "column", flex: 1 },
      }}
      data-testid="preset-form"
    >
      <Box pos="relative" style={{ flex: 1, minHeight: 0, display: "flex", flexDirection: "column" }}>
        <LoadingOverlay visible={saving} overlayProps={{ radius: "sm", blur: 2 }} />
        <form
          style={{ display: "flex", flexDirection: "column", flex: 1, minHeight: 0 }}
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <Stack gap="sm" style={{ flex: 1, overflowY: "auto" }} pb="md">
            <TextInput
              label="Preset Name"
              {...noAutofill}
              value={name}
              error={errors.name}
              data-preset-field="name"
              onChange={(e) => {
                setName(e.currentTarget.value);
                clearError("name");
              }}
            />
            {presetFieldGroups.map((g) => (
              <Fieldset key={g.name} legend={g.name}>
                <Stack gap="xs">{g.fields.map(input)}</Stack>
              </Fieldset>
            ))}
          </Stack>
          <Group justify="flex-end" p="md" w="95%" style={{ borderTop: "1px solid var(--mantine-color-dark-4)" }}>
            <Button type="submit" disabled={saving || !changed}>
              Save
            </Button>
          </Group>
        </form>
      </Box>
      <YesNoQuestion
        opened={asking}
        text="There are unsaved changes. Do you want to save them?"
        onYes={() => {
          setAsking(false);
          void submit();
        }}
        onNo={() => {
          setAsking(false);
          onClose();
        }}
        onDismiss={() => setAsking(false)}
      />
    </Modal>
  );
}
