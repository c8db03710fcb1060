import { beforeAll, beforeEach, describe, expect, it } from "vitest";
import { core, settle } from "./fakeCore";
import { openSettingsFile } from "../state/settings";
import { useAppStore, defaultConfig, defaultFilters, defaultSelection, defaultSortBy } from "../state/appStore";
import { clearNotices, setNotifySink, type Note } from "../state/notify";
import { handOverAttributeWrites } from "../state/attributeWrites";
import type { Image } from "../state/types";

const image = (id: number, extra: Partial<Image> = {}): Image => ({
  id,
  library_file_id: id,
  original_file_name: `img${id}.jpg`,
  extension: "jpg",
  file_created_time: "",
  image_path: `/photos/img${id}.jpg`,
  parent_path: "/photos",
  rating: 0,
  flag: "unpicked",
  color_label: "none",
  capture_time: "",
  file_width: 0,
  file_height: 0,
  tags: [],
  ...extra,
});
const images = (n: number) => Array.from({ length: n }, (_, i) => image(i + 1));
const state = () => useAppStore.getState();
const notes: Note[] = [];

beforeAll(async () => {
  await openSettingsFile();
  await settle();
  setNotifySink((n) => notes.push(n));
});

beforeEach(() => {
  core.reset();
  clearNotices();
  notes.length = 0;
  useAppStore.setState({
    selectedPathFiles: images(12),
    selection: defaultSelection(),
    config: defaultConfig(),
    filters: defaultFilters(),
    sortBy: defaultSortBy(),
    view: "grid",
    resume: null,
  });
});

describe("selectImage", () => {
  it.each([
    ["plain click inside a multiple selection keeps it", 2, [2, 5], [5, false, false], 5, [2, 5]],
    ["plain click outside makes it alone", 2, [2, 5], [7, false, false], 7, [7]],
    ["shift-click selects the range, the active image is the anchor", 4, [4], [1, false, true], 4, [1, 2, 3, 4]],
    ["range wins over toggle", 4, [4], [6, true, true], 4, [4, 5, 6]],
    ["ctrl-click adds", 4, [4], [9, true, false], 4, [4, 9]],
    ["ctrl-click on a selected, not active, image removes it", 4, [4, 9], [9, true, false], 4, [4]],
    ["ctrl-click on the active image hands activity to one that stays", 4, [2, 4, 9], [4, true, false], 9, [2, 9]],
    ["an index outside the list does nothing", 4, [4], [12, false, false], 4, [4]],
    ["a negative index does nothing", 4, [4], [-1, true, false], 4, [4]],
  ] as const)("%s", (_n, active, selected, args, wantActive, wantSelected) => {
    useAppStore.setState({ selection: { activeImageIndex: active, selectedImageIndices: [...selected] } });
    state().selectImage(...(args as [number, boolean, boolean]));
    expect(state().selection).toEqual({ activeImageIndex: wantActive, selectedImageIndices: wantSelected });
  });

  it("ctrl-click on the only, active image leaves an empty selection and an image of the list active", () => {
    useAppStore.setState({ selection: { activeImageIndex: 3, selectedImageIndices: [3] } });
    state().selectImage(3, true, false);
    expect(state().selection.selectedImageIndices).toEqual([]);
    expect(state().selection.activeImageIndex).toBeGreaterThanOrEqual(0);
    expect(state().selection.activeImageIndex).toBeLessThan(12);
  });

  it("selectAndEnlarge selects plainly and switches to the loupe", () => {
    state().selectAndEnlarge(6);
    expect(state().selection).toEqual({ activeImageIndex: 6, selectedImageIndices: [6] });
    expect(state().view).toBe("loupe");
  });
});

