// The catalog's soundness at start, and the backups that can replace it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace db {

// Adds `folder` to the folders where backups of this process's catalog
// were written (a file of the data folder, the newest last).
void remember_backup_folder(const std::string& folder);

// The newest backup file in the folders remembered in `data_dir`.
struct KnownBackup {
  std::string name;    // the file's name
  std::string folder;  // the folder it is in
};
std::optional<KnownBackup> newest_backup(const std::filesystem::path& data_dir);

// At a clean end, once the log is copied into the catalog: records the
// file as it is left, so that the next start need not read it whole.
void record_clean_end(const std::string& catalog);

// Before the catalog is written to: a catalog file whose quick check finds
// damage, and an empty catalog file in a data folder that has held a
// catalog (a write-ahead log beside it, or backups known), are refused with
// a text that says what is wrong and names the newest backup and its
// folder. The quick check reads the whole file; it is left out when the
// file is exactly as the last clean end recorded it. A sound catalog, a missing one and an empty one where there never
// was a catalog pass; so does a file that cannot be read for another cause
// (not a database, locked), which the opening then names.
Status check_catalog_at_start(const std::string& catalog, const std::filesystem::path& data_dir);

}  // namespace db
