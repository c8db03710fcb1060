import { beforeEach, describe, expect, it, vi } from "vitest";
import { core } from "./fakeCore";
import { checkboxClick, destinationProblems, shiftRange, startError } from "../ingest/selection";
import {
  failedFiles,
  failureNotice,
  isLastEvent,
  inPlaceCount,
  landedPaths,
  outcomeText,
  skippedCount,
  touchesSelection,
  type IngestResult,
} from "../ingest/ingestProgress";
import { ingestStarted, showIngestNotice, useIngestNotices } from "../ingest/ingestNotices";
import { setNotifySink, type Note } from "../state/notify";
import { dateFormatOptions, formatDate } from "../ingest/dateFormats";

const listed = ["/c/a.jpg", "/c/b.jpg", "/c/c.jpg", "/c/d.jpg", "/c/e.jpg"];

describe("check boxes with Shift", () => {
  it.each([
    ["forwards", "/c/b.jpg", "/c/d.jpg", ["/c/b.jpg", "/c/c.jpg", "/c/d.jpg"]],
    ["backwards", "/c/d.jpg", "/c/a.jpg", ["/c/a.jpg", "/c/b.jpg", "/c/c.jpg", "/c/d.jpg"]],
    ["onto the anchor", "/c/c.jpg", "/c/c.jpg", ["/c/c.jpg"]],
    ["without an anchor", null, "/c/c.jpg", null],
    ["from an anchor no longer listed", "/gone.jpg", "/c/c.jpg", null],
  ])("%s", (_n, anchor, clicked, expected) => {
    expect(shiftRange(listed, anchor, clicked)).toEqual(expected);
  });
  it("a range keeps the anchor; a plain click or a Shift-click without a range toggles and moves it", () => {
    expect(checkboxClick(listed, "/c/b.jpg", "/c/d.jpg", true)).toEqual({
      action: { kind: "range", paths: ["/c/b.jpg", "/c/c.jpg", "/c/d.jpg"] },
      anchor: "/c/b.jpg",
    });
    expect(checkboxClick(listed, "/c/b.jpg", "/c/d.jpg", false)).toEqual({ action: { kind: "toggle", path: "/c/d.jpg" }, anchor: "/c/d.jpg" });
    expect(checkboxClick(listed, null, "/c/d.jpg", true)).toEqual({ action: { kind: "toggle", path: "/c/d.jpg" }, anchor: "/c/d.jpg" });
  });
});

describe("the start checks of an ingest", () => {
  it.each([
    [[], { type: "add" }, "Please select at least one image to ingest"],
    [[], { type: "copy", destination: { path: "/d" } }, "Please select at least one image to ingest"],
    [["/a"], { type: "copy", destination: {} }, "Please select a destination to copy/move file to"],
    [["/a"], { type: "move", destination: { path: "  " } }, "Please select a destination to copy/move file to"],
    [["/a"], { type: "move", destination: { path: "/d" } }, null],
    [["/a"], { type: "add" }, null],
  ])("%j %j", (selectedImages, fileDisposition, expected) => {
    expect(startError({ selectedImages, fileDisposition })).toBe(expected);
  });
});

