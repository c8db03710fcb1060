/*
 * Adds a folder's images to the catalog by listing them and handing them to ingest_images as an
 * in-place add, then fills in missing pixel sizes; it also tells which folders an ingest leaves to
 * index.
 */
#include "ingest/sync.hpp"

#include "db/ingest_queries.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "intake/file_metadata.hpp"

namespace ingest {

std::vector<std::string> folders_to_index(const IngestSettings& settings) {
  const auto& disposition = settings.file_disposition;
  if (disposition.kind == FileDisposition::Kind::Add) return settings.selected_folder_paths;
  // The destination's root path alone; its subfolder is not appended.
  return {disposition.destination.path};
}

utils::Status sync_folder_with_file_system(const IngestEvents& events, const std::string& folder_path) {
  auto files = fs_helpers::get_dir_image_files(folder_path, true);
  if (!files.ok()) return std::move(files).error();
  IngestSettings settings;
  settings.file_disposition.kind = FileDisposition::Kind::Add;
  settings.selected_folder_paths = {folder_path};
  settings.include_subfolders = true;
  settings.ingest_suspected_duplicates = false;
  for (const auto& f : *files) settings.selected_images.push_back(f.image_path);
  auto ingested = ingest_images(events, settings);
  // A failed ingest returns here, before any pixel size is filled in.
  if (!ingested.ok()) return ingested;
  // Images the catalog held from before pixel sizes were recorded get theirs.
  auto filled = db::fill_missing_pixel_sizes(folder_path, intake::heif_pixel_size);
  if (!filled.ok()) return std::move(filled).error();
  return utils::ok_status();
}

}  // namespace ingest