describe("moving through the selection", () => {
  it.each([
    ["next wraps inside a multiple selection", "selectNextImage", 7, [3, 5, 7], 3, [3, 5, 7]],
    ["prev wraps inside a multiple selection", "selectPrevImage", 3, [3, 5, 7], 7, [3, 5, 7]],
    ["next with the active image outside takes the first selected", "selectNextImage", 0, [3, 5], 3, [3, 5]],
    ["next moves alone to the following image", "selectNextImage", 4, [4], 5, [5]],
    ["next at the end of the list changes nothing", "selectNextImage", 11, [11], 11, [11]],
    ["prev at the start changes nothing", "selectPrevImage", 0, [0], 0, [0]],
  ] as const)("%s", (_n, op, active, selected, wantActive, wantSelected) => {
    useAppStore.setState({ selection: { activeImageIndex: active, selectedImageIndices: [...selected] } });
    state()[op]();
    expect(state().selection).toEqual({ activeImageIndex: wantActive, selectedImageIndices: wantSelected });
  });

  it("addToSelection orders and drops positions beyond the list; removeFromSelection keeps order", () => {
    useAppStore.setState({ selection: { activeImageIndex: 8, selectedImageIndices: [8] } });
    state().addToSelection([10, 9, 40, -1, 8]);
    expect(state().selection).toEqual({ activeImageIndex: 8, selectedImageIndices: [8, 9, 10] });
    state().removeFromSelection([9]);
    expect(state().selection).toEqual({ activeImageIndex: 8, selectedImageIndices: [8, 10] });
  });
});

describe("updateSelectedPathContent", () => {
  it.each([
    ["keeps the active image by id", 4, [image(9), image(5), image(3)], 1],
    ["takes the first image when the active one is gone", 4, [image(9), image(8)], 0],
    ["an empty list resets the selection to 0", 4, [], 0],
  ])("%s", (_n, active, list, want) => {
    useAppStore.setState({ selection: { activeImageIndex: active, selectedImageIndices: [active, 2] } });
    state().updateSelectedPathContent(list);
    expect(state().selectedPathFiles).toBe(list);
    expect(state().selection).toEqual({ activeImageIndex: want, selectedImageIndices: [want] });
  });
});

describe("coming back to the image shown when the page was left", () => {
  it("the first list holding it shows it again, in its view; lists before it and the photographer's moves do not", () => {
    useAppStore.setState({ selectedPathFiles: [], resume: { imageId: 30, view: "loupe" } });
    // The first of two folders answers: the image is not in it.
    state().updateSelectedPathContent([image(10), image(11)]);
    expect(state().selection.activeImageIndex).toBe(0);
    expect(state().view).toBe("grid");
    state().updateSelectedPathContent([image(10), image(11), image(29), image(30)]);
    expect(state().selection).toEqual({ activeImageIndex: 3, selectedImageIndices: [3] });
    expect(state().view).toBe("loupe");
    expect(state().resume).toBeNull();
    // Once shown, a new list keeps the active image as ever.
    state().updateSelectedPathContent([image(30), image(10)]);
    expect(state().selection.activeImageIndex).toBe(0);

    useAppStore.setState({ selectedPathFiles: [], view: "grid", resume: { imageId: 30, view: "loupe" } });
    state().updateSelectedPathContent([image(10), image(11)]);
    state().selectNextImage();
    state().updateSelectedPathContent([image(10), image(11), image(30)]);
    expect(state().selection.activeImageIndex).toBe(1);
    expect(state().view).toBe("grid");
  });
});

describe("grid size", () => {
  it.each([
    ["increase", 180, "increaseGridSize", 195],
    ["increase stops at 400", 390, "increaseGridSize", 400],
    ["increase at 400 stays", 400, "increaseGridSize", 400],
    ["decrease", 180, "decreaseGridSize", 165],
    ["decrease stops at 100", 110, "decreaseGridSize", 100],
    ["decrease at 100 stays", 100, "decreaseGridSize", 100],
  ] as const)("%s", (_n, start, op, want) => {
    state().setThumbnailWidth(start);
    state()[op]();
    expect(state().config.thumbnailWidth).toBe(want);
  });

  it("setThumbnailWidth stores the value unchanged", () => {
    state().setThumbnailWidth(37);
    expect(state().config.thumbnailWidth).toBe(37);
  });
});

