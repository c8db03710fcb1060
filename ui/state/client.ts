// The core command client: one operation per command of the core, with the
// argument keys, reshapings and short cuts the page relies on, and the one
// query cache of the page.
import { QueryClient } from "@tanstack/react-query";
import { invokeBase64, type Base64CallOptions } from "../platform/base64Call";
import { invoke, keepaliveRoom as bridgeRoom } from "../platform/bridge";
import type {
  LastIngest,
  ColumnValue,
  DeleteImagesResponse,
  DirContent,
  ExportError,
  ExportOutputPath,
  Filters,
  Image,
  LibraryFileExtended,
  MetadataFilter,
  MetadataPreset,
  Mount,
  SortBy,
  TagChange,
} from "./types";

export function createQueryClient() {
  return new QueryClient({ defaultOptions: { queries: { refetchOnWindowFocus: false, retry: false } } });
}
export const queryClient = createQueryClient();

const blank = (path: string | null | undefined) => !path || path.trim() === "";
const present = <T>(list: (T | null | undefined)[]): T[] => list.filter((f): f is T => f !== null && f !== undefined);

export async function get_metadata_presets(): Promise<MetadataPreset[]> {
  try {
    const raw = await invoke<{ id: number; name: string; fields: string }[]>("get_metadata_presets");
    return raw.map((p) => ({
      id: p.id,
      name: p.name,
      fields: Object.fromEntries(JSON.parse(p.fields) as [string, string | number][]),
    }));
  } catch (e) {
    console.error("Error fetching metadata presets", e);
    throw e;
  }
}

export const update_metadata_preset = (p: { id: number | null; name: string; values: Record<string, string | number> }) =>
  invoke<null>("update_metadata_preset", { id: p.id, name: p.name, fields: JSON.stringify(Object.entries(p.values)) });
export const delete_metadata_preset = (p: { id: number }) => invoke<null>("delete_metadata_preset", { id: p.id });

export const get_folders_in_path = (path: string) => invoke<DirContent[]>("get_folders_in_path", { path });
export const get_catalog_folders_in_path = (path: string) => invoke<DirContent[]>("get_catalog_folders_in_path", { path });
export const get_dir_contents = (dirPath: string) => invoke<DirContent[]>("get_dir_contents", { dirPath });

export const get_last_ingest = () => invoke<LastIngest | null>("get_last_ingest");
export const update_image_attribute = (imageIds: number[], attribute: string, value: string | number, options?: { keepalive?: boolean }) =>
  invoke<null>("update_image_attribute", { imageIds, attribute, value: String(value) }, options);

// The bytes that requests outliving the page may still carry.
export const keepaliveRoom = () => bridgeRoom();

export const get_tags = () => invoke<string[]>("get_tags");
export const update_tags = (tagChanges: TagChange[]) => invoke<null>("update_tags", { tagChanges });

export const export_images = (imageIds: number[], exportSettings: unknown) => invoke<ExportError[]>("export_images", { imageIds, exportSettings });
export const export_output_paths = (imageIds: number[], exportSettings: unknown) =>
  invoke<ExportOutputPath[]>("export_output_paths", { imageIds, exportSettings });

export const backup_catalog = (backupPath: string, checkIntegrity: boolean, optimizeCatalog: boolean) =>
  invoke<null>("backup_catalog", { backupPath, checkIntegrity, optimizeCatalog });

// The column browser's query for the column at `position`: only the filters
// before it, empty positions dropped.
export const get_column_values = (path: string, column: string, metadataFilters: (MetadataFilter | null | undefined)[], position: number) =>
  invoke<ColumnValue[]>("get_column_values", { path, column, metadataFilters: present(metadataFilters.slice(0, position)) });

export const get_metadata = (imageId: number) => invoke<[Record<string, string | null>, Record<string, string | null>]>("get_metadata", { imageId });
export const update_metadata = (p: { imageId: number; fields: [string, string][] }, options?: { keepalive?: boolean }) =>
  invoke<null>("update_metadata", { imageId: p.imageId, fields: p.fields }, options);

export async function get_catalog_dir_images(dirPath: string, sortBy: SortBy, filters: Filters): Promise<Image[]> {
  if (blank(dirPath)) return [];
  return invoke<Image[]>("get_catalog_dir_images", {
    dirPath,
    sortOption: sortBy.option.value,
    sortOrder: sortBy.order,
    filters: { ...filters, metadataFilters: present(filters.metadataFilters) },
  });
}

export const get_mount_paths = () => invoke<Mount[]>("get_mount_paths");

export async function get_images_in_folder(path: string, includeSubfolders = false): Promise<LibraryFileExtended[]> {
  if (blank(path)) return [];
  return invoke<LibraryFileExtended[]>("get_images_in_folder", { path, includeSubfolders });
}

// A thumbnail takes no connection that a command needs; `signal` withdraws
// the request (over HTTP).
export const get_thumbnail = (imagePath: string, signal?: AbortSignal) => invoke<string>("get_thumbnail", { imagePath }, { thumbnail: true, signal });
export const get_image = (imagePath: string) => invoke<string>("get_image", { imagePath });
// The same call, answered with the text and its bytes as a blob, read away
// from the page's thread where the transport allows.
export const get_image_bytes = (imagePath: string, options?: Base64CallOptions) => invokeBase64("get_image", { imagePath }, options);
export const show_item_in_folder = (path: string) => invoke<null>("show_item_in_folder", { path });

export async function ingest_images(ingestSettings: unknown): Promise<void> {
  await invoke("ingest_images", { ingestSettings });
}
export async function sync_folder_images_with_file_system(folderPath: string): Promise<void> {
  await invoke("sync_folder_images_with_file_system", { folderPath });
}
export async function remove_folder_from_catalog(folderPath: string): Promise<void> {
  await invoke("remove_folder_from_catalog", { folderPath });
}
export async function add_folder_to_semantic_search(folderPath: string): Promise<void> {
  await invoke("add_folder_to_semantic_search", { folderPath });
}
// Whether a free-text search can run now, and why not.
export interface SemanticSearchStatus {
  available: boolean;
  reason: string | null;
}
export const get_semantic_search_status = () => invoke<SemanticSearchStatus>("get_semantic_search_status");
export const delete_images = (imageIds: number[]) => invoke<DeleteImagesResponse>("delete_images", { imageIds });

// Query keys.
export const keys = {
  dirImages: (path: string, sortBy: SortBy, filters: Filters) => ["get_catalog_dir_images", path, sortBy, filters] as const,
  thumbnail: (imagePath: string) => ["get_thumbnail", imagePath] as const,
  // The start of every thumbnail's key.
  thumbnails: () => ["get_thumbnail"] as const,
  image: (imagePath: string) => ["get_image", imagePath] as const,
  metadata: (imageId: number) => ["metadata", imageId] as const,
  presets: () => ["metadatapresets"] as const,
  columnValues: (path: string, column: string, metadataFilters: Filters["metadataFilters"], position: number) =>
    ["columnValues", path, column, metadataFilters, position] as const,
  folders: (path: string, containerKey: string) => ["get_folders_in_path", path, containerKey] as const,
  mounts: () => ["get_mount_paths"] as const,
  home: () => ["get_home_dir_path"] as const,
  searchStatus: (text: string | null) => ["get_semantic_search_status", text] as const,
};
