// Texts of the EXIF view that join several columns.
import type { MetadataRecord } from "./rows";

// Shutter and aperture as "1/200 s at F4": the APEX values where the camera
// wrote them, else its exposure time and f-number; one alone stands alone,
// and with neither there is nothing to show.
export function exposureText(e: MetadataRecord): string {
  const shutter = e.shutter_speed || e.exposure_time || "";
  const aperture = e.aperture_value || e.f_number || "";
  return shutter && aperture ? shutter + " at " + aperture : shutter || aperture;
}

// Latitude and longitude, each with its hemisphere letter as the catalog
// keeps it; a comma between them, since a dash would read as a minus sign.
export function positionText(e: MetadataRecord): string {
  if (!e.gps_latitude) return "";
  return e.gps_longitude ? e.gps_latitude + ", " + e.gps_longitude : e.gps_latitude;
}
