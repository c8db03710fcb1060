// The ingest screen's choices, persisted: the last sources, disposition and
// destination come back when the screen opens again. `ingestSettings` is
// exactly the object sent to the core.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { persistOptions } from "../state/settings";
import type { MetadataPreset } from "../state/types";

export type OrganizeBy = { type: "date"; dateFormat: string } | { type: "originalFolder" } | { type: "oneFolder" };
export interface Destination {
  // Unset after an empty choice.
  path?: string;
  subfolder: string | null;
}
export type FileDisposition = { type: "add" } | { type: "copy" | "move"; organizeBy: OrganizeBy; destination: Destination };
export type DispositionType = FileDisposition["type"];

export interface IngestSettings {
  metadata: { preset: MetadataPreset | null; tags: string[] };
  folderPath: string;
  selectedFolderPaths: string[];
  includeSubfolders: boolean;
  ingestSuspectedDuplicates: boolean;
  fileDisposition: FileDisposition;
  selectedImages: string[];
}

export const INGEST_SETTINGS_KEY = "app-ingest-settings";
export const DEFAULT_DATE_FORMAT = "%Y/%Y-%m-%d";

export const defaultIngestSettings = (): IngestSettings => ({
  metadata: { preset: null, tags: [] },
  folderPath: "",
  selectedFolderPaths: [],
  includeSubfolders: true,
  ingestSuspectedDuplicates: false,
  fileDisposition: { type: "add" },
  selectedImages: [],
});

export function freshDisposition(type: string): FileDisposition {
  if (type === "copy" || type === "move") return { type, organizeBy: { type: "date", dateFormat: DEFAULT_DATE_FORMAT }, destination: { subfolder: null } };
  return { type: "add" };
}

export interface IngestSettingsState {
  ingestSettings: IngestSettings;
  updateCopyOption(type: string): void;
  updateOrganize(organizeBy: OrganizeBy): void;
  updateDestinationPath(paths: string[]): void;
  updateIntoSubfolder(text: string): void;
  setSelectedFolderPaths(paths: string[]): void;
  updateIncludeSubfolders(flag: boolean): void;
  updateIngestSuspectedDuplicates(flag: boolean): void;
  toggleImageSelection(path: string): void;
  selectAllImages(paths: string[]): void;
  deselectAllImages(): void;
}

// Paths without repeats, the first occurrence kept.
export const unique = (paths: string[]) => Array.from(new Set(paths));

export const ingestSettingsInitializer = (set: (f: (s: IngestSettingsState) => Partial<IngestSettingsState>) => void): IngestSettingsState => {
  const change = (f: (s: IngestSettings) => Partial<IngestSettings>) => set((s) => ({ ingestSettings: { ...s.ingestSettings, ...f(s.ingestSettings) } }));
  // Only a copy or a move has an organisation and a destination.
  const changeTarget = (f: (d: Extract<FileDisposition, { type: "copy" | "move" }>) => Partial<FileDisposition>) =>
    change((s) => (s.fileDisposition.type === "add" ? {} : { fileDisposition: { ...s.fileDisposition, ...f(s.fileDisposition) } as FileDisposition }));
  return {
    ingestSettings: defaultIngestSettings(),
    updateCopyOption: (type) => change(() => ({ fileDisposition: freshDisposition(type) })),
    updateOrganize: (organizeBy) => changeTarget(() => ({ organizeBy })),
    updateDestinationPath: (paths) =>
      changeTarget((d) => {
        const destination: Destination = { ...d.destination };
        if (paths.length > 0) destination.path = paths[0];
        else delete destination.path;
        return { destination };
      }),
    updateIntoSubfolder: (text) => changeTarget((d) => ({ destination: { ...d.destination, subfolder: text } })),
    setSelectedFolderPaths: (paths) => change(() => ({ folderPath: paths[0] ?? "", selectedFolderPaths: paths })),
    updateIncludeSubfolders: (flag) => change(() => ({ includeSubfolders: flag })),
    // `flag` is the box "Don't ingest suspected duplicates".
    updateIngestSuspectedDuplicates: (flag) => change(() => ({ ingestSuspectedDuplicates: !flag })),
    toggleImageSelection: (path) =>
      change((s) => ({
        selectedImages: s.selectedImages.includes(path) ? s.selectedImages.filter((p) => p !== path) : [...s.selectedImages, path],
      })),
    selectAllImages: (paths) => change(() => ({ selectedImages: unique(paths) })),
    deselectAllImages: () => change(() => ({ selectedImages: [] })),
  };
};

export const useIngestSettingsStore = create<IngestSettingsState>()(
  persist(
    ingestSettingsInitializer,
    persistOptions<IngestSettingsState, { ingestSettings: IngestSettings }>(INGEST_SETTINGS_KEY, {
      partialize: (s) => ({ ingestSettings: s.ingestSettings }),
    }),
  ),
);