describe("metadata filter chain", () => {
  const f = (n: number) => ({ fieldName: "exif.camera_make", fieldValue: "v" + n });
  it("setting a position empties every later one", () => {
    state().updateMetadataFilter(0, f(0));
    state().updateMetadataFilter(1, f(1));
    state().updateMetadataFilter(2, f(2));
    state().updateMetadataFilter(1, f(9));
    expect(state().filters.metadataFilters).toEqual([f(0), f(9), null, null]);
  });
  it("removing a position empties it and every later one", () => {
    for (let i = 0; i < 4; i++) state().updateMetadataFilter(i, f(i));
    state().removeMetadataFilter(2);
    expect(state().filters.metadataFilters).toEqual([f(0), f(1), null, null]);
  });
  it("other filters and the reset", () => {
    state().updateSemanticSearchFilter("a red boat");
    state().updateAttributeFilter({ flag: "picked" });
    expect(state().filters).toMatchObject({ semanticSearchText: "a red boat", attributeFilter: { flag: "picked" } });
    state().resetFilters();
    expect(state().filters).toEqual(defaultFilters());
  });
});

describe("sorting", () => {
  it("a cleared option becomes Default and keeps the order", () => {
    state().changeSortOrder("asc");
    state().changeSortOption("name", { value: "name", label: "File Name" });
    expect(state().sortBy).toEqual({ order: "asc", option: { value: "name", label: "File Name" } });
    state().changeSortOption(null, null);
    expect(state().sortBy).toEqual({ order: "asc", option: { value: "default", label: "Default" } });
  });
});

