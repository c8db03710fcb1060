// The export dialog: where the selected images go, under which names, in
// which format and size; then the export run with its conflict question,
// progress panel and list of failures.
import { Box, Button, Checkbox, Fieldset, Flex, Group, Modal, NumberInput, Select, Slider, Text, TextInput } from "@mantine/core";
import { useQuery } from "@tanstack/react-query";
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { listen } from "../platform/bridge";
import { homeDir, join, openDialog, platform, resolveInHome } from "../platform/plugins";
import { useAppStore } from "../state/appStore";
import { export_images, export_output_paths, show_item_in_folder } from "../state/client";
import { useModalStore } from "../state/modalStore";
import type { ExportError, ExportOutputPath } from "../state/types";
import { ExportConflictDialog, ExportErrorsDialog, ExportProgressDialog } from "./ExportRunDialogs";
import {
  changeResizeUnit,
  changeResolutionUnit,
  exampleFileName,
  exportIds,
  validate,
  type ExportForm,
  type ResizeUnit,
  type ResolutionUnit,
} from "./exportForm";
import { loadExportForm, startFormUpkeep, useExportFormStore } from "./exportFormStore";
import classes from "./export.module.css";
import "./styles";

const inputClasses = {
  root: classes["input-wrapper-root"],
  label: classes["input-label"],
  wrapper: classes["input-wrapper"],
  error: classes["input-error"],
};
const off = { autoComplete: "off", autoCapitalize: "off", autoCorrect: "off", spellCheck: false } as const;

const predefined: Record<string, { label: string; value: string }[]> = {
  macos: [
    { label: "Desktop", value: "Desktop" },
    { label: "Documents", value: "Documents" },
    { label: "Movies", value: "Movies" },
    { label: "Pictures", value: "Pictures" },
    { label: "Home Folder", value: "home" },
  ],
  windows: [
    { label: "Desktop", value: "Desktop" },
    { label: "Documents", value: "Documents" },
    { label: "Home Folder", value: "home" },
  ],
  linux: [
    { label: "Desktop", value: "Desktop" },
    { label: "Home Folder", value: "home" },
  ],
};
const exportToData = (os: string | undefined) => [
  {
    group: "Custom",
    items: [
      { label: "Specific folder", value: "specific_folder" },
      { label: "Same folder as original photo", value: "same_folder_as_original_photo" },
    ],
  },
  { group: "Predefined", items: (os && predefined[os]) || [] },
];
const existingFileData = [
  { label: "Ask what to do", value: "ask_what_to_do" },
  { label: "Choose a new name for the exported file", value: "choose_new_name" },
  { label: "Overwrite WITHOUT WARNING", value: "overwrite_without_warning" },
  { label: "Skip", value: "skip" },
];
const renameToData = [
  { label: "Filename", value: "original_name" },
  { label: "Filename - Sequence", value: "filename_sequence" },
  { label: "Date - Filename", value: "date_filename" },
  { label: "Custom name", value: "custom_name" },
  { label: "Custom Name - Sequence", value: "custom_name_sequence" },
];
const extensionsData = [
  { label: "lowercase", value: "lower" },
  { label: "UPPERCASE", value: "upper" },
];
const formatData = [
  { label: "JPEG", value: "jpeg" },
  { label: "PNG", value: "png" },
  { label: "Original", value: "original" },
];
const resizeToFitData = [
  { label: "Width and Height", value: "width_and_height" },
  { label: "Long edge", value: "long_edge" },
  { label: "Short edge", value: "short_edge" },
  { label: "Megapixels", value: "megapixels" },
];
const unitData = [
  { label: "pixels", value: "pixels" },
  { label: "in", value: "inches" },
  { label: "cm", value: "cms" },
];
const resolutionUnitData = [
  { label: "pixels per inch", value: "pixels_per_inch" },
  { label: "pixels per cm", value: "pixels_per_cm" },
];

// A number field holds the empty text while it is emptied; the check then
// tells that a number is expected.
const numberValue = (v: number | string) => (typeof v === "number" ? v : v === "" ? "" : Number(v));

function useForm() {
  const values = useExportFormStore((s) => s.values);
  const errors = useExportFormStore((s) => s.errors);
  const setField = useExportFormStore((s) => s.setField);
  const setGroup = useExportFormStore((s) => s.setGroup);
  return { values, errors, setField, setGroup };
}

