// The main page store: selected folders and their images, the selection,
// view, display settings, sort choice, filters and keywords.
import { create } from "zustand";
import { persist } from "zustand/middleware";
import { attributeLabel, createAttributeWrites } from "./attributeWrites";
import * as client from "./client";
import { causeOf, notify, notifyChangeNotSaved, notifyFailure } from "./notify";
import { deepMerge } from "./merge";
import { keepPlaceInTab, placeOfTab } from "./place";
import { persistOptions } from "./settings";
import type { DirContent, Filters, Image, MetadataFilter, SortBy, SortOption, TextFilter, AttributeFilter } from "./types";

export const MIN_THUMBNAIL_WIDTH = 100;
export const MAX_THUMBNAIL_WIDTH = 400;
export const GRID_STEP = 15;
export const METADATA_CHAIN = 4;

export interface UiSwitches {
  showToolbar: boolean;
  showLeftPanel: boolean;
  showRightPanel: boolean;
  showFilmstrip: boolean;
  showFilterBar: boolean;
}
export interface Config {
  autoAdvance: boolean;
  thumbnailWidth: number;
  metadataTypeToShow: string;
  ui: UiSwitches;
}
export interface Selection {
  activeImageIndex: number;
  selectedImageIndices: number[];
}
export interface Resume {
  imageId: number;
  view: "grid" | "loupe";
}
export interface TreeNode extends Partial<DirContent> {
  id: number;
  image_path?: string;
  path?: string;
  is_directory: boolean;
  expanded?: boolean;
  children?: TreeNode[];
}

export interface AppState {
  _hasHydrated: boolean;
  view: "grid" | "loupe";
  tree: TreeNode;
  config: Config;
  selectedDirPaths: string[];
  selectedPathFiles: Image[];
  filters: Filters;
  sortBy: SortBy;
  selection: Selection;
  allTags: string[];
  scrollOffsets: Record<string, number>;
  columnCount: number;
  // The image and view that were shown when the page was last left: the
  // first list that holds the image shows it again, in that view.
  resume: Resume | null;

  setHasHydrated(flag: boolean): void;
  toggleAutoAdvance(): void;
  toggleToolbar(): void;
  toggleLeftPanel(): void;
  toggleRightPanel(): void;
  toggleFilmstrip(): void;
  toggleFilterBar(): void;
  setThumbnailWidth(width: number): void;
  increaseGridSize(): void;
  decreaseGridSize(): void;
  changeMetadataTypeToShow(type?: string | null): void;
  changeView(view: "grid" | "loupe"): void;
  setColumnCount(count: number): void;
  setFolderSelection(paths: string[]): void;
  removeFolderFromSelection(path: string): void;
  updateSelectedPathContent(images: Image[]): void;
  expandToggle(path: string): Promise<void>;
  changeSortOption(value: unknown, option?: SortOption | null): void;
  changeSortOrder(order: "asc" | "desc"): void;
  selectImage(index: number, toggle?: boolean, range?: boolean): void;
  selectAndEnlarge(index: number): void;
  addToSelection(indices: number[]): void;
  removeFromSelection(indices: number[]): void;
  selectNextImage(): void;
  selectPrevImage(): void;
  updateImageAttribute(imageId: number, attribute: string, value: string | number): Promise<void>;
  updateImageAttributeForSelectedImages(attribute: string, value: string | number, advance?: boolean): Promise<void>;
  changeTags(tags: string[]): Promise<void>;
  // Sets fields of an image's list entry to what the catalog now holds.
  patchImage(imageId: number, patch: Partial<Image>): void;
  getTags(): Promise<void>;
  changeFilter(filters: Filters): void;
  updateAttributeFilter(filter: AttributeFilter): void;
  updateTextFilter(filter: TextFilter | null): void;
  updateMetadataFilter(position: number, filter: MetadataFilter): void;
  removeMetadataFilter(position: number): void;
  updateSemanticSearchFilter(text: string | null): void;
  resetFilters(): void;
  handleDeleteSelectedImages(): Promise<void>;
  handleDeleteRejectedImages(): Promise<void>;
  setScrollOffset(key: string, offset: number): void;
}

