// Texts of the EXIF view that join several columns, or that read better
// than the tag's own printed form.
import type { MetadataRecord } from "./rows";

// A time of less than a second given as a decimal ("0.00761035 s") reads
// as the fraction a camera shows ("1/131 s"); anything else stays.
export function exposureTimeText(text: string): string {
  const m = /^\s*(\d*\.\d+|\d+)(\s*s)?\s*$/.exec(text);
  if (!m) return text;
  const seconds = Number(m[1]);
  if (!(seconds > 0 && seconds < 1)) return text;
  const denominator = Math.round(1 / seconds);
  // Near a second (0.8 s), a fraction would lie: the decimal stays.
  if (denominator < 2 || Math.abs(1 / denominator - seconds) > seconds * 0.05) return text;
  return "1/" + denominator + (m[2] ? " s" : "");
}

// Shutter and aperture as "1/200 s at F4": the APEX values where the camera
// wrote them, else its exposure time and f-number; one alone stands alone,
// and with neither there is nothing to show.
export function exposureText(e: MetadataRecord): string {
  const shutter = exposureTimeText(e.shutter_speed || e.exposure_time || "");
  const aperture = e.aperture_value || e.f_number || "";
  return shutter && aperture ? shutter + " at " + aperture : shutter || aperture;
}

// Degrees with their sign, as exiv2 writes "deg" for it.
const degrees = (text: string) => text.replace(/(\d)\s*deg\b/g, "$1°");

// Latitude and longitude, each with its hemisphere letter as the catalog
// keeps it; a comma between them, since a dash would read as a minus sign.
export function positionText(e: MetadataRecord): string {
  if (!e.gps_latitude) return "";
  return degrees(e.gps_longitude ? e.gps_latitude + ", " + e.gps_longitude : e.gps_latitude);
}

// One number of the tag: a fraction ("28/10"), or a decimal; a fraction
// over 0 is unknown.
function rational(piece: string): number | null | undefined {
  const f = /^(\d+)\/(\d+)$/.exec(piece);
  if (f) return Number(f[2]) === 0 ? null : Number(f[1]) / Number(f[2]);
  return /^\d*\.?\d+$/.test(piece) ? Number(piece) : undefined;
}
const num = (n: number) => String(Math.round(n * 10) / 10);
const span = (a: number, b: number) => (a === b ? num(a) : num(a) + "-" + num(b));

// The lens as its EXIF tag gives it (shortest and longest focal length, and the
// widest aperture at each) as a photographer writes it: "24-70 mm f/2.8",
// "18-55 mm f/3.5-5.6", "50 mm"; a text that is not four numbers stays.
export function lensText(text: string): string {
  const pieces = text.trim().split(/\s+/);
  if (pieces.length !== 4) return text;
  const values = pieces.map(rational);
  if (values.some((v) => v === undefined)) return text;
  const [short, long, wide, wideAtLong] = values as (number | null)[];
  if (!short) return text;
  let shown = span(short, long || short) + " mm";
  if (wide) shown += " f/" + span(wide, wideAtLong || wide);
  return shown;
}