function ExportLocationFields({ os, home }: { os?: string; home?: string }) {
  const { values, errors, setField } = useForm();
  const loc = values.exportLocation;
  const chooseExportTo = async (value: string | null) => {
    if (!value) return;
    let folder = value;
    if (value === "specific_folder") folder = "";
    else if (value === "home") folder = home ?? "";
    else if (["Documents", "Movies", "Pictures", "Desktop"].includes(value)) {
      try {
        folder = await resolveInHome(value);
      } catch (e) {
        console.error("Error resolving the folder " + value, e);
        return;
      }
    }
    setField("exportLocation", "folderPath", folder);
    setField("exportLocation", "exportToOption", value as ExportForm["exportLocation"]["exportToOption"]);
  };
  const chooseFolder = async () => {
    try {
      const chosen = await openDialog({ directory: true, multiple: false });
      if (typeof chosen === "string") setField("exportLocation", "folderPath", chosen);
      else console.log("No folder was chosen");
    } catch (e) {
      console.log("No folder was chosen", e);
    }
  };
  return (
    <Fieldset legend="Export location">
      <Flex direction="column" gap="xs">
        <Select
          label="Export to"
          placeholder="Select location"
          classNames={inputClasses}
          data={exportToData(os)}
          value={loc.exportToOption}
          allowDeselect={false}
          onChange={(v) => void chooseExportTo(v)}
          error={errors["exportLocation.exportToOption"]}
        />
        <Group gap="xs" wrap="nowrap" align="center">
          <TextInput
            label="Folder"
            size="sm"
            required
            disabled
            classNames={inputClasses}
            style={{ flex: 1 }}
            value={loc.folderPath}
            error={errors["exportLocation.folderPath"]}
            readOnly
          />
          {loc.exportToOption === "specific_folder" && (
            <Button className={classes.choose} size="sm" onClick={() => void chooseFolder()}>
              Choose...
            </Button>
          )}
        </Group>
        <TextInput
          label="Put in Subfolder"
          classNames={inputClasses}
          value={loc.subfolder}
          onChange={(e) => setField("exportLocation", "subfolder", e.currentTarget.value)}
          error={errors["exportLocation.subfolder"]}
          {...off}
        />
        <Select
          label="Existing files"
          classNames={inputClasses}
          data={existingFileData}
          value={loc.existingFileAction}
          allowDeselect={false}
          onChange={(v) => v && setField("exportLocation", "existingFileAction", v as ExportForm["exportLocation"]["existingFileAction"])}
          error={errors["exportLocation.existingFileAction"]}
        />
      </Flex>
    </Fieldset>
  );
}

function FileNamingFields() {
  const { values, errors, setField } = useForm();
  const r = values.fileRenaming;
  // The images are numbered in the order they are sent, that of the
  // selection: the example is the first one's name.
  const first = useAppStore((s) => s.selectedPathFiles[s.selection.selectedImageIndices[0] ?? s.selection.activeImageIndex]);
  const imageFormat = values.fileSettings.imageFormat;
  const example = exampleFileName(first, r, imageFormat);
  return (
    <Fieldset legend="File Naming">
      <Flex direction="column" gap="xs">
        <Group justify="flex-end">
          <Checkbox label="Enable renaming" checked={r.enableRenaming} onChange={(e) => setField("fileRenaming", "enableRenaming", e.currentTarget.checked)} />
        </Group>
        <Select
          label="Rename To"
          classNames={inputClasses}
          className={r.enableRenaming ? undefined : classes.dimmed}
          data={renameToData}
          value={r.renameTo}
          disabled={!r.enableRenaming}
          allowDeselect={false}
          onChange={(v) => v && setField("fileRenaming", "renameTo", v as ExportForm["fileRenaming"]["renameTo"])}
          error={errors["fileRenaming.renameTo"]}
        />
        <Group gap="xs" wrap="nowrap" align="flex-start">
          <TextInput
            label="Custom Text"
            classNames={inputClasses}
            style={{ flex: 1 }}
            value={r.customName}
            disabled={!(r.enableRenaming && r.renameTo.startsWith("custom"))}
            onChange={(e) => setField("fileRenaming", "customName", e.currentTarget.value)}
            error={errors["fileRenaming.customName"]}
            {...off}
          />
          <NumberInput
            label="Start Number"
            w={80 + 132}
            classNames={inputClasses}
            value={r.startNumber}
            disabled={!r.renameTo.includes("sequence")}
            onChange={(v) => setField("fileRenaming", "startNumber", numberValue(v) as number)}
            error={errors["fileRenaming.startNumber"]}
          />
        </Group>
        <Group justify="space-between" wrap="nowrap">
          <Text size="sm" data-testid="export-example">
            {"Example: " + example}
          </Text>
          <Select
            label="Extensions"
            classNames={inputClasses}
            data={extensionsData}
            value={r.fileExtensionsCase}
            allowDeselect={false}
            onChange={(v) => v && setField("fileRenaming", "fileExtensionsCase", v as "lower" | "upper")}
            error={errors["fileRenaming.fileExtensionsCase"]}
          />
        </Group>
      </Flex>
    </Fieldset>
  );
}

