#include "db/library_files.hpp"

#include "db/db.hpp"

namespace db {

Result<fs_helpers::LibraryFile> library_file_from_row(const Row& row) {
  fs_helpers::LibraryFile f;
  std::pair<const char*, std::string*> fields[] = {
      {"original_file_name", &f.original_file_name}, {"base_name", &f.base_name},
      {"extension", &f.extension},                   {"file_created_time", &f.file_created_time},
      {"file_modified_time", &f.file_modified_time}, {"image_path", &f.image_path},
      {"source_image_path", &f.source_image_path},   {"parent_path", &f.parent_path}};
  for (auto& [name, out] : fields) {
    auto v = row.text(name);
    if (!v.ok()) return v.error();
    *out = std::move(*v);
  }
  return f;
}

Result<std::vector<fs_helpers::LibraryFile>> get_library_files(const std::string& folder_path) {
  Pool pool = get_read_pool();
  Query q(
      "select library_file.original_file_name, library_file.base_name, library_file.extension, "
      "library_file.file_created_time, library_file.file_modified_time, library_file.image_path, "
      "library_file.source_image_path, folder.path as parent_path from library_file join folder on "
      "library_file.folder_id = folder.id where folder.path = ?");
  q.bind(folder_path);
  auto rows = pool.fetch_all(q);
  if (!rows.ok()) return rows.error();
  std::vector<fs_helpers::LibraryFile> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto f = library_file_from_row(row);
    if (!f.ok()) return f.error();
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace db