describe("attributes and keywords", () => {
  it("a rating reaches the core as text and the list entry as a number", async () => {
    core.handlers.set("update_image_attribute", () => null);
    await state().updateImageAttribute(3, "rating", 4);
    expect(core.callsOf("update_image_attribute")[0].args).toEqual({ imageIds: [3], attribute: "rating", value: "4" });
    expect(state().selectedPathFiles[2].rating).toBe(4);
  });

  // A core that answers each attribute write when the test says so.
  const heldWrites = () => {
    const writes: { ids: number[]; value: string; answer(ok: boolean): void }[] = [];
    core.handlers.set(
      "update_image_attribute",
      (args) =>
        new Promise((resolve, reject) =>
          writes.push({
            ids: args!.imageIds as number[],
            value: args!.value as string,
            answer: (ok) => (ok ? resolve(null) : reject("Error changing image flag database is locked")),
          }),
        ),
    );
    return writes;
  };
  const flags = () => state().selectedPathFiles.map((i) => i.flag);

  it("a key acts on the image selected when it is pressed: shown and moved on at once, written in order", async () => {
    const writes = heldWrites();
    useAppStore.setState({ config: { ...defaultConfig(), autoAdvance: true } });
    const first = state().updateImageAttributeForSelectedImages("flag", "rejected");
    const second = state().updateImageAttributeForSelectedImages("flag", "rejected");
    expect(flags().slice(0, 3)).toEqual(["rejected", "rejected", "unpicked"]);
    expect(state().selection).toEqual({ activeImageIndex: 2, selectedImageIndices: [2] });
    await settle();
    // The second write waits for the first one's answer.
    expect(writes.map((w) => w.ids)).toEqual([[1]]);
    writes[0].answer(true);
    await first;
    await settle();
    expect(writes.map((w) => w.ids)).toEqual([[1], [2]]);
    writes[1].answer(true);
    await second;
    expect(flags().slice(0, 3)).toEqual(["rejected", "rejected", "unpicked"]);
    expect(notes).toEqual([]);
  });

  it("a refused change goes back to what the catalog holds and is told, unless a later change came since", async () => {
    const writes = heldWrites();
    useAppStore.setState({ selection: { activeImageIndex: 0, selectedImageIndices: [0, 1] } });
    const both = state().updateImageAttributeForSelectedImages("flag", "picked");
    useAppStore.setState({ selection: { activeImageIndex: 1, selectedImageIndices: [1] } });
    const second = state().updateImageAttributeForSelectedImages("flag", "rejected");
    expect(flags().slice(0, 2)).toEqual(["picked", "rejected"]);
    await settle();
    writes[0].answer(false);
    await both;
    expect(flags().slice(0, 2)).toEqual(["unpicked", "rejected"]);
    expect(notes).toMatchObject([
      {
        title: "Change not saved",
        message: "The flag of 2 images was not saved: Error changing image flag database is locked",
        color: "red",
        autoClose: false,
      },
    ]);
    await settle();
    writes[1].answer(false);
    await second;
    // Nothing of either reached the catalog.
    expect(flags().slice(0, 2)).toEqual(["unpicked", "unpicked"]);
    // The second refusal of the same cause is counted into the notice there.
    expect(notes[1]).toMatchObject({ id: notes[0].id, update: true, message: "Error changing image flag database is locked: 2 changes were not saved" });
  });

  it("a refused change after an accepted one of the same image goes back to the accepted value", async () => {
    const writes = heldWrites();
    const first = state().updateImageAttribute(4, "flag", "picked");
    const second = state().updateImageAttribute(4, "flag", "rejected");
    await settle();
    writes[0].answer(true);
    await first;
    expect(flags()[3]).toBe("rejected");
    await settle();
    writes[1].answer(false);
    await second;
    // Not the "unpicked" the list held before both.
    expect(flags()[3]).toBe("picked");
    expect(notes.map((n) => n.message)).toEqual(["The flag of img4.jpg was not saved: Error changing image flag database is locked"]);
  });

  it("when the page goes away, the newest value of each image waiting is sent at once, once, in requests that outlive the page", async () => {
    const writes = heldWrites();
    const keepalive: boolean[] = [];
    const sent = core.handlers.get("update_image_attribute")!;
    core.handlers.set("update_image_attribute", (args) => (keepalive.push(core.calls.at(-1)!.options?.keepalive === true), sent(args)));
    const done = [
      state().updateImageAttribute(1, "flag", "picked"),
      state().updateImageAttribute(2, "flag", "rejected"),
      state().updateImageAttribute(1, "flag", "rejected"),
      state().updateImageAttribute(3, "rating", 2),
      state().updateImageAttribute(2, "rating", 2),
    ];
    await settle();
    expect(writes.length).toBe(1);
    handOverAttributeWrites();
    await settle();
    const byValue = writes.slice(1).map((w) => [w.value, w.ids]);
    // Newest first. The flag on its way is not sent beside it: image 1's
    // newer flag waits in the page's storage for its next start.
    expect(byValue).toEqual([
      ["2", [3, 2]],
      ["rejected", [2]],
    ]);
    expect(keepalive).toEqual([false, true, true]);
    writes.forEach((w) => w.answer(true));
    await Promise.all(done);
    // Nothing more is sent: the waiting changes were answered by those
    // requests.
    await settle();
    expect(writes.length).toBe(3);
    expect(notes).toEqual([]);
    expect(flags().slice(0, 2)).toEqual(["rejected", "rejected"]);
  });

  it("a list that comes while a change is on its way shows the change, and keeps what the catalog says after it", async () => {
    const writes = heldWrites();
    const pending = state().updateImageAttribute(3, "rating", 5);
    state().updateSelectedPathContent(images(12));
    expect(state().selectedPathFiles[2].rating).toBe(5);
    await settle();
    writes[0].answer(true);
    await pending;
    state().updateSelectedPathContent(images(12));
    expect(state().selectedPathFiles[2].rating).toBe(0);
  });

  it("changeTags builds one record per selected image", async () => {
    useAppStore.setState({
      selectedPathFiles: [image(1, { tags: ["a", "b"] }), image(2, { tags: ["a"] })],
      selection: { activeImageIndex: 0, selectedImageIndices: [0, 1] },
    });
    core.handlers.set("update_tags", () => null);
    core.handlers.set("get_tags", () => ["a", "b", "c"]);
    await state().changeTags(["a", "c", "b*"]);
    expect(core.callsOf("update_tags")[0].args!.tagChanges).toEqual([
      { imageId: 1, newTags: ["a", "c", "b"], tagsToAdd: ["c"], tagsToRemove: [], autoGenerated: false },
      { imageId: 2, newTags: ["a", "c"], tagsToAdd: ["c"], tagsToRemove: [], autoGenerated: false },
    ]);
    expect(state().selectedPathFiles.map((i) => i.tags)).toEqual([
      ["a", "c", "b"],
      ["a", "c"],
    ]);
  });
});