function FileSettingsFields() {
  const { values, errors, setField } = useForm();
  const f = values.fileSettings;
  return (
    <Fieldset legend="File settings">
      <Flex direction="column" gap="xs">
        <Select
          label="Image Format"
          classNames={inputClasses}
          data={formatData}
          value={f.imageFormat}
          allowDeselect={false}
          onChange={(v) => v && setField("fileSettings", "imageFormat", v as ExportForm["fileSettings"]["imageFormat"])}
          error={errors["fileSettings.imageFormat"]}
        />
        {f.imageFormat !== "original" && (
          <Group gap="sm" wrap="nowrap" mih={24} data-testid="quality-row">
            {(f.imageFormat === "jpeg" || f.imageFormat === "avif") && (
              <>
                <Text size="sm" w={118} ta="right" style={{ flexShrink: 0 }}>
                  Quality
                </Text>
                <Slider
                  style={{ flex: 1 }}
                  min={0}
                  max={100}
                  step={1}
                  value={f.quality}
                  onChange={(v) => setField("fileSettings", "quality", v)}
                  aria-label="Quality"
                />
              </>
            )}
          </Group>
        )}
        {errors["fileSettings.quality"] && (
          <Text size="xs" c="red">
            {errors["fileSettings.quality"]}
          </Text>
        )}
      </Flex>
    </Fieldset>
  );
}

function ImageSizingFields() {
  const { values, errors, setField, setGroup } = useForm();
  const s = values.imageSizing;
  const original = values.fileSettings.imageFormat === "original";
  const disabled = !s.resizeEnabled;
  const unitSelect = (
    <Select
      aria-label="Unit"
      w={100}
      data={unitData}
      value={s.resizeIn}
      disabled={disabled}
      allowDeselect={false}
      onChange={(v) => v && setGroup("imageSizing", changeResizeUnit(s, v as ResizeUnit))}
      error={errors["imageSizing.resizeIn"]}
    />
  );
  const num = (label: string, key: "resizeWidth" | "resizeHeight" | "resizeSize" | "resizeSizeMegapixels" | "resizeResolution", width: number) => (
    <NumberInput
      label={label}
      w={width + 132}
      classNames={inputClasses}
      value={s[key]}
      disabled={disabled}
      onChange={(v) => setField("imageSizing", key, numberValue(v) as number)}
      error={errors["imageSizing." + key]}
    />
  );
  return (
    <Fieldset legend="Image Sizing">
      <Flex direction="column" gap="xs">
        <Group justify="flex-end">
          <Checkbox
            label="Enable resizing"
            checked={s.resizeEnabled}
            disabled={original}
            onChange={(e) => setField("imageSizing", "resizeEnabled", e.currentTarget.checked)}
          />
        </Group>
        <Group gap="md" wrap="nowrap">
          <Select
            label="Resize to fit"
            classNames={inputClasses}
            style={{ flex: 1 }}
            data={resizeToFitData}
            value={s.resizeToFit}
            disabled={disabled}
            allowDeselect={false}
            onChange={(v) => v && setField("imageSizing", "resizeToFit", v as ExportForm["imageSizing"]["resizeToFit"])}
            error={errors["imageSizing.resizeToFit"]}
          />
          <Checkbox
            label="Don't Enlarge"
            checked={!s.enlarge}
            disabled={disabled}
            onChange={(e) => setField("imageSizing", "enlarge", !e.currentTarget.checked)}
          />
        </Group>
        {s.resizeToFit === "width_and_height" && (
          <Group gap="xs" wrap="nowrap" align="flex-start">
            {num("W", "resizeWidth", 90)}
            {num("H", "resizeHeight", 90)}
            {unitSelect}
          </Group>
        )}
        {(s.resizeToFit === "long_edge" || s.resizeToFit === "short_edge") && (
          <Group gap="xs" wrap="nowrap" align="flex-start">
            {num("Size", "resizeSize", 90)}
            {unitSelect}
          </Group>
        )}
        {s.resizeToFit === "megapixels" && (
          <Group gap="xs" wrap="nowrap" align="center">
            {num("Size", "resizeSizeMegapixels", 90)}
            <Text size="sm">megapixels</Text>
          </Group>
        )}
        <Group gap="xs" wrap="nowrap" align="flex-start">
          {num("Resolution", "resizeResolution", 80)}
          <Select
            aria-label="Resolution unit"
            w={160}
            data={resolutionUnitData}
            value={s.resizeResolutionIn}
            disabled={disabled}
            allowDeselect={false}
            onChange={(v) => v && setGroup("imageSizing", changeResolutionUnit(s, v as ResolutionUnit))}
            error={errors["imageSizing.resizeResolutionIn"]}
          />
        </Group>
      </Flex>
    </Fieldset>
  );
}

