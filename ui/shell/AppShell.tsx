// The one top-level view: top bar, folder panel, centre view, panels.
import { Box, Button, Flex, Group, Loader, Stack, Text } from "@mantine/core";
import { useQueryClient } from "@tanstack/react-query";
import { memo, useCallback, useEffect, useMemo, useState } from "react";
import { Panel, PanelGroup, PanelResizeHandle } from "react-resizable-panels";
import { AttributeFilterBar } from "../filters/AttributeFilterBar";
import { FilterBar } from "../filters/FilterBar";
import { FileTree } from "../folders/FileTree";
import { ExportDialog } from "../export/ExportDialog";
import { GridToolbar } from "../grid/GridToolbar";
import { ThumbnailGrid } from "../grid/ThumbnailGrid";
import { IngestProgressRow } from "../ingest/IngestProgressRow";
import { IngestScreen } from "../ingest/IngestScreen";
import { getName } from "../platform/plugins";
import { useKeyboardMap } from "../keys/keyboardMap";
import { ShortcutHelp } from "../keys/ShortcutHelp";
import { FilmStrip } from "../loupe/FilmStrip";
import { followActiveImage } from "../loupe/fullImage";
import { LoupeView } from "../loupe/LoupeView";
import { PropertiesPanel } from "../properties/PropertiesPanel";
import { useAppStore } from "../state/appStore";
import { get_catalog_folders_in_path } from "../state/client";
import { useModalStore } from "../state/modalStore";
import { SearchBox } from "./SearchBox";
import { BackupDialog } from "../appFlows/BackupDialog";
import { useUpdateDownload } from "../appFlows/updateCheck";
import { DeleteConfirmations, confirmDeleteRejected, confirmDeleteSelected } from "../dialogs/deleteImages";
import { JobProgressRow, jobFailed, jobNotice, type JobEntry } from "../jobs/JobProgressRow";
import { useJobProgressList } from "../jobs/JobProgressList";
import { useNativeMenu } from "../menu/NativeMenu";
import { useImageQueries } from "./useImageQueries";

// The catalog tree of the left panel: drawn again only when the selected
// folders change, not at every change of the image list or the selection.
const CatalogTree = memo(function CatalogTree({ selectedDirPaths }: { selectedDirPaths: string[] }) {
  const onSelect = useCallback((paths: string[]) => {
    const store = useAppStore.getState();
    store.changeView("grid");
    store.setFolderSelection(paths);
  }, []);
  return (
    <FileTree
      selectedPaths={selectedDirPaths}
      getFoldersInPath={get_catalog_folders_in_path}
      containerKey="file_tree_main_screen"
      showContextMenu
      onSelect={onSelect}
    />
  );
});

// The centre panel: the grid and its toolbar while the view is "grid".
function MainView() {
  const hydrated = useAppStore((s) => s._hasHydrated);
  const view = useAppStore((s) => s.view);
  const config = useAppStore((s) => s.config);
  const sortBy = useAppStore((s) => s.sortBy);
  const selection = useAppStore((s) => s.selection);
  const images = useAppStore((s) => s.selectedPathFiles);
  const selectedDirPaths = useAppStore((s) => s.selectedDirPaths);
  const filters = useAppStore((s) => s.filters);
  // Equal conditions ask for the same list: compared by value.
  const listKey = useMemo(() => JSON.stringify([filters, sortBy]), [filters, sortBy]);
  const store = useAppStore.getState();
  const active = images[selection.activeImageIndex];
  const folderKey = selectedDirPaths.join(",");
  if (!hydrated)
    return (
      <Flex h="100%" align="center" justify="center">
        <Loader size="xl" />
      </Flex>
    );
  return (
    <>
      {view === "loupe" && <LoupeView />}
      {view === "grid" && config.ui.showFilterBar && <FilterBar />}
      {view === "grid" && (
        <Box style={{ flex: 1, minHeight: 0 }}>
          <ThumbnailGrid
            key={"thumbnail_grid_" + folderKey}
            images={images}
            thumbnailWidth={config.thumbnailWidth}
            selection={selection}
            selectImage={store.selectImage}
            selectAndEnlarge={store.selectAndEnlarge}
            updateImageAttribute={store.updateImageAttribute}
            onColumnCountChange={store.setColumnCount}
            folderPath={folderKey}
            listKey={listKey}
            showAttributes
          />
        </Box>
      )}
      {view === "grid" && images.length > 0 && config.ui.showToolbar && (
        <GridToolbar
          image={active}
          sortBy={sortBy}
          thumbnailWidth={config.thumbnailWidth}
          onWidthChange={store.setThumbnailWidth}
          onSortOptionChange={store.changeSortOption}
          onSortOrderChange={store.changeSortOrder}
        />
      )}
    </>
  );
}

// The active image's file name above the film strip: the only part of the
// shell drawn again when the active image changes.
function ActiveFileName() {
  const activeFileName = useAppStore((s) => s.selectedPathFiles[s.selection.activeImageIndex]?.original_file_name);
  return (
    <Text size="xs" data-testid="film-strip-file-name">
      {activeFileName}
    </Text>
  );
}

const UPDATE_DONE_TEXT = "Update downloaded. It will be applied when you restart the app.";