export const defaultFilters = (): Filters => ({
  attributeFilter: {},
  textFilter: null,
  metadataFilters: [],
  semanticSearchText: null,
});
export const defaultSortBy = (): SortBy => ({ order: "desc", option: { value: "capture_time", label: "Capture Time" } });
export const defaultConfig = (): Config => ({
  autoAdvance: false,
  thumbnailWidth: 180,
  metadataTypeToShow: "default",
  ui: { showToolbar: true, showLeftPanel: true, showRightPanel: true, showFilmstrip: true, showFilterBar: true },
});
export const defaultSelection = (): Selection => ({ activeImageIndex: 0, selectedImageIndices: [0] });

export type PersistedApp = Pick<AppState, "config" | "selection" | "sortBy" | "selectedDirPaths" | "scrollOffsets" | "resume">;

const clamp = (v: number) => Math.min(MAX_THUMBNAIL_WIDTH, Math.max(MIN_THUMBNAIL_WIDTH, v));

// Which images a delete reply says are gone: none when the catalog step
// failed, otherwise every sent image whose file could be deleted.
export function deletedImages(sent: Image[], errors: string[]): Image[] {
  if (errors.some((e) => e.startsWith("Error deleting images from database"))) return [];
  const failed = errors.filter((e) => e.startsWith("Failed to delete file "));
  return sent.filter((img) => !failed.some((e) => e.startsWith("Failed to delete file " + img.image_path + ": ")));
}

