// The full-window "Import photos" screen: source folders on disk, their
// image files with a check box each, what happens to the chosen files, and
// the start of the ingest in the core.
import { Accordion, Box, Button, Checkbox, Flex, Grid, Group, Loader, Modal, Notification, SegmentedControl, Select, Text, TextInput } from "@mantine/core";
import { useQueries, type UseQueryResult } from "@tanstack/react-query";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { DiskFolderTree } from "../folders/FileTree";
import { ThumbnailGrid } from "../grid/ThumbnailGrid";
import * as client from "../state/client";
import { useModalStore } from "../state/modalStore";
import type { Image, LibraryFile, LibraryFileExtended } from "../state/types";
import { dateFormatOptions } from "./dateFormats";
import { DEFAULT_DATE_FORMAT, useIngestSettingsStore, type FileDisposition } from "./ingestSettingsStore";
import { checkboxClick, destinationProblems, startError } from "./selection";
import { dismissIngestNotice, ingestScreenOpened, ingestStarted, showIngestNotice, useIngestNotices } from "./ingestNotices";
import classes from "./ingest.module.css";
import "./styles";

export const imagesInFolderKey = (path: string, includeSubfolders: boolean) => ["get_images_in_folder", path, includeSubfolders] as const;

// The grid draws catalog images; a file on disk is shown as one without
// flag, rating or label.
function asTile(f: LibraryFile, index: number): Image {
  return {
    id: index,
    library_file_id: index,
    original_file_name: f.original_file_name,
    extension: f.extension,
    file_created_time: f.file_created_time,
    image_path: f.image_path,
    parent_path: f.parent_path,
    rating: 0,
    flag: "unpicked",
    color_label: "none",
    capture_time: "",
    file_width: 0,
    file_height: 0,
    tags: [],
  };
}

// The listings that have arrived, in the order of the folders; a failed or
// pending one adds nothing.
function combineListings(results: UseQueryResult<LibraryFileExtended[]>[]) {
  return {
    files: results.flatMap((r) => (r.data ?? []).map((e) => e.library_file)),
    loading: results.some((r) => r.isLoading),
    errors: results.filter((r) => r.error).map((r) => r.error),
    // Changes whenever a listing arrives or is fetched again.
    stamp: results.map((r) => r.dataUpdatedAt).join(","),
  };
}

const noop = () => undefined;
const fixedSelection = { activeImageIndex: 0, selectedImageIndices: [0] };

const FileDispositionSelector = memo(function FileDispositionSelector() {
  const type = useIngestSettingsStore((s) => s.ingestSettings.fileDisposition.type);
  const updateCopyOption = useIngestSettingsStore((s) => s.updateCopyOption);
  return (
    <Flex className={classes.bar} px="sm" py={5} justify="flex-end" w="100%">
      <SegmentedControl data={["copy", "move", "add"]} value={type} onChange={updateCopyOption} data-testid="file-disposition" />
    </Flex>
  );
});

const organizeOptions = [
  { label: "By date", value: "date" },
  { label: "By original folders", value: "originalFolder" },
  { label: "Into one folder", value: "oneFolder" },
];

function DestinationPanel({ disposition }: { disposition: Extract<FileDisposition, { type: "copy" | "move" }> }) {
  const updateOrganize = useIngestSettingsStore((s) => s.updateOrganize);
  const updateIntoSubfolder = useIngestSettingsStore((s) => s.updateIntoSubfolder);
  const updateDestinationPath = useIngestSettingsStore((s) => s.updateDestinationPath);
  // The samples are dated from the moment the panel is first shown.
  const [dateOptions] = useState(() => dateFormatOptions(new Date()));
  const { organizeBy, destination } = disposition;
  const problems = destinationProblems(disposition);
  const selected = useMemo(() => (destination.path ? [destination.path] : []), [destination.path]);
  return (
    <>
      <Grid gap="sm" align="center" data-testid="destination-panel">
        <Grid.Col span={4}>
          <Text>Into subfolder</Text>
        </Grid.Col>
        <Grid.Col span={8}>
          <TextInput
            size="xs"
            py={0}
            placeholder="Enter subfolder name"
            aria-label="Into subfolder"
            value={destination.subfolder ?? ""}
            error={problems.subfolder}
            onChange={(e) => updateIntoSubfolder(e.currentTarget.value)}
            autoComplete="off"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
          />
        </Grid.Col>
        <Grid.Col span={4}>
          <Text size="xs">Organize</Text>
        </Grid.Col>
        <Grid.Col span={8}>
          <Select
            size="xs"
            py={0}
            aria-label="Organize"
            placeholder="Select option"
            data={organizeOptions}
            value={organizeBy.type}
            allowDeselect={false}
            onChange={(v) => {
              if (v === "date") updateOrganize({ type: "date", dateFormat: DEFAULT_DATE_FORMAT });
              else if (v === "originalFolder" || v === "oneFolder") updateOrganize({ type: v });
            }}
          />
        </Grid.Col>
        {organizeBy.type === "date" && (
          <>
            <Grid.Col span={4}>
              <Text size="xs">Date format</Text>
            </Grid.Col>
            <Grid.Col span={8}>
              <Select
                size="xs"
                py={0}
                aria-label="Date format"
                placeholder="Select option"
                data={dateOptions}
                value={organizeBy.dateFormat}
                error={problems.dateFormat}
                allowDeselect={false}
                onChange={(v) => {
                  if (v) updateOrganize({ type: "date", dateFormat: v });
                }}
              />
            </Grid.Col>
          </>
        )}
      </Grid>
      <Box h="md" />
      <Box data-testid="destination-tree">
        <DiskFolderTree containerKeyPrefix="ingest_destination_selector" selectedPaths={selected} onSelect={updateDestinationPath} />
      </Box>
    </>
  );
}