describe("destinations that would lead out of their folder", () => {
  const outside = (s: string) => `The subfolder "${s}" leads outside the chosen folder (".." is not allowed)`;
  const date = (type: string, dateFormat: string) => ({ type, dateFormat });
  it.each([
    [{ type: "move", organizeBy: { type: "oneFolder" }, destination: { subfolder: "day1/picks" } }, {}],
    [{ type: "copy", organizeBy: date("date", "%Y/%Y-%m-%d"), destination: { subfolder: null } }, {}],
    [{ type: "copy", organizeBy: { type: "oneFolder" }, destination: { subfolder: "..x/y.." } }, {}],
    [{ type: "move", organizeBy: { type: "oneFolder" }, destination: { subfolder: "../../x" } }, { subfolder: outside("../../x") }],
    [{ type: "copy", organizeBy: { type: "oneFolder" }, destination: { subfolder: "a/.." } }, { subfolder: outside("a/..") }],
    [
      { type: "move", organizeBy: { type: "oneFolder" }, destination: { subfolder: "/x" } },
      { subfolder: 'The subfolder "/x" is an absolute path; give a folder name inside the chosen folder' },
    ],
    [{ type: "move", organizeBy: { type: "oneFolder" }, destination: { subfolder: "a\0b" } }, { subfolder: "The subfolder holds a NUL character" }],
    [
      { type: "move", organizeBy: date("date", "../../x/%Y"), destination: { subfolder: "/y" } },
      {
        subfolder: 'The subfolder "/y" is an absolute path; give a folder name inside the chosen folder',
        dateFormat: 'The date format "../../x/%Y" cannot be used: the subfolder "../../x/%Y" leads outside the chosen folder (".." is not allowed)',
      },
    ],
    [
      { type: "copy", organizeBy: { type: "oneFolder" }, destination: { subfolder: " " } },
      { subfolder: 'The subfolder " " has a name of only blanks; give a folder name, or leave it empty' },
    ],
    [
      { type: "copy", organizeBy: { type: "oneFolder" }, destination: { subfolder: "day1/\t/picks" } },
      { subfolder: 'The subfolder "day1/\t/picks" has a name of only blanks; give a folder name, or leave it empty' },
    ],
    [
      { type: "move", organizeBy: { type: "oneFolder" }, destination: { subfolder: "." } },
      { subfolder: 'The subfolder "." is the chosen folder itself; leave it empty to put the files there' },
    ],
    [
      { type: "move", organizeBy: { type: "oneFolder" }, destination: { subfolder: "./" } },
      { subfolder: 'The subfolder "./" is the chosen folder itself; leave it empty to put the files there' },
    ],
    [{ type: "copy", organizeBy: { type: "oneFolder" }, destination: { subfolder: "./picks" } }, {}],
    [{ type: "copy", organizeBy: { type: "oneFolder" }, destination: { subfolder: " picks" } }, {}],
    [{ type: "add" }, {}],
  ])("%j", (disposition, expected) => {
    expect(destinationProblems(disposition)).toEqual(expected);
  });
});

describe("files the catalog held already", () => {
  const results: IngestResult[] = [{ Ok: [1, "/lib/x.jpg"], duplicate: true }, { Ok: [2, "/lib/y.jpg"] }];
  it("are counted, and did not land", () => {
    expect(skippedCount(results)).toBe(1);
    expect(landedPaths(results)).toEqual(["/lib/y.jpg"]);
  });
  it.each([
    [{ failed: 0, skipped: 0, total: 4 }, null],
    [{ failed: 0, skipped: 3, total: 3 }, "Nothing ingested: 3 files already in the catalog"],
    [{ failed: 0, skipped: 1, total: 1 }, "Nothing ingested: 1 file already in the catalog"],
    [{ failed: 0, skipped: 2, total: 5 }, "Ingest complete! 2 of 5 files skipped as already in the catalog"],
    [{ failed: 1, skipped: 2, total: 5 }, "1 of 5 files failed, 2 already in the catalog"],
    [{ failed: 4, skipped: 0, total: 4 }, "4 of 4 files failed"],
    // Catalogued on the card itself: not "already in the catalog", and how to bring them.
    [
      { failed: 0, skipped: 8, total: 8, inPlace: 8 },
      `Nothing ingested: 8 files are catalogued on the card itself, not in the library: clear "Don't ingest suspected duplicates" to ingest them (a move takes their marks along)`,
    ],
    [
      { failed: 0, skipped: 3, total: 5, inPlace: 1 },
      `Ingest complete! 3 of 5 files skipped: 2 already in the catalog; 1 file is catalogued on the card itself, not in the library: clear "Don't ingest suspected duplicates" to ingest it (a move takes its marks along)`,
    ],
  ])("%j reads %s", (outcome, text) => expect(outcomeText(outcome)).toBe(text));
  it("held where they lie are counted apart", () => {
    const onCard: IngestResult[] = [...results, { Ok: [3, "/card/z.jpg"], duplicate: true, in_place: true }];
    expect(skippedCount(onCard)).toBe(2);
    expect(inPlaceCount(onCard)).toBe(1);
    expect(landedPaths(onCard)).toEqual(["/lib/y.jpg"]);
  });
});

describe("the ingest notices", () => {
  it("one per cause, and none left once a new ingest starts", () => {
    const shown: Note[] = [];
    setNotifySink((n) => shown.push(n));
    showIngestNotice("Failed to ingest", "Error ingesting images x");
    showIngestNotice("Failed to ingest", "Error ingesting images x");
    showIngestNotice("2 files could not be ingested", "a.jpg: the destination is full");
    expect(useIngestNotices.getState().notices.map((n) => n.title)).toEqual(["Failed to ingest", "2 files could not be ingested"]);
    // The floating one is told again under the same id, which the host shows once.
    expect(new Set(shown.map((n) => n.id)).size).toBe(2);
    ingestStarted();
    expect(useIngestNotices.getState().notices).toEqual([]);
  });

  it("a cause the core quoted inside a quoted cause shows its quotes, not their escapes", () => {
    const shown: Note[] = [];
    setNotifySink((n) => shown.push(n));
    showIngestNotice("Failed to ingest", String.raw`Error ingesting images "invalid date format "%Y/\"x\"""`);
    expect(shown[0].message).toBe(`Error ingesting images "invalid date format "%Y/"x"""`);
    expect(useIngestNotices.getState().notices[0].message).toBe(shown[0].message);
    ingestStarted();
  });
});

