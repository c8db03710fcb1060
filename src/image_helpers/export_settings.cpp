/*
 * Reads the export settings from JSON into typed records, and refuses what does not fit with an
 * error text. Enumerations are tables of text and value, and records are lists of fields, each
 * with a key and a reader. read_record walks such a list for an object or an array, and the
 * readers of the inner records serve as field readers of the outer one, so read_export_settings
 * descends through all of them. The first error ends the reading and is handed up unchanged.
 * Nothing here checks whether the values make sense together.
 */
#include "image_helpers/export_settings.hpp"

#include <functional>
#include <string_view>
#include <vector>

#include "utils/strict_json.hpp"

namespace image_helpers {

namespace strict = utils::strict;
using utils::Error;
using utils::Result;
using utils::Status;

namespace {

// An enumeration: its texts in declaration order, each with its value.
template <class E>
struct Variants {
  // The order shows in the error text, which lists the names as they stand here.
  std::vector<std::pair<std::string_view, E>> items;

  Error unknown(const std::string& text) const {
    std::string msg = "unknown variant `" + text + "`, expected ";
    // Two choices read "expected `lower` or `upper`"; other counts use the "one of" list.
    if (items.size() == 2) {
      msg += "`" + std::string(items[0].first) + "` or `" + std::string(items[1].first) + "`";
      return Error::text(msg);
    }
    msg += "one of ";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) msg += ", ";
      msg += "`" + std::string(items[i].first) + "`";
    }
    return Error::text(msg);
  }

  // The comparison is exact, so "JPEG" does not match "jpeg".
  Result<E> lookup(const std::string& text) const {
    for (const auto& [name, value] : items)
      if (name == text) return value;
    return unknown(text);
  }

  // A value may come as a plain text, "skip", or as an object with that text as its single key and
  // null as its value, {"skip": null}. The name is looked up before the value is tested, so an
  // unknown name is reported first.
  Result<E> read(const Json& v) const {
    if (v.is_string()) return lookup(v.get<std::string>());
    if (v.is_object()) {
      if (v.size() != 1) return Error::text("invalid value: map, expected map with a single key");
      auto it = v.begin();
      auto value = lookup(it.key());
      if (!value) return value;
      if (!it.value().is_null()) return strict::invalid_type(it.value(), "unit");
      return value;
    }
    return strict::invalid_type(v, "string or map");
  }
};

// One field of a record: its key, whether it must be there, and how its
// value is read into the record.
template <class T>
struct Field {
  const char* key;
  bool required;
  // The function hides the type of the member, which lets fields of different types stand in one
  // list.
  std::function<Status(const Json&, T&)> read;
};

// Joins a reader to the member it fills. The member is assigned only after a successful read, so a
// failed one leaves it as it was. The reader's value type must be assignable to the member.
template <class T, class R, class M>
Field<T> field(const char* key, R reader, M T::*member, bool required = true) {
  return Field<T>{key, required, [reader, member](const Json& v, T& out) -> Status {
                    auto r = reader(v);
                    if (!r) return std::move(r).error();
                    out.*member = std::move(r).value();
                    return utils::ok_status();
                  }};
}

template <class T>
Result<T> read_record(const Json& v, const std::string& name, const std::vector<Field<T>>& fields) {
  // Fields that are not read keep the defaults of T.
  T out{};
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // Values in the order the text holds them; a key given twice was
    // already reduced to its last value by the parser.
    for (auto it = v.begin(); it != v.end(); ++it) {
      // A key that matches no field falls through this loop and is ignored.
      for (size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != fields[i].key) continue;
        if (auto st = fields[i].read(it.value(), out); !st) return std::move(st).error();
        seen[i] = true;
        break;
      }
    }
    // Missing fields are looked for after all values were read, so a bad value is reported before
    // a missing key, and among missing keys the first in the list is named.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return Error::text(std::string("missing field `") + fields[i].key + "`");
    }
    return out;
  }
  if (v.is_array()) {
    // In an array the position decides, and optional fields need their place too: FileRenaming
    // takes five elements, with null as the fourth for no start number. The elements are read
    // before the length error can arise, so [1] for FileRenaming reports the wrong type of its
    // first element and not the length.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size())
        return Error::text("invalid length " + std::to_string(v.size()) + ", expected struct " + name + " with " +
                           std::to_string(fields.size()) + " elements");
      if (auto st = fields[i].read(v[i], out); !st) return std::move(st).error();
    }
    if (v.size() > fields.size())
      return Error::text("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return out;
  }
  return strict::invalid_type(v, "struct " + name);
}

