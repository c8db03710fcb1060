// The columns the browser offers (name sent to the core, label shown).
export const columnList: { value: string; label: string }[] = [
  { value: "exif.date_year", label: "Date - Year" },
  { value: "exif.date_month", label: "Date - Month" },
  { value: "exif.date_day", label: "Date - Day" },
  { value: "library_file.filetype", label: "File Type" },
  { value: "image.flag", label: "Flag" },
  { value: "image.rating", label: "Rating" },
  { value: "image.color_label", label: "Color Label" },
  { value: "tag.tag_name", label: "Keyword" },
  { value: "exif.camera_make", label: "Camera" },
  { value: "exif.body_serial_number", label: "Camera Serial Number" },
  { value: "exif.lens_specification", label: "Lens" },
  { value: "exif.focal_length", label: "Focal Length" },
  { value: "exif.shutter_speed", label: "Shutter Speed" },
  { value: "exif.aperture_value", label: "Aperture" },
  { value: "exif.iso_speed", label: "ISO Speed" },
  { value: "exif.flash", label: "Flash State" },
  { value: "exif.gps_data", label: "GPS Data" },
  { value: "iptc.location", label: "Location" },
  { value: "iptc.city", label: "City" },
  { value: "iptc.province_state", label: "State" },
  { value: "iptc.country_name", label: "Country" },
  { value: "iptc.creator", label: "Creator" },
  { value: "iptc.copyright_status", label: "Copyright Status" },
  { value: "none", label: "None" },
];

export const defaultColumns = ["exif.date_year", "exif.camera_make", "exif.lens_specification", "image.color_label"];
export const FALLBACK_COLUMN = "exif.date_year";