export const appStoreInitializer = (set: (partial: Partial<AppState> | ((s: AppState) => Partial<AppState>)) => void, get: () => AppState): AppState => {
  const setUi = (k: keyof UiSwitches) => set((s) => ({ config: { ...s.config, ui: { ...s.config.ui, [k]: !s.config.ui[k] } } }));

  const setImages = (update: (img: Image) => Image | null) =>
    set((s) => {
      let changed = false;
      const list = s.selectedPathFiles.map((img) => {
        const next = update(img);
        if (next && next !== img) {
          changed = true;
          return next;
        }
        return img;
      });
      return changed ? { selectedPathFiles: list } : {};
    });

  // A move of the photographer's: the image shown when the page was last
  // left no longer comes back.
  const move = (change: (s: AppState) => Partial<AppState>) =>
    set((s) => {
      const p = change(s);
      return "selection" in p && s.resume ? { ...p, resume: null } : p;
    });

  const writes = createAttributeWrites({
    write: client.update_image_attribute,
    room: client.keepaliveRoom,
    show: (attribute, values) =>
      setImages((img) => {
        const v = values.get(img.id);
        return v === undefined || img[attribute as keyof Image] === v ? img : { ...img, [attribute]: v };
      }),
    refused: (attribute, images, e) => {
      console.error("Error updating image picked status", e);
      const which = images.length === 1 ? images[0].original_file_name : `${images.length} images`;
      notifyChangeNotSaved(`The ${attributeLabel(attribute)} of ${which}`, e);
    },
  });

  async function deleteFlow(images: Image[]) {
    if (images.length === 0) return;
    const ids = images.map((i) => i.id);
    try {
      const reply = await client.delete_images(ids);
      const errors = reply?.errors ?? [];
      const gone = deletedImages(images, errors);
      if (errors.length > 0) {
        notify({
          title: "Error",
          message: "Failed to delete images: " + errors.join("\n") + (gone.length > 0 ? `\nDeleted ${gone.length} image(s)` : ""),
          color: "red",
          autoClose: false,
        });
      } else {
        notify({ title: "Success", message: `Deleted ${gone.length} image(s)`, color: "green" });
      }
      const goneIds = new Set(gone.map((g) => g.id));
      // The deleted images leave the list at once. The image that followed
      // them becomes active (the one before them at the end of the list):
      // in its place in the grid, which stays where it was, and kept when
      // the list is fetched again.
      if (goneIds.size > 0)
        set((s) => {
          const list = s.selectedPathFiles;
          // Where each kept image stands in the list without the deleted ones.
          const at = new Map<number, number>();
          const rest: Image[] = [];
          list.forEach((img, p) => {
            if (goneIds.has(img.id)) return;
            at.set(p, rest.length);
            rest.push(img);
          });
          if (rest.length === 0) return { selectedPathFiles: rest, selection: defaultSelection() };
          const { activeImageIndex: active, selectedImageIndices: selected } = s.selection;
          const kept = selected.filter((p) => at.has(p)).map((p) => at.get(p)!);
          if (at.has(active)) return { selectedPathFiles: rest, selection: { activeImageIndex: at.get(active)!, selectedImageIndices: kept } };
          let after = Math.max(0, active + 1);
          while (after < list.length && !at.has(after)) after++;
          const next = after < list.length ? at.get(after)! : rest.length - 1;
          return { selectedPathFiles: rest, selection: { activeImageIndex: next, selectedImageIndices: kept.length > 0 ? kept : [next] } };
        });
    } catch (e) {
      console.error("Failed to delete images:", e);
      notify({ title: "Error", message: "Failed to delete images: " + String(e), color: "red" });
    }
  }

  return {
    _hasHydrated: false,
    view: "grid",
    tree: { id: -1, is_directory: true, children: [] },
    config: defaultConfig(),
    selectedDirPaths: [],
    selectedPathFiles: [],
    filters: defaultFilters(),
    sortBy: defaultSortBy(),
    selection: defaultSelection(),
    allTags: [],
    scrollOffsets: {},
    columnCount: 1,
    resume: null,

    setHasHydrated: (flag) => set({ _hasHydrated: flag }),
    toggleAutoAdvance: () => set((s) => ({ config: { ...s.config, autoAdvance: !s.config.autoAdvance } })),
    toggleToolbar: () => setUi("showToolbar"),
    toggleLeftPanel: () => setUi("showLeftPanel"),
    toggleRightPanel: () => setUi("showRightPanel"),
    toggleFilmstrip: () => setUi("showFilmstrip"),
    toggleFilterBar: () => setUi("showFilterBar"),
    setThumbnailWidth: (width) => set((s) => ({ config: { ...s.config, thumbnailWidth: width } })),
    increaseGridSize: () => set((s) => ({ config: { ...s.config, thumbnailWidth: clamp(s.config.thumbnailWidth + GRID_STEP) } })),
    decreaseGridSize: () => set((s) => ({ config: { ...s.config, thumbnailWidth: clamp(s.config.thumbnailWidth - GRID_STEP) } })),
    changeMetadataTypeToShow: (type) => set((s) => ({ config: { ...s.config, metadataTypeToShow: type || "default" } })),
    changeView: (view) => set({ view }),
    setColumnCount: (count) => set({ columnCount: count }),

    setFolderSelection: (paths) => set({ selectedDirPaths: [...paths] }),
    removeFolderFromSelection: (path) => set((s) => ({ selectedDirPaths: s.selectedDirPaths.filter((p) => p !== path) })),
    updateSelectedPathContent: (fromCatalog) =>
      set((s) => {
        const images = writes.overlay(fromCatalog);
        if (s.resume) {
          // The first lists after a start: the image shown when the page was
          // left comes back, in its view, once a list holds it (the lists of
          // several folders come one by one).
          const at = images.findIndex((i) => i.id === s.resume!.imageId);
          if (at >= 0) return { selectedPathFiles: images, selection: { activeImageIndex: at, selectedImageIndices: [at] }, view: s.resume.view, resume: null };
        }
        const active = s.selectedPathFiles[s.selection.activeImageIndex];
        let pos = active ? images.findIndex((i) => i.id === active.id) : -1;
        if (pos < 0) pos = 0;
        return { selectedPathFiles: images, selection: { activeImageIndex: pos, selectedImageIndices: [pos] } };
      }),
    expandToggle: async (path) => {
      const copy: TreeNode = structuredClone(get().tree);
      let node: TreeNode | undefined = copy;
      while (node && node.image_path !== path) {
        node = node.children?.find((c) => c.image_path !== undefined && path.startsWith(c.image_path));
      }
      if (!node) return;
      if (node.expanded) {
        node.expanded = false;
      } else {
        node.expanded = true;
        if (!node.children) {
          const entries = await client.get_dir_contents(path);
          node.children = entries.map((e, i) => ({ ...e, id: i, path: node!.image_path + "/" + e.original_file_name }));
        }
      }
      set({ tree: copy });
    },

    changeSortOption: (_value, option) =>
      set((s) => ({ sortBy: { ...s.sortBy, option: option ? { value: option.value, label: option.label } : { value: "default", label: "Default" } } })),
    changeSortOrder: (order) => set((s) => ({ sortBy: { ...s.sortBy, order } })),

    selectImage: (index, toggle = false, range = false) =>
      move((s) => {
        if (index < 0 || index >= s.selectedPathFiles.length) return {};
        const { activeImageIndex: active, selectedImageIndices: selected } = s.selection;
        if (range) {
          if (active >= 0) {
            const lo = Math.min(active, index);
            const hi = Math.max(active, index);
            return { selection: { activeImageIndex: active, selectedImageIndices: Array.from({ length: hi - lo + 1 }, (_, i) => lo + i) } };
          }
          return { selection: { activeImageIndex: index, selectedImageIndices: [index] } };
        }
        if (toggle) {
          if (!selected.includes(index)) return { selection: { activeImageIndex: active, selectedImageIndices: [...selected, index] } };
          const rest = selected.filter((i) => i !== index);
          if (index !== active) return { selection: { activeImageIndex: active, selectedImageIndices: rest } };
          // The active image leaves: the next selected one after it in the
          // selection (or the one before) becomes active; with none left, the
          // image stays active alone-less.
          const at = selected.indexOf(index);
          const next = rest.length > 0 ? rest[Math.min(at, rest.length - 1)] : index;
          return { selection: { activeImageIndex: next, selectedImageIndices: rest } };
        }
        if (selected.includes(index)) return { selection: { activeImageIndex: index, selectedImageIndices: selected } };
        return { selection: { activeImageIndex: index, selectedImageIndices: [index] } };
      }),
    selectAndEnlarge: (index) => {
      get().selectImage(index, false, false);
      set({ view: "loupe" });
    },
    addToSelection: (indices) =>
      set((s) => {
        const n = s.selectedPathFiles.length;
        const all = new Set(s.selection.selectedImageIndices);
        for (const i of indices) if (i >= 0 && i < n) all.add(i);
        return { selection: { ...s.selection, selectedImageIndices: [...all].sort((a, b) => a - b) } };
      }),
    removeFromSelection: (indices) =>
      set((s) => ({ selection: { ...s.selection, selectedImageIndices: s.selection.selectedImageIndices.filter((i) => !indices.includes(i)) } })),
    selectNextImage: () =>
      move((s) => {
        const { activeImageIndex: active, selectedImageIndices: selected } = s.selection;
        if (selected.length > 1) {
          const at = selected.indexOf(active);
          const next = at < 0 ? selected[0] : selected[(at + 1) % selected.length];
          return { selection: { activeImageIndex: next, selectedImageIndices: selected } };
        }
        if (active + 1 < s.selectedPathFiles.length) return { selection: { activeImageIndex: active + 1, selectedImageIndices: [active + 1] } };
        return {};
      }),
    selectPrevImage: () =>
      move((s) => {
        const { activeImageIndex: active, selectedImageIndices: selected } = s.selection;
        if (selected.length > 1) {
          const at = selected.indexOf(active);
          const prev = at < 0 ? selected[selected.length - 1] : selected[(at - 1 + selected.length) % selected.length];
          return { selection: { activeImageIndex: prev, selectedImageIndices: selected } };
        }
        if (active - 1 >= 0 && s.selectedPathFiles.length > 0) return { selection: { activeImageIndex: active - 1, selectedImageIndices: [active - 1] } };
        return {};
      }),

    // A change acts on the images it was made on, as they are when it is
    // made: the tiles show it and the selection moves on at once, and the
    // writes follow in order (see attributeWrites.ts).
    updateImageAttribute: async (imageId, attribute, value) => {
      // (An image no longer listed, from a menu opened before the list
      // changed, is written all the same.)
      const image = get().selectedPathFiles.find((img) => img.id === imageId) ?? ({ id: imageId, original_file_name: "an image" } as Image);
      await writes.change([image], attribute, value);
    },
    updateImageAttributeForSelectedImages: async (attribute, value, advance = false) => {
      const s = get();
      const images = s.selection.selectedImageIndices.map((i) => s.selectedPathFiles[i]).filter(Boolean);
      if (images.length === 0) return;
      const written = writes.change(images, attribute, value);
      if (advance || get().config.autoAdvance) get().selectNextImage();
      await written;
    },
    changeTags: async (tags) => {
      const s = get();
      const images = s.selection.selectedImageIndices.map((i) => s.selectedPathFiles[i]).filter(Boolean);
      if (images.length === 0) return;
      const definite = tags.filter((t) => !t.endsWith("*"));
      const partial = tags.filter((t) => t.endsWith("*")).map((t) => t.slice(0, -1));
      const changes = images.map((img) => {
        const newTags = [...definite, ...partial.filter((p) => img.tags.includes(p) && !definite.includes(p))];
        return {
          imageId: img.id,
          newTags,
          tagsToAdd: newTags.filter((t) => !img.tags.includes(t)),
          tagsToRemove: img.tags.filter((t) => !newTags.includes(t)),
          autoGenerated: false,
        };
      });
      // The editor shows the new keywords at once; a failed write puts the
      // old ones back (where nothing else changed them meanwhile) and says so.
      const byId = new Map(changes.map((c) => [c.imageId, c.newTags]));
      setImages((img) => (byId.has(img.id) ? { ...img, tags: byId.get(img.id)! } : img));
      try {
        await client.update_tags(changes);
        void get().getTags();
      } catch (e) {
        console.error("Error updating tags", e);
        const old = new Map(images.map((img) => [img.id, img.tags]));
        setImages((img) => (old.has(img.id) && img.tags === byId.get(img.id) ? { ...img, tags: old.get(img.id)! } : img));
        const cause = causeOf(e);
        notifyFailure(
          cause,
          (n) => (n === 1 ? `The keywords could not be changed: ${cause.words}` : `${cause.words}: ${n} keyword changes were not saved`),
          "Change not saved",
        );
      }
    },
    patchImage: (imageId, patch) => setImages((img) => (img.id === imageId ? { ...img, ...patch } : img)),
    getTags: async () => {
      try {
        const tags = await client.get_tags();
        set({ allTags: tags });
      } catch (e) {
        console.error("Error getting tags", e);
      }
    },

    changeFilter: (filters) => set({ filters }),
    updateAttributeFilter: (attributeFilter) => set((s) => ({ filters: { ...s.filters, attributeFilter } })),
    updateTextFilter: (textFilter) => set((s) => ({ filters: { ...s.filters, textFilter } })),
    updateMetadataFilter: (position, filter) =>
      set((s) => {
        const chain = Array.from({ length: Math.max(METADATA_CHAIN, s.filters.metadataFilters.length) }, (_, i) => s.filters.metadataFilters[i] ?? null);
        chain[position] = filter;
        for (let i = position + 1; i < METADATA_CHAIN; i++) chain[i] = null;
        return { filters: { ...s.filters, metadataFilters: chain } };
      }),
    removeMetadataFilter: (position) =>
      set((s) => {
        const chain = Array.from({ length: Math.max(METADATA_CHAIN, s.filters.metadataFilters.length) }, (_, i) => s.filters.metadataFilters[i] ?? null);
        for (let i = position; i < METADATA_CHAIN; i++) chain[i] = null;
        return { filters: { ...s.filters, metadataFilters: chain } };
      }),
    updateSemanticSearchFilter: (text) => set((s) => ({ filters: { ...s.filters, semanticSearchText: text } })),
    resetFilters: () => set({ filters: defaultFilters() }),

    handleDeleteSelectedImages: async () => {
      const s = get();
      await deleteFlow(s.selection.selectedImageIndices.map((i) => s.selectedPathFiles[i]).filter(Boolean));
    },
    handleDeleteRejectedImages: async () => {
      const s = get();
      const rejected = s.selectedPathFiles.filter((i) => i.flag === "rejected");
      if (rejected.length === 0) return;
      await deleteFlow(rejected);
    },
    setScrollOffset: (key, offset) => set((s) => ({ scrollOffsets: { ...s.scrollOffsets, [key]: offset } })),
  };
};

