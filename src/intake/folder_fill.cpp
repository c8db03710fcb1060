#include "intake/folder_fill.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "db/library_files.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "fs_helpers/settle.hpp"
#include "intake/insert.hpp"

namespace intake {

namespace {

// One filling at a time: a second listing of a folder being filled waits
// for it and then finds it complete, and no filling records a folder
// complete while another one still adds its files.
std::mutex filling_mu;

}  // namespace

std::optional<FolderFillError> add_folder_files_if_none(const std::string& folder_path, bool include_subfolders) {
  auto state = db::folder_fill_state(folder_path);
  if (!state.ok()) return FolderFillError{FolderFillStep::Count, std::move(state).error()};
  if (state->count != 0 && !state->filling) return std::nullopt;
  std::lock_guard one_at_a_time(filling_mu);
  state = db::folder_fill_state(folder_path);
  if (!state.ok()) return FolderFillError{FolderFillStep::Count, std::move(state).error()};
  if (state->count != 0 && !state->filling) return std::nullopt;
  // A filling cut short is finished only from the folder itself: one that
  // is not there now (a drive not connected) keeps its record, and nothing
  // of it is taken for complete.
  if (state->filling) {
    const fs_helpers::Look look = fs_helpers::look_at_folder(folder_path);
    if (look.presence != fs_helpers::Presence::Present) {
      fs_helpers::Waiting waiting("The record of the filling of the folder " + utils::debug_quoted(folder_path) +
                                  " from the disk, cut short with " + std::to_string(state->count) + " files,");
      waiting.add(folder_path, look.why);
      waiting.log_waiting("Korvel");
      return std::nullopt;
    }
    logging::info("Korvel", "Finishing the filling of the folder " + utils::debug_quoted(folder_path) +
                                " from the disk, cut short before with " + std::to_string(state->count) + " files");
  }
  auto files = fs_helpers::get_dir_image_files(folder_path, include_subfolders);
  if (!files.ok()) return FolderFillError{FolderFillStep::Listing, std::move(files).error()};
  // The files go in by batches: the filling is recorded before the first
  // and taken back after the last, so that a folder left short by a fault
  // (a full disk, a crash) is finished at its next listing, not taken for
  // all it holds. It is recorded for every folder that gets files, so that
  // a subfolder listed alone afterwards is finished too.
  if (files->empty() && !state->filling) return std::nullopt;
  std::vector<std::string> filled{folder_path};
  {
    std::set<std::string> seen{folder_path};
    for (const auto& f : *files)
      if (seen.insert(f.parent_path).second) filled.push_back(f.parent_path);
  }
  if (auto begun = db::mark_folders_filling(filled, true); !begun.ok())
    return FolderFillError{FolderFillStep::Insert, std::move(begun).error()};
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
  // Every file is in: a record that cannot be taken back only makes the
  // next listing walk the folder again and add nothing.
  if (auto done = db::mark_folders_filling(filled, false); !done.ok())
    logging::warn("Korvel", "the folder " + utils::debug_quoted(folder_path) +
                                " is filled, but this cannot be recorded: " + done.error().display);
  return std::nullopt;
}

}  // namespace intake
