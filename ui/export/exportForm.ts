// The export form: its values and defaults, their checks, the stored form's
// upkeep, the example file name and the unit conversions of the sizes.
import { z } from "zod";
import { subfolderProblem } from "../lib/subfolder";

export const exportToOptions = ["specific_folder", "Desktop", "Documents", "Movies", "Pictures", "home", "same_folder_as_original_photo"] as const;
export const existingFileActions = ["ask_what_to_do", "choose_new_name", "overwrite_without_warning", "skip"] as const;
export const renameToOptions = ["original_name", "filename_sequence", "date_filename", "custom_name", "custom_name_sequence"] as const;
export const imageFormats = ["jpeg", "jpeg_xl", "avif", "psd", "tiff", "png", "dng", "original"] as const;
// The core's spellings.
export const colorSpaces = ["srgb", "display_p3", "adobe_rgb", "prophoto_rgb", "rec2020"] as const;
export const resizeToFitOptions = ["width_and_height", "dimensions", "long_edge", "short_edge", "megapixels", "pixels"] as const;
export const resizeUnits = ["pixels", "inches", "cms"] as const;
export const resolutionUnits = ["pixels_per_inch", "pixels_per_cm"] as const;

// Nothing may be written outside the chosen folder; the core refuses such
// a request with the same texts.
export const NAME_OUTSIDE = "A file name cannot contain a slash (/), two dots (..) or a NUL character";
// An empty or blank name would leave only the extension: a hidden file, or
// a name that says nothing.
export const NAME_BLANK = "A file name cannot be empty or only blanks";

// Why a custom name cannot be used, or null when it can.
export function customNameProblem(name: string): string | null {
  if (name.includes("/") || name.includes("..") || name.includes("\0")) return NAME_OUTSIDE;
  if (/^[ \t\n\v\f\r]*$/.test(name)) return NAME_BLANK;
  return null;
}

export const exportFormSchema = z.object({
  exportLocation: z.object({
    exportToOption: z.enum(exportToOptions),
    folderPath: z.string().min(1, { message: "Please select a folder" }),
    subfolder: z.string().superRefine((subfolder, ctx) => {
      const problem = subfolderProblem(subfolder);
      if (problem) ctx.addIssue({ code: z.ZodIssueCode.custom, message: problem });
    }),
    existingFileAction: z.enum(existingFileActions),
  }),
  fileRenaming: z
    .object({
      enableRenaming: z.boolean(),
      renameTo: z.enum(renameToOptions),
      customName: z.string(),
      startNumber: z.number().min(1).max(999999),
      fileExtensionsCase: z.enum(["lower", "upper"]),
    })
    // The custom name counts only where it is used.
    .superRefine((r, ctx) => {
      const problem = r.enableRenaming && r.renameTo.startsWith("custom") ? customNameProblem(r.customName) : null;
      if (problem) ctx.addIssue({ code: z.ZodIssueCode.custom, path: ["customName"], message: problem });
    }),
  fileSettings: z.object({
    imageFormat: z.enum(imageFormats),
    quality: z.number().min(0).max(100),
    limitSizeEnabled: z.boolean(),
    colorSpace: z.enum(colorSpaces),
    bitDepth: z.enum(["8", "10"]),
    hdrOutput: z.boolean(),
  }),
  imageSizing: z.object({
    resizeEnabled: z.boolean(),
    resizeToFit: z.enum(resizeToFitOptions),
    enlarge: z.boolean(),
    resizeWidth: z.number().min(1),
    resizeHeight: z.number().min(1),
    resizeSize: z.number().min(1),
    resizeSizeMegapixels: z.number().min(1),
    resizeIn: z.enum(resizeUnits),
    resizeResolution: z.number().min(1),
    resizeResolutionIn: z.enum(resolutionUnits),
  }),
});

export type ExportForm = z.infer<typeof exportFormSchema>;
export type ExportGroup = keyof ExportForm;
export type ImageSizing = ExportForm["imageSizing"];
export type ResizeUnit = ImageSizing["resizeIn"];
export type ResolutionUnit = ImageSizing["resizeResolutionIn"];

export const EXPORT_FORM_KEY = "export-form";

export const defaultExportForm = (): ExportForm => ({
  exportLocation: { exportToOption: "specific_folder", folderPath: "", subfolder: "", existingFileAction: "ask_what_to_do" },
  fileRenaming: { enableRenaming: false, renameTo: "original_name", customName: "untitled", startNumber: 1, fileExtensionsCase: "lower" },
  fileSettings: { imageFormat: "jpeg", quality: 60, limitSizeEnabled: false, colorSpace: "srgb", bitDepth: "8", hdrOutput: false },
  imageSizing: {
    resizeEnabled: false,
    resizeToFit: "width_and_height",
    enlarge: false,
    resizeWidth: 1000,
    resizeHeight: 1000,
    resizeSize: 1000,
    resizeSizeMegapixels: 5,
    resizeIn: "pixels",
    resizeResolution: 240,
    resizeResolutionIn: "pixels_per_inch",
  },
});

const groups: ExportGroup[] = ["exportLocation", "fileRenaming", "fileSettings", "imageSizing"];

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// Rules that hold whatever changed: an original is copied as it is, so it
// is never resized.
export function normalise(form: ExportForm): ExportForm {
  if (form.fileSettings.imageFormat === "original" && form.imageSizing.resizeEnabled)
    return { ...form, imageSizing: { ...form.imageSizing, resizeEnabled: false } };
  return form;
}