describe("deleting images", () => {
  beforeEach(() => {
    useAppStore.setState({ selection: { activeImageIndex: 0, selectedImageIndices: [0, 1, 2] } });
  });

  it("success: one green notification counting the deleted images", async () => {
    core.handlers.set("delete_images", () => ({ errors: [] }));
    await state().handleDeleteSelectedImages();
    expect(core.callsOf("delete_images")[0].args).toEqual({ imageIds: [1, 2, 3] });
    expect(notes).toEqual([{ title: "Success", message: "Deleted 3 image(s)", color: "green" }]);
    // They leave the list; the image that followed them is active, and
    // stays so in the list fetched after the deletion.
    expect(state().selectedPathFiles.map((i) => i.id)).toEqual([4, 5, 6, 7, 8, 9, 10, 11, 12]);
    expect(state().selection).toEqual({ activeImageIndex: 0, selectedImageIndices: [0] });
    useAppStore.setState({ selection: { activeImageIndex: 4, selectedImageIndices: [4] } });
    await state().handleDeleteSelectedImages();
    expect(state().selection).toEqual({ activeImageIndex: 4, selectedImageIndices: [4] });
    expect(state().selectedPathFiles[4].id).toBe(9);
    state().updateSelectedPathContent([1, 4, 5, 6, 7, 9, 10].map((id) => image(id)));
    expect(state().selection).toEqual({ activeImageIndex: 5, selectedImageIndices: [5] });
  });

  it("deleting the last images of the list makes the one before them active", async () => {
    core.handlers.set("delete_images", () => ({ errors: [] }));
    useAppStore.setState({ selection: { activeImageIndex: 10, selectedImageIndices: [10, 11] } });
    await state().handleDeleteSelectedImages();
    expect(state().selection).toEqual({ activeImageIndex: 9, selectedImageIndices: [9] });
  });

  it("a file that stays: no success notification, the count leaves it out, it stays selected", async () => {
    core.handlers.set("delete_images", () => ({ errors: ["Failed to delete file /photos/img2.jpg: Permission denied"] }));
    await state().handleDeleteSelectedImages();
    expect(notes).toHaveLength(1);
    expect(notes[0]).toMatchObject({ title: "Error", color: "red", autoClose: false });
    expect(notes[0].message).toBe("Failed to delete images: Failed to delete file /photos/img2.jpg: Permission denied\nDeleted 2 image(s)");
    expect(
      state()
        .selectedPathFiles.slice(0, 2)
        .map((i) => i.id),
    ).toEqual([2, 4]);
    expect(state().selection.selectedImageIndices).toEqual([0]);
  });

  it("a catalog failure deletes nothing and says so", async () => {
    core.handlers.set("delete_images", () => ({ errors: ["Error deleting images from database locked"] }));
    await state().handleDeleteSelectedImages();
    expect(notes.map((n) => n.title)).toEqual(["Error"]);
    expect(notes[0].message).toBe("Failed to delete images: Error deleting images from database locked");
    expect(state().selection.selectedImageIndices).toEqual([0, 1, 2]);
  });

  it("a rejected call: one red notification with the failure text", async () => {
    core.handlers.set("delete_images", () => {
      throw "Error getting images for ids gone";
    });
    await state().handleDeleteSelectedImages();
    expect(notes).toEqual([{ title: "Error", message: "Failed to delete images: Error getting images for ids gone", color: "red" }]);
  });

  it("rejected images only, and nothing at all when there are none", async () => {
    core.handlers.set("delete_images", () => ({ errors: [] }));
    await state().handleDeleteRejectedImages();
    expect(core.callsOf("delete_images")).toHaveLength(0);
    useAppStore.setState({ selectedPathFiles: [image(1), image(2, { flag: "rejected" }), image(3, { flag: "rejected" })] });
    await state().handleDeleteRejectedImages();
    expect(core.callsOf("delete_images")[0].args).toEqual({ imageIds: [2, 3] });
    expect(notes.at(-1)!.message).toBe("Deleted 2 image(s)");
    expect(state().selection.selectedImageIndices).toEqual([0]);
  });
});
