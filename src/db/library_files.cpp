/*
 * Looks up a folder's library files in the catalog and records which folders are still being
 * filled from the disk. Lookups use the read pool and match the folder path exactly; the filling
 * marks are written through the write pool in one transaction. A mark is meant to be set before a
 * folder's files are added and cleared once they are in, so that a count cut short can be told
 * from a complete one.
 */
#include "db/library_files.hpp"

#include <unordered_set>

#include "db/db.hpp"
#include "db/records.hpp"

namespace db {

Result<fs_helpers::LibraryFile> library_file_from_row(const Row& row) {
  fs_helpers::LibraryFile f;
  // Columns are found by name, so a query read through this function must select each of these
  // names, with folder.path aliased as parent_path. The first column that fails to read ends the
  // record with its error.
  std::pair<const char*, std::string*> fields[] = {{"original_file_name", &f.original_file_name},
                                                   {"base_name", &f.base_name},
                                                   {"extension", &f.extension},
                                                   {"file_created_time", &f.file_created_time},
                                                   {"file_modified_time", &f.file_modified_time},
                                                   {"image_path", &f.image_path},
                                                   {"source_image_path", &f.source_image_path},
                                                   {"parent_path", &f.parent_path}};
  for (auto& [name, out] : fields) {
    auto v = row.text(name);
    if (!v.ok()) return v.error();
    *out = std::move(*v);
  }
  return f;
}

Result<std::vector<fs_helpers::LibraryFile>> get_library_files(const std::string& folder_path) {
  Query q(
      "select library_file.original_file_name, library_file.base_name, library_file.extension, "
      "library_file.file_created_time, library_file.file_modified_time, library_file.image_path, "
      "library_file.source_image_path, folder.path as parent_path from library_file join folder on "
      "library_file.folder_id = folder.id where folder.path = ?");
  q.bind(folder_path);
  return fetch_records(get_read_pool(), q, &library_file_from_row);
}

Result<std::vector<bool>> in_catalog(const std::vector<fs_helpers::LibraryFile>& files,
                                     const std::string& folder_path) {
  auto catalog = get_library_files(folder_path);
  if (!catalog.ok()) return catalog.error();
  // Marks stand at the same positions as `files`: with only a.jpg in the catalog, {b.jpg, a.jpg}
  // gives {false, true}. A folder the catalog lacks gives false throughout.
  std::unordered_set<std::string> known;
  for (const auto& f : *catalog) known.insert(f.image_path);
  std::vector<bool> marks(files.size(), false);
  for (std::size_t i = 0; i < files.size(); ++i) marks[i] = known.count(files[i].image_path) > 0;
  return marks;
}

Result<int32_t> count_library_files(const std::string& folder_path) {
  Query q(
      "select count(*) as count from library_file join folder on library_file.folder_id=folder.id where "
      "folder.path=?");
  q.bind(folder_path);
  // An aggregate without grouping yields one row even when nothing matches, so an unknown folder
  // counts as 0.
  auto row = get_read_pool().fetch_one(q);
  if (!row.ok()) return row.error();
  return row->i32("count");
}

Result<FolderFillState> folder_fill_state(const std::string& folder_path) {
  // Count and mark come from one statement, hence from one state of the database; two statements
  // could straddle a commit that changes both.
  Query q(
      "select (select count(*) from library_file join folder on library_file.folder_id=folder.id where "
      "folder.path=?) as count, exists(select 1 from folder_fill_pending where path=?) as filling");
  // The path is bound twice, once for each placeholder.
  q.bind(folder_path).bind(folder_path);
  auto row = get_read_pool().fetch_one(q);
  if (!row.ok()) return row.error();
  auto count = row->i32("count");
  if (!count.ok()) return count.error();
  auto filling = row->boolean("filling");
  if (!filling.ok()) return filling.error();
  return FolderFillState{*count, *filling};
}

Status mark_folders_filling(const std::vector<std::string>& folder_paths, bool filling) {
  if (folder_paths.empty()) return utils::ok_status();
  Pool pool = get_write_pool(std::nullopt);
  auto tx = pool.begin();
  if (!tx.ok()) return tx.error();
  for (const auto& path : folder_paths) {
    // Repeating a call is harmless: a path already marked is ignored, and deleting an absent one
    // removes no row.
    Query q(filling ? "INSERT OR IGNORE INTO folder_fill_pending (path) VALUES (?)"
                    : "DELETE FROM folder_fill_pending WHERE path=?");
    q.bind(path);
    auto done = tx->execute(q);
    if (!done.ok()) return done.error();
  }
  // Reached only when every statement succeeded, so no partial set of marks is committed.
  return tx->commit();
}

}  // namespace db