const IngestSidePanel = memo(function IngestSidePanel() {
  const duplicates = useIngestSettingsStore((s) => s.ingestSettings.ingestSuspectedDuplicates);
  const disposition = useIngestSettingsStore((s) => s.ingestSettings.fileDisposition);
  const updateIngestSuspectedDuplicates = useIngestSettingsStore((s) => s.updateIngestSuspectedDuplicates);
  return (
    <Box className={classes.navbar} w={350} h="100%" style={{ flexShrink: 0 }}>
      <Accordion multiple defaultValue={["metadata", "destination"]} chevronPosition="right">
        <Accordion.Item value="metadata">
          <Accordion.Control>Apply during Ingest</Accordion.Control>
          <Accordion.Panel>
            <Checkbox
              label="Don't ingest suspected duplicates"
              checked={!duplicates}
              onChange={(e) => updateIngestSuspectedDuplicates(e.currentTarget.checked)}
            />
          </Accordion.Panel>
        </Accordion.Item>
        {disposition.type !== "add" && (
          <Accordion.Item value="destination">
            <Accordion.Control>Destination</Accordion.Control>
            <Accordion.Panel>
              <DestinationPanel disposition={disposition} />
            </Accordion.Panel>
          </Accordion.Item>
        )}
      </Accordion>
    </Box>
  );
});

// The source folders; drawn again only when they change, not at every tick
// of a file's box.
const SourceTree = memo(function SourceTree({ selected }: { selected: string[] }) {
  const setSelectedFolderPaths = useIngestSettingsStore((s) => s.setSelectedFolderPaths);
  return (
    <Box pt="sm" h="100%" style={{ flexShrink: 0 }}>
      <Box className={classes.navbar} w={350} h="100%" data-testid="source-tree">
        <DiskFolderTree containerKeyPrefix="ingest_screen" selectedPaths={selected} onSelect={setSelectedFolderPaths} />
      </Box>
    </Box>
  );
});

const FileGrid = memo(function FileGrid(p: { tiles: Image[]; isSelected(path: string): boolean; onCheckboxToggle(path: string, e: MouseEvent): void }) {
  return (
    <Box style={{ flex: 1, minHeight: 0 }}>
      <ThumbnailGrid
        images={p.tiles}
        thumbnailWidth={180}
        selection={fixedSelection}
        selectImage={noop}
        selectAndEnlarge={noop}
        updateImageAttribute={noop}
        showAttributes={false}
        showRightClickMenu={false}
        isSelected={p.isSelected}
        onCheckboxToggle={p.onCheckboxToggle}
        showFilename
      />
    </Box>
  );
});

