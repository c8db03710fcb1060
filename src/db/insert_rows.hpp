// The catalog rows of an added file: its folder chain, its library_file
// and image rows, and its exif and iptc rows, built from metadata read
// before any transaction and written inside the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/exif.hpp"
#include "db/sql.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "utils/result.hpp"

namespace db {

using ImageIdPath = std::pair<int64_t, std::string>;

// One file's exif and iptc rows and its image row's values, built from its
// metadata before the writer takes the file (on the reader threads), so
// that the writer only binds them. Moved, never copied: the values point
// into the pairs.
struct FileRows {
  FileRows() = default;
  FileRows(FileRows&&) = default;
  FileRows& operator=(FileRows&&) = default;
  FileRows(const FileRows&) = delete;
  FileRows& operator=(const FileRows&) = delete;

  std::string capture_time;
  uint32_t rating = 0;
  PixelSize pixel_size;  // 0 x 0: unknown
  MetadataPairs exif;    // with the date columns
  MetadataPairs iptc;
  // A file whose tags were read but that has no iptc block has no iptc
  // row; one whose tags could not be read has an empty one.
  bool with_iptc = false;
  // The values at the fixed inserts' positions; none when a column is
  // unknown or repeated (such rows are written alone, and the insert then
  // says which).
  std::optional<std::vector<const std::string*>> exif_values;
  std::optional<std::vector<const std::string*>> iptc_values;
};

// The rows of one file from its metadata (no SQL runs: this is what the
// metadata readers do for the writer).
FileRows file_rows(const fs_helpers::LibraryFile& file, FileMetadata meta);

// The exif and iptc rows of a batch's files, held until the batch is
// committed and then written many to a statement: a statement that adds
// many rows keeps its cursors on the tables' 60-odd indexes open from one
// row to the next, where one statement per row opens and seeks each index
// anew. Only rows of the fixed columns are held; a file's iptc row goes in
// only when its exif row did, as when each file wrote its own.
struct HeldRow {
  int64_t image_id = 0;
  MetadataPairs pairs;
  std::vector<const std::string*> values;  // into `pairs`, at the fixed insert's positions; null: absent
};
struct HeldRows {
  std::vector<HeldRow> exif;
  std::vector<HeldRow> iptc;
  std::vector<std::string> paths;                    // by file, for the log
  std::unordered_map<int64_t, std::size_t> file_of;  // image id -> index in `paths`
  bool empty() const { return exif.empty() && iptc.empty(); }
  void clear() {
    exif.clear();
    iptc.clear();
    paths.clear();
    file_of.clear();
  }
};

HeldRow held_row(int64_t image_id, MetadataPairs pairs, std::vector<const std::string*> values);
// Writes the held exif rows, then the iptc rows, many to a statement, and
// empties `held`. A statement that fails is taken back by SQLite and its
// rows are written one by one, so that only the failing rows are missing
// (logged, the file itself stays added). An error means the transaction is
// gone.
Status write_held(Transaction& tx, HeldRows& held);

// The image id of a file the catalog holds, none for a file it does not
// hold; a library_file row without an image row is the row-not-found error.
Result<std::optional<int64_t>> catalog_image_id(Connection& conn, const std::string& image_path);

// Takes back the rows of one file that could not be added whole: its
// library_file row (none when `library_file_id` is none; nothing else hangs
// on it yet) and the folder rows added for it, deepest first. The
// transaction stays open, with the other files' rows.
Status undo_file(Transaction& tx, std::optional<int64_t> library_file_id, const std::vector<int64_t>& folders);

// The folder step and the library_file row, with the folder ids found or
// added before in the same transaction (by path); the folder rows added for
// this file go to `added`.
Result<int64_t> insert_library_file(Transaction& tx, const fs_helpers::LibraryFile& file,
                                    std::unordered_map<std::string, int64_t>& folders, std::vector<int64_t>* added);

// A file moved from `source_image_path` to `image_path` whose catalog row
// still names its old place (it was catalogued there, on the card, before
// the move): that row follows it, with its image and everything set on
// it, into the folder of its new place (folder ids as for
// insert_library_file). The image id, or none when no catalog image is at
// the old place.
Result<std::optional<int64_t>> move_library_file(Transaction& tx, const fs_helpers::LibraryFile& file,
                                                 std::unordered_map<std::string, int64_t>& folders,
                                                 std::vector<int64_t>* added);

// The steps of one file, each inside the open transaction.
Result<int64_t> insert_library_file(Transaction& tx, const fs_helpers::LibraryFile& file);
// The id of the folder row of `folder_path`, adding the rows of it and of
// every folder above it that has none (looked up in the transaction).
Result<std::optional<int64_t>> insert_folder(Transaction& tx, const std::string& folder_path);
// The exif and iptc rows from metadata read before; `capture_time` is the
// image row's capture time, whose date the date columns take.
Status insert_exif_and_iptc_to_db(Transaction& tx, int64_t image_id, const fs_helpers::LibraryFile& file,
                                  const FileMetadata& meta, const std::string& capture_time);
Status insert_exif_and_iptc_to_db(Transaction& tx, int64_t image_id, const fs_helpers::LibraryFile& file);
Status insert_exif_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx);
Status insert_iptc_data(const MetadataPairs& pairs, int64_t image_id, Transaction& tx);

}  // namespace db
