// The catalog's soundness at start, and the backups that can replace it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace db {

// Adds `folder` to the folders where backups of this process's catalog
// were written (a file of the data folder, the newest last). Data folders
// of earlier versions know their backups only by these folders.
void remember_backup_folder(const std::string& folder);

// Records, in the data folder of this process's catalog, a backup written
// of it: its file name, its folder, the photos it holds and the time. The
// start chooses the backup it names from these records.
void record_backup(const std::string& folder, const std::string& name, int64_t images);

// The newest backup of the catalog of `data_dir` that holds photos: the
// last one recorded whose file is still there and holds images (earlier
// data folders without records: the newest file in the folders
// remembered, its photos unknown).
struct KnownBackup {
  std::string name;     // the file's name
  std::string folder;   // the folder it is in
  int64_t images = -1;  // the photos it holds; -1 when unknown
  std::string written;  // the local time it was written; empty when unknown
};
std::optional<KnownBackup> newest_backup(const std::filesystem::path& data_dir);

// At a clean end, once the log is copied into the catalog: records the
// file as it is left, so that the next start need not read it whole.
void record_clean_end(const std::string& catalog);

// Before the catalog is opened with its log: records which file the
// write-ahead log beside it is written for, so that a start finding the
// log beside another file (a backup copied in) does not apply it there.
void record_catalog_identity(const std::string& catalog);

// What the start says of a catalog that another program holds locked.
std::string held_locked_text(const std::string& catalog);

// Before the catalog is written to. A write-ahead log beside the catalog
// that was written for another file is set aside under a name of its own
// (kept) and not applied. A catalog file whose check finds damage, whose
// first page is not a database, or that another program holds locked is
// refused with a text that says what is wrong and what to do, naming the
// newest backup that holds photos. A missing or empty catalog file in a
// data folder that has held a catalog (its records say so) is refused the
// same way, unless `choice.new_catalog`. The check reads the whole file
// and the indexes; it is left out when the file is exactly as the last
// clean end recorded it. A sound catalog, and a missing or empty one where
// there never was a catalog, pass.
Status check_catalog_at_start(const std::string& catalog, const std::filesystem::path& data_dir,
                              const StartChoice& choice = {});

// How far a check of the catalog file goes: SQLite's page check alone
// (quick_check); the page check and every index's number of entries against
// its table's rows (what the start runs after an unclean end); SQLite's
// whole integrity check, every row looked up in every index.
enum class CheckDepth { Pages, IndexCounts, Whole };

// What a check of a catalog file opened read-only found: nothing when
// sound; else the findings ("locked" when another program holds it).
std::optional<std::vector<std::string>> catalog_damage(const std::string& catalog, CheckDepth depth);

}  // namespace db
