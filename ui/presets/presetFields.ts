// What a metadata preset holds, how its fields are stored as text, and the
// checks of the preset form.
export interface PresetFieldDescriptor {
  value: string;
  label: string;
  inputType?: "number" | "select" | "textarea";
  options?: string[];
}
export interface PresetFieldGroup {
  name: string;
  fields: PresetFieldDescriptor[];
}

export type PresetValue = string | number;
export type PresetValues = Record<string, PresetValue>;

// The copyright-status texts are stored in the catalog as they stand.
export const copyrightStatusOptions = ["Unknown", "Copyrighted", "Public Domain"];

export const presetFieldGroups: PresetFieldGroup[] = [
  {
    name: "Basic Info",
    fields: [
      { value: "rating", label: "Rating", inputType: "number" },
      { value: "caption", label: "Caption" },
    ],
  },
  {
    name: "Camera Info",
    fields: [
      { value: "gps_status", label: "GPS" },
      { value: "gps_altitude", label: "Altitude" },
    ],
  },
  {
    name: "IPTC Content",
    fields: [
      { value: "title", label: "Title" },
      { value: "headline", label: "Headline" },
      { value: "subject", label: "IPTC Subject Code" },
      { value: "writer", label: "Description Writer" },
      { value: "category", label: "Category" },
    ],
  },
  {
    name: "IPTC Copyright",
    fields: [
      { value: "copyright", label: "Copyright" },
      { value: "copyright_status", label: "Copyright Status", inputType: "select", options: copyrightStatusOptions },
      { value: "copyright_info_url", label: "Copyright Info URL" },
    ],
  },
  {
    name: "IPTC Creator",
    fields: [
      { value: "creator", label: "Creator" },
      { value: "address", label: "Creator Address" },
      { value: "city", label: "Creator City" },
      { value: "province_state", label: "Creator State/Province" },
      { value: "location_code", label: "Creator Postal Code" },
      { value: "country", label: "Creator Country" },
      { value: "phone", label: "Creator Phone" },
      { value: "email", label: "Creator Email" },
      { value: "website", label: "Creator Website" },
      { value: "job_title", label: "Creator Job Title" },
    ],
  },
  {
    name: "Keywords",
    fields: [{ value: "tag", label: "Keywords", inputType: "textarea" }],
  },
];

export const emptyPresetFields: PresetValues = Object.fromEntries(
  presetFieldGroups.flatMap((g) => g.fields.map((f) => [f.value, f.inputType === "number" ? 0 : ""] as const)),
);

// A preset that was never saved: no catalog id can take this one.
export const NEW_PRESET_ID = Number.POSITIVE_INFINITY;

// The form's values of a preset without its name: the two GPS fields first,
// then the preset's own fields in their order; a missing or cleared field is
// the empty text.
export function formFields(fields: Record<string, PresetValue | null | undefined>): PresetValues {
  const out: PresetValues = { gps_status: "", gps_altitude: "" };
  for (const [k, v] of Object.entries(fields)) out[k] = v ?? "";
  for (const g of presetFieldGroups) for (const f of g.fields) if (!(f.value in out)) out[f.value] = "";
  return out;
}

// The preset's fields as the catalog stores them: a JSON list of
// [name, value] pairs in the form's order.
export const storedFieldsText = (values: PresetValues) => JSON.stringify(Object.entries(values));

// The catalog column of a preset field whose name in the preset is not the
// column's: the creator's country is the IPTC country, which the metadata
// panel's contact group shows as the creator's too (as it does the city).
// The stored presets keep the form's names.
const presetColumns: Record<string, string> = { country: "country_name" };

// The pairs that applying a preset writes to an image: every field under
// its catalog column, its value as text (a number in decimal notation, a
// missing value empty).
export const presetWrites = (fields: Record<string, PresetValue | null | undefined>): [string, string][] =>
  Object.entries(fields).map(([k, v]) => [presetColumns[k] ?? k, v === null || v === undefined ? "" : String(v)]);

// What applying a preset's fields makes of an image's rating and keywords,
// as the catalog stores them: a blank rating is 0; the keyword text's
// pieces between commas and line breaks, without surrounding blanks, are
// added to the image's keywords (empty pieces and repeats left out).
export function presetImagePatch(fields: Record<string, PresetValue | null | undefined>, image: { rating: number; tags: string[] }) {
  const patch: { rating?: number; tags?: string[] } = {};
  const writes = new Map(presetWrites(fields));
  const rating = writes.get("rating");
  if (rating !== undefined) patch.rating = rating.trim() === "" ? 0 : Number(rating);
  const text = writes.get("tag");
  if (text !== undefined) {
    const tags = [...image.tags];
    for (const piece of text.split(/[,\r\n]/)) {
      const k = piece.replace(/^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g, "");
      if (/^\s*$/.test(k) || tags.includes(k)) continue;
      tags.push(k);
    }
    if (tags.length !== image.tags.length) patch.tags = tags;
  }
  return patch;
}

// One coordinate: an optional sign, degrees, minutes and seconds (the
// seconds with an optional fraction) apart by runs of non-digits, then at
// least one more non-digit: a seconds mark, the hemisphere letter, or both.
// No other letter may follow the seconds.
const dms = /^[+-]?(\d{1,3})\D+(\d{1,2})\D+(\d{1,2}(?:\.\d+)?)([^\d\p{L}]*)(\p{L}?)$/u;

function isValidDms(piece: string, maxDegrees: number, hemispheres: string): boolean {
  const m = dms.exec(piece);
  if (!m) return false;
  const [, deg, min, sec, mark, letter] = m;
  if (mark === "" && letter === "") return false;
  if (letter !== "" && !hemispheres.includes(letter)) return false;
  const [d, mi, s] = [Number(deg), Number(min), Number(sec)];
  if (mi >= 60 || s >= 60 || d > maxDegrees) return false;
  return d < maxDegrees || (mi === 0 && s === 0);
}

// Latitude and longitude in degrees, minutes and seconds, one space apart:
// latitude at most 90° and N or S, longitude at most 180° and E or W,
// minutes and seconds under 60.
export function isValidDmsCoordinates(text: string): boolean {
  const pieces = text.split(" ");
  if (pieces.length < 2) return false;
  return isValidDms(pieces[0], 90, "NSns") && isValidDms(pieces[1], 180, "EWew");
}

// JavaScript's own conversion of text to a number: blanks around are
// ignored and a text of blanks is 0.
export const isNumberText = (text: string) => !Number.isNaN(Number(text));

// A rating the catalog can list: a whole number from 0 to 5; an emptied
// input stores the empty text, which clears the rating.
export const isPresetRating = (v: PresetValue | null | undefined) =>
  v === "" || v === null || v === undefined || (typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 5);

export const messages = {
  name: "Need a preset name",
  gps: "Invalid GPS coordinates. Please specify coordinate in DMS format.",
  altitude: "Altitude should be a number",
  rating: "Rating should be a whole number from 0 to 5",
  taken: "Preset name already exists",
};

// The checks run on submit: the failing fields and their messages.
export function validatePreset(name: string, values: PresetValues): Record<string, string> {
  const errors: Record<string, string> = {};
  if (name.trim() === "") errors.name = messages.name;
  const gps = String(values.gps_status ?? "");
  if (gps !== "" && !isValidDmsCoordinates(gps)) errors.gps_status = messages.gps;
  const alt = String(values.gps_altitude ?? "");
  if (alt !== "" && !isNumberText(alt)) errors.gps_altitude = messages.altitude;
  if (!isPresetRating(values.rating)) errors.rating = messages.rating;
  return errors;
}