export function IngestScreen() {
  const closeIngestModal = useModalStore((s) => s.closeIngestModal);
  const selectedFolderPaths = useIngestSettingsStore((s) => s.ingestSettings.selectedFolderPaths);
  const includeSubfolders = useIngestSettingsStore((s) => s.ingestSettings.includeSubfolders);
  const folderPath = useIngestSettingsStore((s) => s.ingestSettings.folderPath);
  const selectedImages = useIngestSettingsStore((s) => s.ingestSettings.selectedImages);
  const disposition = useIngestSettingsStore((s) => s.ingestSettings.fileDisposition);
  // A destination that would lead out of its folder is shown at its field
  // and keeps the ingest from starting.
  const problems = destinationProblems(disposition);
  const blocked = problems.subfolder !== undefined || problems.dateFormat !== undefined;
  const store = useIngestSettingsStore.getState();
  const [error, setError] = useState("");
  const anchor = useRef<string | null>(null);
  const notices = useIngestNotices((s) => s.notices);
  useEffect(() => ingestScreenOpened(), []);

  const { files, loading, errors, stamp } = useQueries({
    queries: selectedFolderPaths.map((path) => ({
      queryKey: imagesInFolderKey(path, includeSubfolders),
      queryFn: () => client.get_images_in_folder(path, includeSubfolders),
      refetchOnMount: "always" as const,
    })),
    combine: combineListings,
  });
  useEffect(() => {
    if (errors.length > 0) console.error("IngestScreen: Error fetching images in folder", errors);
  }, [errors]);

  const paths = useMemo(() => files.map((f) => f.image_path), [files]);
  const tiles = useMemo(() => files.map(asTile), [files]);

  // A rebuilt list ticks every listed file again.
  const latestPaths = useRef(paths);
  latestPaths.current = paths;
  const listKey = JSON.stringify([selectedFolderPaths, includeSubfolders, stamp]);
  useEffect(() => {
    useIngestSettingsStore.getState().selectAllImages(latestPaths.current);
  }, [listKey]);

  const ticked = useMemo(() => new Set(selectedImages), [selectedImages]);
  const isSelected = useCallback((p: string) => ticked.has(p), [ticked]);
  const onCheckboxToggle = useCallback((path: string, e: MouseEvent) => {
    const s = useIngestSettingsStore.getState();
    const next = checkboxClick(latestPaths.current, anchor.current, path, e.shiftKey);
    anchor.current = next.anchor;
    if (next.action.kind === "range") s.selectAllImages(next.action.paths);
    else s.toggleImageSelection(next.action.path);
  }, []);

  const startIngest = () => {
    const current = useIngestSettingsStore.getState().ingestSettings;
    const where = destinationProblems(current.fileDisposition);
    const problem = startError(current) ?? where.subfolder ?? where.dateFormat ?? null;
    if (problem) {
      setError(problem);
      return;
    }
    setError("");
    ingestStarted();
    client.ingest_images(current).catch((e) => {
      console.error("Error ingesting images", e);
      showIngestNotice("Failed to ingest", String(e));
    });
    closeIngestModal();
  };

  const allChecked = selectedImages.length === files.length;
  return (
    <Modal
      opened
      onClose={closeIngestModal}
      fullScreen
      title="Import photos"
      padding={0}
      styles={{
        header: { height: 40, minHeight: 40, paddingInline: "var(--mantine-spacing-md)" },
        content: { display: "flex", flexDirection: "column" },
        body: { flex: 1, minHeight: 0, display: "flex", flexDirection: "column", overflow: "hidden" },
      }}
    >
      <Flex direction="column" style={{ flex: 1, minHeight: 0 }} data-testid="ingest-screen">
        {/* Notices sit above the controls, never over them; many of them scroll. */}
        <Box style={{ flexShrink: 0, maxHeight: "40vh", overflowY: "auto" }}>
          {error !== "" && (
            <Notification color="red" title="Failed to ingest" onClose={() => setError("")} withBorder data-testid="ingest-error">
              {error}
            </Notification>
          )}
          {notices.map((n) => (
            <Notification
              key={n.id}
              color="red"
              title={n.title}
              onClose={() => dismissIngestNotice(n.id)}
              withBorder
              data-testid="ingest-notice"
              styles={{ description: { whiteSpace: "pre-line" } }}
            >
              {n.message}
            </Notification>
          ))}
        </Box>
        <FileDispositionSelector />
        <Flex style={{ flex: 1, minHeight: 0, overflow: "hidden" }}>
          <SourceTree selected={selectedFolderPaths} />
          <Flex direction="column" p={10} style={{ flex: 1, minWidth: 0 }}>
            <Group justify="space-between" px="md" py="xs">
              <Group gap="md">
                <Checkbox
                  size="sm"
                  label="All Photos"
                  checked={allChecked}
                  onChange={(e) => {
                    if (e.currentTarget.checked) store.selectAllImages(latestPaths.current);
                    else store.deselectAllImages();
                  }}
                />
                <Checkbox label="Include subfolders" checked={includeSubfolders} onChange={(e) => store.updateIncludeSubfolders(e.currentTarget.checked)} />
              </Group>
              <Text size="sm" data-testid="ingest-counter">
                {selectedImages.length + " of " + files.length + " selected"}
              </Text>
            </Group>
            {loading && (
              <Flex justify="center">
                <Loader />
              </Flex>
            )}
            {folderPath !== "" && <FileGrid tiles={tiles} isSelected={isSelected} onCheckboxToggle={onCheckboxToggle} />}
          </Flex>
          <IngestSidePanel />
        </Flex>
        <Flex className={classes.bar} px="sm" py="xs" justify="flex-end">
          {folderPath !== "" && files.length > 0 && (
            <Button onClick={startIngest} disabled={blocked} data-testid="start-ingest">
              Ingest
            </Button>
          )}
        </Flex>
      </Flex>
    </Modal>
  );
}