describe("what a batch of results says", () => {
  const results: IngestResult[] = [{ Ok: [1, "/lib/a/x.jpg"] }, { Err: { msg: "Error copying file", image_path: "" } }, { Ok: [2, "/lib/ab/y.jpg"] }];
  it("the landed files are those of Ok results", () => expect(landedPaths(results)).toEqual(["/lib/a/x.jpg", "/lib/ab/y.jpg"]));
  it.each([
    [["/lib/a"], true],
    // By text: /lib/a also holds /lib/ab.
    [["/lib/ab"], true],
    [["/lib/b"], false],
    [[], false],
  ])("selected %j: rescan %s", (selected, expected) => {
    expect(touchesSelection(landedPaths(results), selected)).toBe(expected);
  });
});

describe("what the page says of failed files", () => {
  const err = (image_path: string, msg: string): IngestResult => ({ Err: { msg, image_path } });
  it("takes the failures of a batch with the paths they came from", () =>
    expect(failedFiles([{ Ok: [1, "/l/a.jpg"] }, err("/card/b.jpg", "m")])).toEqual([{ path: "/card/b.jpg", msg: "m" }]));
  it.each([
    ['Error copying file "Error moving file Read-only file system (os error 30)"', "the destination cannot be written to (read-only)"],
    ['Error moving file "Error moving file File exists (os error 17)"', "a file of that name is already in the destination"],
    ['Error moving file "Not a directory (os error 20)"', "a file stands where the destination folder should be"],
    ['Error copying file "Error moving file No space left on device (os error 28)"', "the destination is full"],
    ['Error inserting image into db "database is locked"', "it could not be entered into the catalog"],
    // A moved photo that failed after its move: where it is now.
    [
      'Error inserting image into db "database or disk is full"; the photo is at /lib/2024/IMG_1.JPG',
      "it could not be entered into the catalog; the photo is at /lib/2024/IMG_1.JPG",
    ],
    [
      'Error moving file "Error moving file the photo was written to after it was copied (its size or times changed); it was left where it is, and its copy was removed"',
      "it changed while it was being moved, and was left where it is",
    ],
    // Unknown causes are shown as the core wrote them.
    ["Something new", "Something new"],
  ])("%s", (msg, words) => expect(failureNotice([{ path: "/card/IMG_1.JPG", msg }]).message).toBe("IMG_1.JPG: " + words));
  it("counts them all and names the first three", () => {
    const many = ["a", "b", "c", "d", "e"].map((n) => ({ path: `/card/${n}.jpg`, msg: "File exists (os error 17)" }));
    expect(failureNotice(many)).toEqual({
      title: "5 files could not be ingested",
      message: ["a.jpg", "b.jpg", "c.jpg"].map((n) => n + ": a file of that name is already in the destination").join("\n") + "\nand 2 more",
    });
    expect(failureNotice([{ path: "", msg: "File exists" }])).toEqual({
      title: "1 file could not be ingested",
      message: "a file of that name is already in the destination",
    });
  });
});

describe("the event that ends an ingest", () => {
  it.each([
    [[[], 100], true],
    [[[], 3], false],
    // The last batch may pass 100; it carries results and is not the end.
    [[[{ Ok: [1, "/a"] }], 112.5], false],
    ["text", false],
  ])("%j: %s", (payload, expected) => expect(isLastEvent(payload as never)).toBe(expected));
});

describe("date formats", () => {
  it("labels each pattern with the date 70 days back", () => {
    const groups = dateFormatOptions(new Date(2024, 4, 12, 10, 0));
    // 2024-05-12 less 70 days is 2024-03-03.
    expect(groups.map((g) => g.group)).toEqual(["By year and date", "By year and month", "By year/month/day", "By exact date"]);
    const all = groups.flatMap((g) => g.items);
    expect(all).toHaveLength(13);
    expect(all[0]).toEqual({ label: "2024/2024-03-03", value: "%Y/%Y-%m-%d" });
    expect(all.map((o) => o.label)).toContain("2024/March/03");
    expect(all.map((o) => o.label)).toContain("2024 Mar 03");
    expect(new Set(all.map((o) => o.label)).size).toBe(13);
  });
  it("formats the tokens and leaves the rest", () => expect(formatDate(new Date(2023, 11, 1), "yyyy/MMM dd-MMMM MM")).toBe("2023/Dec 01-December 12"));
});