Result<std::string> read_text(const Json& v) { return strict::read_string(v); }
Result<bool> read_boolean(const Json& v) { return strict::read_bool(v); }

// Whole numbers are accepted as well; a value a float cannot hold exactly is rounded.
Result<float> read_f32(const Json& v) {
  if (!v.is_number()) return strict::invalid_type(v, "f32");
  return static_cast<float>(v.get<double>());
}

Result<uint8_t> read_u8(const Json& v) {
  // 80.0 is refused, as the parser keeps it as a floating-point number.
  if (!v.is_number_integer()) return strict::invalid_type(v, "u8");
  // Compared in the type the parser stored: an unsigned value above the signed 64-bit range would
  // turn negative if it were read as signed.
  if (v.is_number_unsigned() ? v.get<uint64_t>() > 255 : (v.get<int64_t>() < 0 || v.get<int64_t>() > 255))
    return strict::invalid_value_integer(v, "u8");
  return static_cast<uint8_t>(v.get<int64_t>());
}

// An optional unsigned 32-bit number: null is none.
Result<std::optional<uint32_t>> read_optional_u32(const Json& v) {
  if (v.is_null()) return std::optional<uint32_t>{};
  auto r = strict::read_u32(v);
  if (!r) return std::move(r).error();
  return std::optional<uint32_t>(*r);
}

const Variants<ExistingFileAction> kExistingFileAction{{
    {"ask_what_to_do", ExistingFileAction::AskWhatToDo},
    {"choose_new_name", ExistingFileAction::ChooseNewName},
    {"overwrite_without_warning", ExistingFileAction::OverwriteWithoutWarning},
    {"skip", ExistingFileAction::Skip},
}};
const Variants<FileRenameToOption> kFileRenameToOption{{
    {"original_name", FileRenameToOption::OriginalName},
    {"filename_sequence", FileRenameToOption::FilenameSequence},
    {"date_filename", FileRenameToOption::DateFilename},
    {"custom_name", FileRenameToOption::CustomName},
    {"custom_name_sequence", FileRenameToOption::CustomNameSequence},
}};
const Variants<FileRenameExtensionCase> kFileRenameExtensionCase{{
    {"lower", FileRenameExtensionCase::Lower},
    {"upper", FileRenameExtensionCase::Upper},
}};
// These are the names used in the settings, not file extensions: "jpeg_xl" here is written as
// "jxl" by format_extension.
const Variants<ExportImageFormat> kExportImageFormat{{
    {"jpeg", ExportImageFormat::Jpeg},
    {"jpeg_xl", ExportImageFormat::JpegXl},
    {"avif", ExportImageFormat::Avif},
    {"psd", ExportImageFormat::Psd},
    {"tiff", ExportImageFormat::Tiff},
    {"png", ExportImageFormat::Png},
    {"dng", ExportImageFormat::Dng},
    {"webp", ExportImageFormat::WebP},
    {"heic", ExportImageFormat::Heic},
    {"heif", ExportImageFormat::Heif},
    {"original", ExportImageFormat::Original},
}};
const Variants<ColorSpace> kColorSpace{{
    {"srgb", ColorSpace::Srgb},
    {"display_p3", ColorSpace::DisplayP3},
    {"adobe_rgb", ColorSpace::AdobeRgb},
    {"prophoto_rgb", ColorSpace::ProphotoRgb},
    {"rec2020", ColorSpace::Rec2020},
}};
const Variants<ResizeToFitOption> kResizeToFitOption{{
    {"width_and_height", ResizeToFitOption::WidthAndHeight},
    {"dimensions", ResizeToFitOption::Dimensions},
    {"long_edge", ResizeToFitOption::LongEdge},
    {"short_edge", ResizeToFitOption::ShortEdge},
    {"megapixels", ResizeToFitOption::Megapixels},
    {"pixels", ResizeToFitOption::Pixels},
}};
// "pixels" is also a text of kResizeToFitOption; each table has its own enumeration, so the two do
// not mix.
const Variants<ResizeIn> kResizeIn{{
    {"pixels", ResizeIn::Pixels},
    {"inches", ResizeIn::Inches},
    {"cms", ResizeIn::Cms},
}};
const Variants<ResizeInOption> kResizeInOption{{
    {"pixels_per_inch", ResizeInOption::PixelsPerInch},
    {"pixels_per_cm", ResizeInOption::PixelsPerCm},
}};

}  // namespace

