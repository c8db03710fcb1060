// The catalog shared by the tests of one process: an application handle
// on a temporary data folder, set once, and a migrated catalog in it.
#pragma once

#include <filesystem>
#include <string>

#include "db/db.hpp"

namespace db_test {

// The data folder of this process's catalog.
const std::filesystem::path& data_dir();
// Empties every catalog table (keeps the schema).
void clear_catalog();
// Adds folder, library_file and image rows; gives the image id.
int64_t add_image(const std::string& path, const std::string& folder = "/photos");

}  // namespace db_test