describe("IngestSettingsStore", () => {
  beforeEach(() => {
    core.reset();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "log").mockImplementation(() => undefined);
  });
  async function startPage(stored?: unknown) {
    vi.resetModules();
    if (stored !== undefined) core.store.set("app-ingest-settings", JSON.stringify({ state: stored, version: 0 }));
    const settings = await import("../state/settings");
    const mod = await import("../ingest/ingestSettingsStore");
    await settings.openSettingsFile();
    await vi.waitFor(() => expect(mod.useIngestSettingsStore.persist.hasHydrated()).toBe(true));
    return { settings, store: mod.useIngestSettingsStore };
  }
  const written = () => JSON.parse(core.store.get("app-ingest-settings") as string);

  it("its operations keep the rules of the settings, and every change is written", async () => {
    const { settings, store } = await startPage();
    const s = () => store.getState().ingestSettings;
    store.getState().updateDestinationPath(["/d"]);
    expect(s().fileDisposition).toEqual({ type: "add" });
    store.getState().updateCopyOption("copy");
    store.getState().updateDestinationPath(["/d", "/e"]);
    store.getState().updateIntoSubfolder("x");
    store.getState().updateIntoSubfolder("");
    store.getState().updateOrganize({ type: "oneFolder" });
    expect(s().fileDisposition).toEqual({ type: "copy", organizeBy: { type: "oneFolder" }, destination: { path: "/d", subfolder: "" } });
    // A move starts afresh.
    store.getState().updateCopyOption("move");
    expect(s().fileDisposition).toEqual({ type: "move", organizeBy: { type: "date", dateFormat: "%Y/%Y-%m-%d" }, destination: { subfolder: null } });
    store.getState().updateDestinationPath(["/d"]);
    store.getState().updateDestinationPath([]);
    expect(s().fileDisposition).toEqual({ type: "move", organizeBy: { type: "date", dateFormat: "%Y/%Y-%m-%d" }, destination: { subfolder: null } });
    store.getState().updateCopyOption("anything");
    expect(s().fileDisposition).toEqual({ type: "add" });
    // The box is "Don't ingest suspected duplicates".
    store.getState().updateIngestSuspectedDuplicates(false);
    expect(s().ingestSuspectedDuplicates).toBe(true);
    store.getState().setSelectedFolderPaths(["/s1", "/s2"]);
    expect([s().folderPath, s().selectedFolderPaths]).toEqual(["/s1", ["/s1", "/s2"]]);
    store.getState().setSelectedFolderPaths([]);
    expect(s().folderPath).toBe("");
    store.getState().selectAllImages(["/a", "/b", "/a", "/c"]);
    expect(s().selectedImages).toEqual(["/a", "/b", "/c"]);
    store.getState().toggleImageSelection("/b");
    store.getState().toggleImageSelection("/d");
    expect(s().selectedImages).toEqual(["/a", "/c", "/d"]);
    store.getState().deselectAllImages();
    expect(s().selectedImages).toEqual([]);
    await settings.flushSettings();
    expect(written()).toEqual({ state: { ingestSettings: s() }, version: 0 });
    expect(Object.keys(written().state.ingestSettings)).toEqual([
      "metadata",
      "folderPath",
      "selectedFolderPaths",
      "includeSubfolders",
      "ingestSuspectedDuplicates",
      "fileDisposition",
      "selectedImages",
    ]);
  });

  it("restores the stored settings over the defaults", async () => {
    const { store } = await startPage({
      ingestSettings: {
        selectedFolderPaths: ["/card"],
        folderPath: "/card",
        fileDisposition: { type: "copy", organizeBy: { type: "date", dateFormat: "%Y%m%d" }, destination: { path: "/lib", subfolder: null } },
      },
    });
    const s = store.getState().ingestSettings;
    expect(s.selectedFolderPaths).toEqual(["/card"]);
    expect(s.includeSubfolders).toBe(true);
    expect(s.metadata).toEqual({ preset: null, tags: [] });
    expect(s.fileDisposition).toEqual({ type: "copy", organizeBy: { type: "date", dateFormat: "%Y%m%d" }, destination: { path: "/lib", subfolder: null } });
  });
});