// The stored form over the defaults: each group it holds replaces the
// default group whole. Earlier versions stored the Rec. 2020 colour space
// as "rec_2020", which the core refuses; it is read as "rec2020".
export function loadStoredForm(stored: unknown): ExportForm {
  const form = defaultExportForm() as Record<ExportGroup, unknown>;
  if (isRecord(stored)) {
    for (const g of groups) if (isRecord(stored[g])) form[g] = { ...stored[g] };
    const fs = form.fileSettings as Record<string, unknown>;
    if (fs.colorSpace === "rec_2020") fs.colorSpace = "rec2020";
  }
  return normalise(form as ExportForm);
}

// The messages of a failed check, by the dotted path of the key
// ("exportLocation.folderPath"); the first message of a key wins.
export function validate(form: unknown): { ok: true; value: ExportForm } | { ok: false; errors: Record<string, string> } {
  const r = exportFormSchema.safeParse(form);
  if (r.success) return { ok: true, value: r.data };
  const errors: Record<string, string> = {};
  for (const issue of r.error.issues) {
    const key = issue.path.join(".");
    if (!(key in errors)) errors[key] = issue.message;
  }
  return { ok: false, errors };
}

// The extension each format writes, in lower case; "original" keeps the
// file's own.
const formatExtensions: Record<ExportForm["fileSettings"]["imageFormat"], string> = {
  jpeg: "jpeg",
  jpeg_xl: "jxl",
  avif: "avif",
  psd: "psd",
  tiff: "tiff",
  png: "png",
  dng: "dng",
  original: "",
};

// A file name's stem and extension: the extension follows the last point,
// and a name whose only point is its first character has none.
function splitName(name: string): { stem: string; ext: string | null } {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? { stem: name.slice(0, dot), ext: name.slice(dot + 1) } : { stem: name, ext: null };
}

// The example name under "File Naming": the name the export writes for the
// image that gets the first number, by the core's rule (renaming when it is
// on, then the extension of the format chosen, in the case chosen). A
// custom name that cannot be used gives no name but the reason.
export function exampleFileName(
  image: { original_file_name: string; capture_time: string } | undefined,
  renaming: Pick<ExportForm["fileRenaming"], "enableRenaming" | "renameTo" | "customName" | "startNumber" | "fileExtensionsCase">,
  imageFormat: ExportForm["fileSettings"]["imageFormat"] = "original",
): string {
  if (renaming.enableRenaming && renaming.renameTo.startsWith("custom")) {
    const problem = customNameProblem(renaming.customName);
    if (problem) return "none (" + problem + ")";
  }
  if (!image) return "untitled.jpeg";
  const upper = renaming.fileExtensionsCase === "upper";
  const inCase = (ext: string) => (upper ? ext.toUpperCase() : ext.toLowerCase());
  let name = image.original_file_name;
  if (renaming.enableRenaming) {
    const { stem, ext: rawExt } = splitName(name);
    const ext = inCase(rawExt ?? "");
    const date = (image.capture_time ?? "").split(" ")[0].replace(/:/g, "");
    const n = String(renaming.startNumber);
    switch (renaming.renameTo) {
      case "filename_sequence":
        name = stem + "-" + n + "." + ext;
        break;
      case "date_filename":
        name = date + "-" + stem + "." + ext;
        break;
      case "custom_name":
        name = renaming.customName + "." + ext;
        break;
      case "custom_name_sequence":
        name = renaming.customName + "-" + n + "." + ext;
        break;
      default:
        name = stem + "." + ext;
    }
  }
  const formatExt = formatExtensions[imageFormat];
  return formatExt ? splitName(name).stem + "." + inCase(formatExt) : name;
}

const INCH = 2.54;

// A length from one unit to another at the sizing's resolution; not rounded.
export function convertLength(value: number, from: ResizeUnit, to: ResizeUnit, ppi: number, ppcm: number): number {
  if (from === to) return value;
  if (from === "pixels") return to === "inches" ? value / ppi : value / ppcm;
  if (from === "inches") return to === "pixels" ? value * ppi : value * INCH;
  return to === "pixels" ? value * ppcm : value / INCH;
}

// A new unit for the sizes: width, height and edge size follow it, the
// megapixels do not.
export function changeResizeUnit(s: ImageSizing, unit: ResizeUnit): ImageSizing {
  const res = Number(s.resizeResolution);
  const ppi = s.resizeResolutionIn === "pixels_per_inch" ? res : res * INCH;
  const ppcm = s.resizeResolutionIn === "pixels_per_cm" ? res : res / INCH;
  const c = (v: number) => (typeof v === "number" ? convertLength(v, s.resizeIn, unit, ppi, ppcm) : v);
  return { ...s, resizeIn: unit, resizeWidth: c(s.resizeWidth), resizeHeight: c(s.resizeHeight), resizeSize: c(s.resizeSize) };
}

// A new unit for the resolution; the resolution is given in it.
export function changeResolutionUnit(s: ImageSizing, unit: ResolutionUnit): ImageSizing {
  if (unit === s.resizeResolutionIn) return s;
  const r = s.resizeResolution;
  const resizeResolution = typeof r === "number" ? (s.resizeResolutionIn === "pixels_per_cm" ? r * INCH : r / INCH) : r;
  return { ...s, resizeResolution, resizeResolutionIn: unit };
}

// The export's image ids, from the positions of the selection; null when a
// position has no image in the list.
export function exportIds(selectedImageIndices: number[], images: { id: number }[]): number[] | null {
  const ids: number[] = [];
  for (const i of selectedImageIndices) {
    const image = images[i];
    if (!image) return null;
    ids.push(image.id);
  }
  return ids;
}
