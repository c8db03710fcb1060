// Folder synchronisation with the file system, and the folders an ingest
// leaves for indexing.
#pragma once

#include <string>
#include <vector>

#include "ingest/engine.hpp"
#include "ingest/settings.hpp"
#include "utils/result.hpp"

namespace ingest {

// The folders whose images an ingest with `settings` brought into the
// catalog: the selected folders for an in-place add, the destination
// otherwise.
std::vector<std::string> folders_to_index(const IngestSettings& settings);

// Adds to the catalog the image files under `folder_path` (subfolders
// included) that it does not hold yet, in place and without suspected
// duplicates, through one ingest run with its events, then records the
// pixel size of the folder's images that have none yet. Fails when the
// folder cannot be listed, the ingest fails or the sizes cannot be written.
utils::Status sync_folder_with_file_system(const IngestEvents& events, const std::string& folder_path);

}  // namespace ingest
