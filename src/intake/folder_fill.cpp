#include "intake/folder_fill.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "db/library_files.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "intake/insert.hpp"

namespace intake {

std::optional<FolderFillError> add_folder_files_if_none(const std::string& folder_path, bool include_subfolders) {
  auto count = db::count_library_files(folder_path);
  if (!count.ok()) return FolderFillError{FolderFillStep::Count, std::move(count).error()};
  if (*count != 0) return std::nullopt;
  auto files = fs_helpers::get_dir_image_files(folder_path, include_subfolders);
  if (!files.ok()) return FolderFillError{FolderFillStep::Listing, std::move(files).error()};
  // A listing that answered after a failed insertion would show the folder
  // as empty or short, as if that were all it holds.
  // The files go in a few thousand at a time, each part moved out of the
  // listing: what is held for the files being added (their metadata, their
  // lookups and outcomes) stays the same however large the folder is, and
  // the listing shrinks as it goes.
  constexpr std::size_t kPart = 4096;
  // A page cache that holds the exif and iptc indexes while they grow, as
  // an ingest has: with the connection's usual 2 MiB each file rereads
  // their pages, and a folder of 10,000 files took 11 to 13 times as long
  // as one of 1,000 (8 times with it).
  InsertOptions options;
  options.cache_kib = 8192;
  for (std::size_t start = 0; start < files->size(); start += kPart) {
    const std::size_t end = std::min(files->size(), start + kPart);
    std::vector<fs_helpers::LibraryFile> part(std::make_move_iterator(files->begin() + std::ptrdiff_t(start)),
                                              std::make_move_iterator(files->begin() + std::ptrdiff_t(end)));
    auto inserted = insert_images(part, options);
    if (!inserted.ok()) return FolderFillError{FolderFillStep::Insert, std::move(inserted).error()};
  }
  return std::nullopt;
}

}  // namespace intake