export function ExportDialog() {
  const opened = useModalStore((s) => s.exportModal.isOpen);
  const closeExportModal = useModalStore((s) => s.closeExportModal);
  const selectedCount = useAppStore((s) => s.selection.selectedImageIndices.length);
  const [progress, setProgress] = useState<number | null>(null);
  const [exportErrors, setExportErrors] = useState<ExportError[]>([]);
  const [conflicts, setConflicts] = useState<ExportOutputPath[]>([]);
  const os = useQuery({ queryKey: ["get_platform"], queryFn: platform });
  const home = useQuery({ queryKey: ["get_home_folder_path"], queryFn: homeDir });

  useEffect(() => {
    const stop = startFormUpkeep();
    void loadExportForm();
    return stop;
  }, []);

  useEffect(() => {
    let alive = true;
    let stop: (() => void) | null = null;
    void listen<number>("export-progress", (e) => setProgress(Number(e.payload))).then((unlisten) => {
      if (alive) stop = unlisten;
      else unlisten();
    });
    return () => {
      alive = false;
      stop?.();
    };
  }, []);

  const run = useCallback(async (ids: number[], values: ExportForm) => {
    setProgress(2);
    let errors: ExportError[];
    try {
      errors = await export_images(ids, values);
    } catch (e) {
      console.error("Error exporting images", e);
      return;
    }
    setExportErrors(errors ?? []);
    join(values.exportLocation.folderPath, values.exportLocation.subfolder)
      .then((folder) => show_item_in_folder(folder))
      .catch(() => undefined);
    setTimeout(() => setProgress(null), 5000);
  }, []);

  // The steps after a valid form: the ids, the question about existing
  // files, the run. `known` are the conflicts already shown.
  const proceed = useCallback(
    async (values: ExportForm, known: ExportOutputPath[]) => {
      const { selection, selectedPathFiles } = useAppStore.getState();
      let ids = exportIds(selection.selectedImageIndices, selectedPathFiles);
      if (!ids) {
        console.error("Error exporting images: the selection holds a position without an image");
        return;
      }
      const action = values.exportLocation.existingFileAction;
      if (action === "ask_what_to_do") {
        try {
          const planned = await export_output_paths(ids, values);
          const existing = planned.filter((p) => p.exists);
          if (existing.length > 0) {
            setConflicts(existing);
            return;
          }
        } catch (e) {
          console.error("Error getting export output paths", e);
        }
      } else if (action === "skip") {
        const skipped = new Set(known.map((c) => c.id));
        ids = ids.filter((id) => !skipped.has(id));
      }
      setConflicts([]);
      void run(ids, values);
      closeExportModal();
    },
    [run, closeExportModal],
  );

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const store = useExportFormStore.getState();
    const checked = validate(store.values);
    if (!checked.ok) {
      store.setErrors(checked.errors);
      return;
    }
    store.setErrors({});
    void proceed(store.values, conflicts);
  };

  const resolveConflicts = (action: "overwrite_without_warning" | "skip" | "choose_new_name") => {
    const store = useExportFormStore.getState();
    store.setField("exportLocation", "existingFileAction", action);
    void proceed(useExportFormStore.getState().values, conflicts);
  };

  return (
    <>
      <Modal
        opened={opened}
        onClose={closeExportModal}
        size={600}
        title={"Export (" + selectedCount + " selected images)"}
        trapFocus
        styles={{ body: { padding: 0 } }}
      >
        <form onSubmit={submit} noValidate data-testid="export-dialog">
          <Flex direction="column" style={{ maxHeight: "calc(100vh - 160px)" }}>
            <Box p={16} style={{ overflowY: "auto", flex: 1 }}>
              <Flex direction="column" gap="md">
                <ExportLocationFields os={os.data} home={home.data} />
                <FileNamingFields />
                <FileSettingsFields />
                <ImageSizingFields />
              </Flex>
            </Box>
            <Group justify="flex-end" p="md" pr="xl" gap="sm">
              <Button variant="default" onClick={closeExportModal}>
                Cancel
              </Button>
              <Button type="submit">Export</Button>
            </Group>
          </Flex>
        </form>
        <ExportConflictDialog
          conflicts={conflicts}
          onOverwrite={() => resolveConflicts("overwrite_without_warning")}
          onSkip={() => resolveConflicts("skip")}
          onRename={() => resolveConflicts("choose_new_name")}
          onCancel={() => {
            setConflicts([]);
            closeExportModal();
          }}
          onDismiss={() => setConflicts([])}
        />
      </Modal>
      <ExportProgressDialog progress={progress} onClose={() => setProgress(null)} />
      <ExportErrorsDialog errors={exportErrors} onClose={() => setExportErrors([])} />
    </>
  );
}
