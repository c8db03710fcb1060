// The export request as the page sends it: where the files go, how they
// are named, which format they are written in and how they are scaled, with
// strict readers for every record and enumeration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json.hpp"
#include "utils/result.hpp"

namespace image_helpers {

enum class ExistingFileAction { AskWhatToDo, ChooseNewName, OverwriteWithoutWarning, Skip };
enum class FileRenameToOption { OriginalName, FilenameSequence, DateFilename, CustomName, CustomNameSequence };
enum class FileRenameExtensionCase { Lower, Upper };
enum class ExportImageFormat { Jpeg, JpegXl, Avif, Psd, Tiff, Png, Dng, WebP, Heic, Heif, Original };
enum class ColorSpace { Srgb, DisplayP3, AdobeRgb, ProphotoRgb, Rec2020 };
enum class ResizeToFitOption { WidthAndHeight, Dimensions, LongEdge, ShortEdge, Megapixels, Pixels };
enum class ResizeIn { Pixels, Inches, Cms };
enum class ResizeInOption { PixelsPerInch, PixelsPerCm };

// The page's text for the choice of exporting next to each original.
inline constexpr const char* kSameFolderAsOriginal = "same_folder_as_original_photo";

struct ExportLocation {
  std::string export_to_option;
  std::string folder_path;
  std::string subfolder;
  ExistingFileAction existing_file_action = ExistingFileAction::AskWhatToDo;
};

struct FileRenaming {
  bool enable_renaming = false;
  FileRenameToOption rename_to = FileRenameToOption::OriginalName;
  std::string custom_name;
  std::optional<uint32_t> start_number;
  FileRenameExtensionCase file_extensions_case = FileRenameExtensionCase::Lower;
};

struct FileSettings {
  ExportImageFormat image_format = ExportImageFormat::Jpeg;
  uint8_t quality = 60;
  bool limit_size_enabled = false;
  ColorSpace color_space = ColorSpace::Srgb;
  std::string bit_depth;
  bool hdr_output = false;
};

struct ImageSizing {
  bool resize_enabled = false;
  ResizeToFitOption resize_to_fit = ResizeToFitOption::WidthAndHeight;
  bool enlarge = false;
  float resize_width = 0;
  float resize_height = 0;
  float resize_size = 0;
  float resize_size_megapixels = 0;
  ResizeIn resize_in = ResizeIn::Pixels;
  float resize_resolution = 0;
  ResizeInOption resize_resolution_in = ResizeInOption::PixelsPerInch;
};

struct ExportSettings {
  ExportLocation export_location;
  FileRenaming file_renaming;
  FileSettings file_settings;
  ImageSizing image_sizing;
};

// Readers: a record from an object (exact keys, unknown keys skipped, the
// first missing required key reported after the values) or from an array of
// exactly its values; an enumeration from one of its exact texts or from an
// object whose only key is such a text with the value null.
utils::Result<ExportSettings> read_export_settings(const Json& v);
utils::Result<ExportLocation> read_export_location(const Json& v);
utils::Result<FileRenaming> read_file_renaming(const Json& v);
utils::Result<FileSettings> read_file_settings(const Json& v);
utils::Result<ImageSizing> read_image_sizing(const Json& v);

utils::Result<ExistingFileAction> read_existing_file_action(const Json& v);
utils::Result<FileRenameToOption> read_file_rename_to_option(const Json& v);
utils::Result<FileRenameExtensionCase> read_file_rename_extension_case(const Json& v);
utils::Result<ExportImageFormat> read_export_image_format(const Json& v);
utils::Result<ColorSpace> read_color_space(const Json& v);
utils::Result<ResizeToFitOption> read_resize_to_fit_option(const Json& v);
utils::Result<ResizeIn> read_resize_in(const Json& v);
utils::Result<ResizeInOption> read_resize_in_option(const Json& v);

}  // namespace image_helpers