export const APP_STORE_KEY = "app-persisted-store";

const resumeOf = (s: AppState): Resume | null => {
  const image = s.selectedPathFiles[s.selection.activeImageIndex];
  return image ? { imageId: image.id, view: s.view } : null;
};

export const createAppStore = () =>
  create<AppState>()(
    persist(
      appStoreInitializer,
      persistOptions<AppState, PersistedApp>(APP_STORE_KEY, {
        partialize: (s) => {
          // Kept as read until a list has shown it.
          const resume = s.resume ?? resumeOf(s);
          // The tab's own copy, written at once (see place.ts).
          if (s._hasHydrated) keepPlaceInTab(resume);
          return { config: s.config, selection: s.selection, sortBy: s.sortBy, selectedDirPaths: s.selectedDirPaths, scrollOffsets: s.scrollOffsets, resume };
        },
        // The place this tab showed last comes before the file's.
        merge: (persisted, current) => {
          const merged = persisted ? deepMerge(current, persisted) : current;
          const here = placeOfTab();
          return here ? { ...merged, resume: here } : merged;
        },
        onRehydrateStorage: (state) => {
          console.log("storage rehydrated");
          // Also after a failed restore: the page then runs on the defaults.
          return () => state.setHasHydrated(true);
        },
      }),
    ),
  );

export const useAppStore = createAppStore();
