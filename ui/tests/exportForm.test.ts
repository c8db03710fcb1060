import { describe, expect, it } from "vitest";
import {
  changeResizeUnit,
  changeResolutionUnit,
  defaultExportForm,
  exampleFileName,
  exportIds,
  loadStoredForm,
  validate,
  type ImageSizing,
} from "../export/exportForm";

const renaming = (renameTo: string, extra: Record<string, unknown> = {}) =>
  ({ enableRenaming: true, renameTo, customName: "trip", startNumber: 7, fileExtensionsCase: "lower", ...extra }) as Parameters<typeof exampleFileName>[1];

describe("the example file name", () => {
  const raw = { original_file_name: "IMG_0001.CR2", capture_time: "2023:07:14 10:20:30" };
  it.each([
    ["original_name", {}, raw, "IMG_0001.cr2"],
    ["filename_sequence", {}, raw, "IMG_0001-7.cr2"],
    ["date_filename", {}, raw, "20230714-IMG_0001.cr2"],
    ["custom_name", {}, raw, "trip.cr2"],
    ["custom_name_sequence", { fileExtensionsCase: "upper" }, raw, "trip-7.CR2"],
    // The name keeps its inner points; only the last one starts the extension.
    ["original_name", {}, { original_file_name: "a.b.jpg", capture_time: "" }, "a.b.jpg"],
    ["original_name", { fileExtensionsCase: "upper" }, { original_file_name: "a.b.jpg", capture_time: "" }, "a.b.JPG"],
  ])("%s %j of %j reads %s", (renameTo, extra, image, expected) => {
    expect(exampleFileName(image, renaming(renameTo, extra))).toBe(expected);
  });
  // The name the export writes: the format's extension in place of the
  // file's, in the case chosen, whether renaming is on or off.
  it.each([
    ["jpeg", {}, "IMG_0001-7.jpeg"],
    ["jpeg", { fileExtensionsCase: "upper" }, "IMG_0001-7.JPEG"],
    ["jpeg_xl", {}, "IMG_0001-7.jxl"],
    ["png", { enableRenaming: false }, "IMG_0001.png"],
    ["original", { enableRenaming: false, fileExtensionsCase: "lower" }, "IMG_0001.CR2"],
    // A custom name that cannot be used names no file: the example says why.
    ["tiff", { renameTo: "custom_name", customName: "" }, "none (A file name cannot be empty or only blanks)"],
    ["jpeg", { renameTo: "custom_name_sequence", customName: "   " }, "none (A file name cannot be empty or only blanks)"],
    ["jpeg", { renameTo: "custom_name", customName: "a\0b" }, "none (A file name cannot contain a slash (/), two dots (..) or a NUL character)"],
    // Not in use, it is not looked at.
    ["jpeg", { enableRenaming: false, renameTo: "custom_name", customName: "" }, "IMG_0001.jpeg"],
  ] as const)("as %s with %j it reads %s", (format, extra, expected) => {
    expect(exampleFileName(raw, renaming("filename_sequence", extra), format)).toBe(expected);
  });
  it("without an active image it is untitled.jpeg", () => {
    expect(exampleFileName(undefined, renaming("custom_name"))).toBe("untitled.jpeg");
  });
});

const sizing = (extra: Partial<ImageSizing> = {}): ImageSizing => ({ ...defaultExportForm().imageSizing, ...extra });

describe("changing the units of the sizes", () => {
  it("pixels to inches at 240 pixels per inch and back, unrounded", () => {
    const inches = changeResizeUnit(sizing(), "inches");
    expect(inches.resizeIn).toBe("inches");
    for (const k of ["resizeWidth", "resizeHeight", "resizeSize"] as const) expect(inches[k]).toBeCloseTo(1000 / 240, 12);
    expect(inches.resizeWidth).not.toBe(4.17);
    expect(inches.resizeSizeMegapixels).toBe(5);
    const back = changeResizeUnit(inches, "pixels");
    expect(back.resizeWidth).toBeCloseTo(1000, 9);
  });
  it.each([
    // from, to, resolution, its unit, 100 becomes
    ["inches", "cms", 240, "pixels_per_inch", 254],
    ["cms", "inches", 240, "pixels_per_inch", 100 / 2.54],
    ["pixels", "cms", 240, "pixels_per_inch", 100 / (240 / 2.54)],
    ["pixels", "cms", 100, "pixels_per_cm", 1],
    ["pixels", "inches", 100, "pixels_per_cm", 100 / 254],
    ["cms", "pixels", 100, "pixels_per_cm", 10000],
    ["inches", "pixels", 100, "pixels_per_cm", 100 * 254],
    ["pixels", "pixels", 100, "pixels_per_cm", 100],
  ] as const)("%s to %s at %d %s: 100 becomes %d", (from, to, res, resUnit, expected) => {
    const s = changeResizeUnit(sizing({ resizeIn: from, resizeWidth: 100, resizeResolution: res, resizeResolutionIn: resUnit }), to);
    expect(s.resizeWidth).toBeCloseTo(expected, 9);
  });
  it("the resolution follows its own unit, and choosing the same unit changes nothing", () => {
    const cm = changeResolutionUnit(sizing(), "pixels_per_cm");
    expect(cm.resizeResolution).toBeCloseTo(240 / 2.54, 12);
    expect(cm.resizeResolutionIn).toBe("pixels_per_cm");
    expect(changeResolutionUnit(cm, "pixels_per_inch").resizeResolution).toBeCloseTo(240, 9);
    const same = sizing();
    expect(changeResolutionUnit(same, "pixels_per_inch")).toBe(same);
  });
});