// Plain functions around the tables, in the shape that field() takes as a reader.
Result<ExistingFileAction> read_existing_file_action(const Json& v) { return kExistingFileAction.read(v); }
Result<FileRenameToOption> read_file_rename_to_option(const Json& v) { return kFileRenameToOption.read(v); }
Result<FileRenameExtensionCase> read_file_rename_extension_case(const Json& v) {
  return kFileRenameExtensionCase.read(v);
}
Result<ExportImageFormat> read_export_image_format(const Json& v) { return kExportImageFormat.read(v); }
Result<ColorSpace> read_color_space(const Json& v) { return kColorSpace.read(v); }
Result<ResizeToFitOption> read_resize_to_fit_option(const Json& v) { return kResizeToFitOption.read(v); }
Result<ResizeIn> read_resize_in(const Json& v) { return kResizeIn.read(v); }
Result<ResizeInOption> read_resize_in_option(const Json& v) { return kResizeInOption.read(v); }

Result<ExportLocation> read_export_location(const Json& v) {
  using T = ExportLocation;
  // Built at the first call and kept. The order is part of the accepted input, since the array
  // form goes by position: a new field in the middle would shift the meaning of those after it.
  static const std::vector<Field<T>> fields = {
      field("exportToOption", read_text, &T::export_to_option),
      field("folderPath", read_text, &T::folder_path),
      field("subfolder", read_text, &T::subfolder),
      field("existingFileAction", read_existing_file_action, &T::existing_file_action),
  };
  return read_record(v, "ExportLocation", fields);
}

Result<FileRenaming> read_file_renaming(const Json& v) {
  using T = FileRenaming;
  // startNumber is the one field here that may be absent; it then stays empty, and sequence_number
  // counts from 1.
  static const std::vector<Field<T>> fields = {
      field("enableRenaming", read_boolean, &T::enable_renaming),
      field("renameTo", read_file_rename_to_option, &T::rename_to),
      field("customName", read_text, &T::custom_name),
      field("startNumber", read_optional_u32, &T::start_number, false),
      field("fileExtensionsCase", read_file_rename_extension_case, &T::file_extensions_case),
  };
  return read_record(v, "FileRenaming", fields);
}

Result<FileSettings> read_file_settings(const Json& v) {
  using T = FileSettings;
  // quality is limited only by its type, so 0 to 255 pass, and bitDepth takes any text.
  static const std::vector<Field<T>> fields = {
      field("imageFormat", read_export_image_format, &T::image_format),
      field("quality", read_u8, &T::quality),
      field("limitSizeEnabled", read_boolean, &T::limit_size_enabled),
      field("colorSpace", read_color_space, &T::color_space),
      field("bitDepth", read_text, &T::bit_depth),
      field("hdrOutput", read_boolean, &T::hdr_output),
  };
  return read_record(v, "FileSettings", fields);
}

Result<ImageSizing> read_image_sizing(const Json& v) {
  using T = ImageSizing;
  // All ten fields are required even when resizeEnabled is false. The sizes have no range check
  // here, so zero and negative numbers get through to the code that uses them.
  static const std::vector<Field<T>> fields = {
      field("resizeEnabled", read_boolean, &T::resize_enabled),
      field("resizeToFit", read_resize_to_fit_option, &T::resize_to_fit),
      field("enlarge", read_boolean, &T::enlarge),
      field("resizeWidth", read_f32, &T::resize_width),
      field("resizeHeight", read_f32, &T::resize_height),
      field("resizeSize", read_f32, &T::resize_size),
      field("resizeSizeMegapixels", read_f32, &T::resize_size_megapixels),
      field("resizeIn", read_resize_in, &T::resize_in),
      field("resizeResolution", read_f32, &T::resize_resolution),
      field("resizeResolutionIn", read_resize_in_option, &T::resize_resolution_in),
  };
  return read_record(v, "ImageSizing", fields);
}

Result<ExportSettings> read_export_settings(const Json& v) {
  using T = ExportSettings;
  // All four parts are required. An error from an inner record does not say which part it came
  // from: a missing quality reads "missing field `quality`", with no mention of fileSettings.
  static const std::vector<Field<T>> fields = {
      field("exportLocation", read_export_location, &T::export_location),
      field("fileRenaming", read_file_renaming, &T::file_renaming),
      field("fileSettings", read_file_settings, &T::file_settings),
      field("imageSizing", read_image_sizing, &T::image_sizing),
  };
  return read_record(v, "ExportSettings", fields);
}

}  // namespace image_helpers
