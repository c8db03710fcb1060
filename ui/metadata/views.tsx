// The three views of the metadata panel.
import { Divider, Rating } from "@mantine/core";
import type { Image } from "../state/types";
import { captureDateText, folderName } from "./captureDate";
import { exposureText, lensText, positionText } from "./exifText";
import { Field, Row, SectionTitle, Spacer, Value, ViewGrid, Wide, type FieldChange, type MetadataRecord } from "./rows";

// Width x height in pixels; "Unknown" for an image whose size the catalog
// does not know (0, as for images catalogued before sizes were recorded).
export const dimensions = (image: Pick<Image, "file_width" | "file_height">) =>
  image.file_width > 0 && image.file_height > 0 ? `${image.file_width}x${image.file_height}` : "Unknown";

export function BasicMetadataView({
  image,
  iptc,
  onFieldChange,
  onRatingChange,
}: {
  image: Image;
  iptc?: MetadataRecord;
  onFieldChange: FieldChange;
  onRatingChange(n: number): void;
}) {
  return (
    <ViewGrid testId="basic-metadata">
      <Field label="File Name" name="original_file_name" stored={image.original_file_name} onChange={onFieldChange} />
      <Value label="Folder" text={folderName(image.parent_path)} />
      <Field label="Title" name="title" stored={iptc?.title} onChange={onFieldChange} />
      <Field label="Caption" name="caption" stored={iptc?.caption} onChange={onFieldChange} />
      <Field label="Copyright" name="copyright" stored={iptc?.copyright} onChange={onFieldChange} />
      <Field label="Creator" name="creator" stored={iptc?.creator} onChange={onFieldChange} />
      <Row label="Rating">
        <Rating size={10} value={image.rating} onChange={onRatingChange} aria-label="Rating" data-testid="metadata-rating" />
      </Row>
      <Value label="Capture Date" text={captureDateText(image.capture_time)} />
      <Value label="Dimensions" text={dimensions(image)} />
    </ViewGrid>
  );
}

export function ExifMetadataView({ image, exif, onFieldChange }: { image: Image; exif?: MetadataRecord; onFieldChange: FieldChange }) {
  const e = exif ?? {};
  return (
    <ViewGrid testId="exif-metadata">
      <Field label="File Name" name="original_file_name" stored={image.original_file_name} onChange={onFieldChange} />
      <Value label="Folder" text={folderName(image.parent_path)} />
      <Value label="Dimensions" text={dimensions(image)} />
      <Spacer />
      <Value label="Date Time Original" text={e.datetime_original} />
      <Spacer />
      <Value label="Exposure" text={exposureText(e)} />
      <Value label="Focal Length" text={e.focal_length} />
      <Value label="Focal Length 35mm" text={e.focal_length_in_35mm_film} />
      <Value label="Brightness Value" text={e.brightness_value} />
      {/* A missing ISO value shows as nothing, like every other absent value. */}
      <Value label="ISO Speed Rating" text={e.iso_speed} />
      <Value label="Flash" text={e.flash} />
      <Value label="Exposure Program" text={e.exposure_program} />
      <Value label="Metering Mode" text={e.metering_mode} />
      <Value label="Make" text={e.camera_make} />
      <Value label="Model" text={e.camera_model} />
      <Value label="Serial Number" text={e.body_serial_number} />
      <Value label="Lens" text={e.lens_specification ? lensText(e.lens_specification) : e.lens_specification} />
      <Value label="Artist" text={e.artist} />
      {/* The GPS rows are shown, not written: "Direction" joins two columns. */}
      <Value label="GPS" text={e.gps_status} />
      <Value label="Altitude" text={e.gps_altitude} />
      <Value label="Direction" text={positionText(e)} />
    </ViewGrid>
  );
}

interface IptcRowDescriptor {
  label: string;
  column: string;
  type: "editable";
}
const section = (rows: [string, string][]): IptcRowDescriptor[] => rows.map(([label, column]) => ({ label, column, type: "editable" }));

export const iptcSections: { name: string; fields: IptcRowDescriptor[] }[] = [
  {
    name: "Contact",
    fields: section([
      ["Creator", "creator"],
      ["Job Title", "byline_title"],
      ["City", "city"],
      ["State/Province", "province_state"],
      ["Postal Code", "location_code"],
      ["Country/Region", "country_name"],
    ]),
  },
  {
    name: "Content",
    fields: section([
      ["Headline", "headline"],
      ["Description", "caption"],
      ["Subject", "subject"],
      ["Writer", "writer"],
      ["Category", "category"],
      ["Other Categories", "supp_category"],
    ]),
  },
  {
    name: "Image",
    fields: section([
      ["Date Created", "date_created"],
      ["Sublocation", "sub_location"],
      ["City", "city"],
      ["State/Province", "province_state"],
      ["Country/Region", "country_name"],
      ["ISO Country Code", "country_iso_code"],
    ]),
  },
  {
    name: "Status",
    fields: section([
      ["Title", "title"],
      ["Instructions", "special_instructions"],
      ["Credit Line", "credit"],
      ["Source", "source"],
    ]),
  },
  {
    name: "Copyright",
    fields: section([
      ["Copyright Status", "copyright_status"],
      ["Copyright", "copyright"],
      ["Rights Usage Terms", "rights_usage_terms"],
      ["Copyright Info URL", "copyright_info_url"],
    ]),
  },
];

export function IptcMetadataView({
  image,
  exif,
  iptc,
  onFieldChange,
}: {
  image: Image;
  exif?: MetadataRecord;
  iptc?: MetadataRecord;
  onFieldChange: FieldChange;
}) {
  if (!exif || !iptc) return null;
  return (
    <ViewGrid testId="iptc-metadata">
      <Field label="File Name" name="original_file_name" stored={image.original_file_name} onChange={onFieldChange} />
      <Wide>
        <Divider />
      </Wide>
      <Value label="Folder" text={folderName(image.parent_path)} />
      {iptcSections.map((s) => (
        <SectionRows key={s.name} name={s.name} fields={s.fields} iptc={iptc} onFieldChange={onFieldChange} />
      ))}
    </ViewGrid>
  );
}

function SectionRows({ name, fields, iptc, onFieldChange }: { name: string; fields: IptcRowDescriptor[]; iptc: MetadataRecord; onFieldChange: FieldChange }) {
  return (
    <>
      <Wide>
        <SectionTitle>{name}</SectionTitle>
        <Divider />
      </Wide>
      {fields.map((f) => (
        <Field key={f.column} label={f.label} name={f.column} stored={iptc[f.column]} onChange={onFieldChange} />
      ))}
    </>
  );
}