describe("the stored form", () => {
  it("a group it holds replaces the default group whole; groups it lacks keep their defaults", () => {
    const form = loadStoredForm({ exportLocation: { folderPath: "/out" }, extra: 1 });
    expect(form.exportLocation).toEqual({ folderPath: "/out" });
    expect(form.fileRenaming).toEqual(defaultExportForm().fileRenaming);
    // The group lacks keys: the form cannot be sent as it is.
    expect(validate(form).ok).toBe(false);
  });
  it.each([[undefined], [null], ["text"], [[1, 2]]])("%j gives the defaults", (stored) => {
    expect(loadStoredForm(stored)).toEqual(defaultExportForm());
  });
  it("the colour space stored as rec_2020 is read as the core's rec2020 and passes the checks", () => {
    const stored = defaultExportForm() as unknown as { fileSettings: Record<string, unknown>; exportLocation: Record<string, unknown> };
    stored.fileSettings.colorSpace = "rec_2020";
    stored.exportLocation.folderPath = "/out";
    const form = loadStoredForm(stored);
    expect(form.fileSettings.colorSpace).toBe("rec2020");
    expect(validate(form).ok).toBe(true);
    // The stored object is left as it was.
    expect(stored.fileSettings.colorSpace).toBe("rec_2020");
  });
  it("an original is never resized", () => {
    const stored = defaultExportForm();
    stored.fileSettings.imageFormat = "original";
    stored.imageSizing.resizeEnabled = true;
    expect(loadStoredForm(stored).imageSizing.resizeEnabled).toBe(false);
  });
});

describe("checking the form", () => {
  const withFolder = () => {
    const f = defaultExportForm();
    f.exportLocation.folderPath = "/out";
    return f;
  };
  it("the default form asks for a folder and nothing else", () => {
    const r = validate(defaultExportForm());
    expect(r).toEqual({ ok: false, errors: { "exportLocation.folderPath": "Please select a folder" } });
    expect(validate(withFolder()).ok).toBe(true);
  });
  it.each([
    ["fileRenaming", "startNumber", 0, "Number must be greater than or equal to 1"],
    ["fileRenaming", "startNumber", 1000000, "Number must be less than or equal to 999999"],
    ["fileSettings", "quality", 101, "Number must be less than or equal to 100"],
    ["imageSizing", "resizeWidth", "", "Expected number, received string"],
    ["imageSizing", "resizeResolution", 0.5, "Number must be greater than or equal to 1"],
    [
      "fileSettings",
      "colorSpace",
      "rec_2020",
      "Invalid enum value. Expected 'srgb' | 'display_p3' | 'adobe_rgb' | 'prophoto_rgb' | 'rec2020', received 'rec_2020'",
    ],
  ])("%s.%s = %j: %s", (group, key, value, message) => {
    const f = withFolder() as unknown as Record<string, Record<string, unknown>>;
    f[group][key] = value;
    expect(validate(f)).toEqual({ ok: false, errors: { [group + "." + key]: message } });
  });
  const nameText = "A file name cannot contain a slash (/), two dots (..) or a NUL character";
  const blankText = "A file name cannot be empty or only blanks";
  it.each([
    // subfolder, renaming on, pattern, custom name, the messages by key
    ["2024/trip", true, "custom_name", "../x", { "fileRenaming.customName": nameText }],
    ["", true, "custom_name_sequence", "day/one", { "fileRenaming.customName": nameText }],
    // Nested subfolders are fine, and a custom name that is not used is not looked at.
    ["2024/trip", false, "custom_name", "../x", null],
    ["", true, "filename_sequence", "day/one", null],
    ["", true, "custom_name", "day one", null],
    // A name that says nothing, and a NUL, are refused as the core refuses them.
    ["", true, "custom_name", "", { "fileRenaming.customName": blankText }],
    ["", true, "custom_name_sequence", " \t ", { "fileRenaming.customName": blankText }],
    ["", true, "custom_name", "a\0b", { "fileRenaming.customName": nameText }],
    ["", false, "custom_name", "", null],
    // A subfolder stays inside the chosen folder, with the core's words.
    ["day1/picks", false, "original_name", "", null],
    ["..x/a..b", false, "original_name", "", null],
    ["..", false, "original_name", "", { "exportLocation.subfolder": 'The subfolder ".." leads outside the chosen folder (".." is not allowed)' }],
    [
      "a/../../../z",
      false,
      "original_name",
      "",
      { "exportLocation.subfolder": 'The subfolder "a/../../../z" leads outside the chosen folder (".." is not allowed)' },
    ],
    ["x/..", false, "original_name", "", { "exportLocation.subfolder": 'The subfolder "x/.." leads outside the chosen folder (".." is not allowed)' }],
    [
      "/tmp/out",
      false,
      "original_name",
      "",
      { "exportLocation.subfolder": 'The subfolder "/tmp/out" is an absolute path; give a folder name inside the chosen folder' },
    ],
    ["a\0b", false, "original_name", "", { "exportLocation.subfolder": "The subfolder holds a NUL character" }],
  ] as const)("subfolder %j, renaming %j to %s as %j: %j", (subfolder, enableRenaming, renameTo, customName, errors) => {
    const f = withFolder();
    f.exportLocation.subfolder = subfolder;
    Object.assign(f.fileRenaming, { enableRenaming, renameTo, customName });
    expect(validate(f)).toEqual(errors ? { ok: false, errors } : { ok: true, value: f });
  });
});

describe("the ids of an export", () => {
  const images = [{ id: 11 }, { id: 12 }, { id: 13 }];
  it("follow the order of the selection", () => expect(exportIds([2, 0], images)).toEqual([13, 11]));
  it("an empty selection exports nothing", () => expect(exportIds([], images)).toEqual([]));
  it("a position without an image stops the export", () => expect(exportIds([0], [])).toBeNull());
});