// The centred column of the top bar: the update download while it runs,
// then one row per background job.
function JobRows({ appName }: { appName: string }) {
  const update = useUpdateDownload(appName);
  const { jobs, cancelJob, dismissJob } = useJobProgressList();
  const download: JobEntry | null = update.percent === null ? null : { job_name: "Download", total: 100, current: update.percent, canceling: false };
  return (
    <Stack ml="lg" align="center" gap={4} style={{ flex: "0 1 360px", minWidth: 0 }} data-testid="job-rows">
      {/* A download can be cancelled from its start; a failed one can be closed. */}
      {download && (
        <JobProgressRow
          job={download}
          cancelJob={update.cancel}
          cancelFromStart
          jobCompleteText={UPDATE_DONE_TEXT}
          failedText={update.failed === null ? undefined : "Update download failed: " + update.failed}
          onClose={update.close}
        />
      )}
      {jobs.map((job) => (
        <JobProgressRow
          key={job.job_name}
          job={job}
          cancelJob={cancelJob}
          failedText={jobFailed(job) ? jobNotice(job).text : undefined}
          details={jobFailed(job) ? jobNotice(job).details : undefined}
          onClose={() => dismissJob(job)}
          closeTitle={"Dismiss " + job.job_name}
        />
      ))}
    </Stack>
  );
}

export function AppShell() {
  const [appName, setAppName] = useState("Korvel");
  // The menu's toggles go to the key map as well, so that a key rewrites
  // the item's text as a click does.
  const toggles = useNativeMenu(appName, confirmDeleteSelected, confirmDeleteRejected);
  const showLeftPanel = useAppStore((s) => s.config.ui.showLeftPanel);
  const showRightPanel = useAppStore((s) => s.config.ui.showRightPanel);
  const selectedDirPaths = useAppStore((s) => s.selectedDirPaths);
  const openIngestModal = useModalStore((s) => s.openIngestModal);
  const ingestOpen = useModalStore((s) => s.ingestModal.isOpen);
  // rescanFolder goes to the menu, the keys and the ingest progress row.
  const { rescanFolder } = useImageQueries();
  const [shortcutHelpOpen, setShortcutHelpOpen] = useState(false);
  const closeShortcutHelp = useCallback(() => setShortcutHelpOpen(false), []);
  useKeyboardMap({
    toggles,
    columnCount: () => useAppStore.getState().columnCount,
    rescanFolder,
    openShortcutHelp: () => setShortcutHelpOpen(true),
  });
  const showFilmStrip = useAppStore((s) => s.view === "loupe" && s.config.ui.showFilmstrip && s.selectedPathFiles[s.selection.activeImageIndex] !== undefined);

  // The single-image view's full images are asked for as the active image
  // changes, and its neighbours read ahead.
  const queryClient = useQueryClient();
  useEffect(() => followActiveImage(queryClient), [queryClient]);

  useEffect(() => {
    let alive = true;
    getName()
      .then((name) => {
        if (!alive) return;
        document.title = name;
        setAppName(name);
      })
      .catch(() => undefined);
    void useAppStore.getState().getTags();
    return () => {
      alive = false;
    };
  }, []);

  return (
    <Flex direction="column" h="100vh" w="100%" style={{ overflow: "hidden" }}>
      <Group justify="space-between" px="md" py="sm" style={{ borderBottom: "1px solid var(--mantine-color-gray-8)" }} wrap="nowrap">
        <Box w={1} />
        <JobRows appName={appName} />
        {/* The ingest row's place is kept while it is hidden, so that
            nothing in the bar moves when it shows. */}
        <Box style={{ flex: "0 1 420px", minWidth: 0, height: 50 }} data-testid="ingest-progress-slot">
          <IngestProgressRow selectedDirPaths={selectedDirPaths} rescanFolder={rescanFolder} />
        </Box>
        <Flex justify="center" style={{ flex: 1 }}>
          <SearchBox />
        </Flex>
      </Group>
      <PanelGroup direction="vertical" style={{ flex: 1 }}>
        <Panel id="top-panel-group" order={1}>
          <PanelGroup direction="horizontal">
            {showLeftPanel && (
              <Panel id="file-tree-panel" order={1} defaultSize={15} minSize={10} maxSize={25}>
                <Flex direction="column" h="100%">
                  <Box component="nav" className="navbar" p={8} style={{ flex: 1, overflow: "auto" }} data-testid="file-tree">
                    <CatalogTree selectedDirPaths={selectedDirPaths} />
                  </Box>
                  <Button variant="light" m="sm" onClick={openIngestModal}>
                    Ingest
                  </Button>
                </Flex>
              </Panel>
            )}
            <PanelResizeHandle style={{ width: 4, background: "var(--mantine-color-dark-6)" }} />
            <Panel id="main-view-panel" order={2}>
              <Flex direction="column" h="100%" justify="space-between" bg="var(--mantine-color-gray-9)" data-testid="main-view">
                <MainView />
              </Flex>
            </Panel>
            <PanelResizeHandle style={{ width: 1, background: "var(--mantine-color-dark-4)" }} />
            {showRightPanel && (
              <Panel
                id="properties-panel"
                order={3}
                defaultSize={15}
                minSize={10}
                maxSize={25}
                style={{ overflow: "auto", background: "var(--mantine-color-dark-6)" }}
              >
                <PropertiesPanel />
              </Panel>
            )}
          </PanelGroup>
        </Panel>
        {showFilmStrip && (
          <>
            <PanelResizeHandle style={{ height: 1, background: "var(--mantine-color-dark-4)" }} />
            <Group justify="space-between" align="center" ml="sm" wrap="nowrap">
              <ActiveFileName />
              <AttributeFilterBar />
            </Group>
            <Panel id="film-strip-panel" order={2} defaultSize={12} minSize={10} maxSize={20}>
              <FilmStrip />
            </Panel>
          </>
        )}
      </PanelGroup>
      <ShortcutHelp opened={shortcutHelpOpen} onClose={closeShortcutHelp} />
      <DeleteConfirmations afterDelete={rescanFolder} />
      {ingestOpen && <IngestScreen />}
      <ExportDialog />
      <BackupDialog appName={appName} />
    </Flex>
  );
}
