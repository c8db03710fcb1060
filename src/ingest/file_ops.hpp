// Bringing one photo to a new place without ever overwriting a file or
// losing the only copy of one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace ingest {

// Copies `from` to `to`. The target is created exclusively: a file that is
// already there is an error and stays untouched. The bytes go through
// copy_file_range, or a read/write loop where the kernel cannot copy
// between the two file systems. With `durable` the copy and its folder are
// flushed to disk before success; without, the copy is on its way to the
// disk and make_durable finishes the flush. The target gets its name only once the
// copy is whole, so a copy that fails or is killed halfway leaves no
// cut-off file under it.
// What a source file was when its copy began: a file that no longer
// matches (another file under the name, another size, modified or its
// inode changed since) was written to while or after it was copied, and
// is not the photo that the copy holds.
struct SourceStamp {
  bool taken = false;
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modified_ns = 0, changed_ns = 0;
  bool operator==(const SourceStamp&) const = default;
};
// The stamp of the file at `path` now (links followed); not taken when it
// cannot be read.
SourceStamp stamp_source(const std::string& path);

// With `stamp`, that of the source as read before its first byte was
// copied.
utils::Status copy_file_exclusive(const std::string& from, const std::string& to, bool durable,
                                  SourceStamp* stamp = nullptr);

// Flushes the files at `paths` to disk, then each of their folders once,
// so that the files and their names survive a power loss. One status per
// path, in order; a folder that cannot be flushed fails each of its files.
std::vector<utils::Status> make_durable(const std::vector<std::string>& paths);

// What a move did beyond placing the file at its target.
struct MoveOutcome {
  bool copied = false;  // copied, then the source removed (another file system, a link)
  // Set when the copy is in place but the source could not be removed
  // (a write-protected card); the move still counts as done.
  std::string source_kept;
  // Set when the move left its source for later (see below): the copy is
  // in place but not yet flushed, and the source is still there.
  bool source_left = false;
  // The source as it was when its copy began (with `copied`).
  SourceStamp source_stamp;
};

// Moves `from` to `to` without replacing anything at `to`: a rename on one
// file system; across file systems a durable copy, and only then the
// removal of the source. A symbolic link is moved as the file it points
// to: a durable copy of that file, then the link's removal (the file it
// pointed to stays). On failure the source is where it was.
// With `remove_source_later` a move that copies stops after the copy: the
// copy is on its way to the disk, the source untouched (`source_left`);
// the caller flushes the copy (make_durable, which serves many files at
// once) and only then calls remove_moved_source.
utils::Result<MoveOutcome> move_file_no_replace(const std::string& from, const std::string& to,
                                                bool remove_source_later = false);

// What remove_moved_source did.
struct SourceRemoval {
  bool removed = false;
  // The source is no longer the file that was copied (written to since):
  // it stays, and the copy holds another version of it.
  bool changed = false;
  std::string why;  // when not removed
};

// Removes the source `from` of a move whose copy `to` is durable, once it
// is still the file `copied` says it was when its copy began (the same
// file, size, and modification and change times). One that is not stays
// (`changed`); so does one that cannot be removed (a write-protected
// card). `why` says why.
SourceRemoval remove_moved_source(const std::string& from, const std::string& to, const SourceStamp& copied);

// What the file at a card path is to the catalog's earlier copy taken from
// that same path. Cards reuse their paths (a formatted card, a counter
// reset, a second camera), so a path alone does not tell the photo.
enum class EarlierCopy {
  Same,       // the catalog's own file, or the same size and end bytes
  Unknown,    // either file cannot be examined: nothing can be told
  Different,  // positively another photo: another size or other bytes
};

// Compares `source` with `earlier` cheaply: the same file (device and
// inode), then the sizes, then at most the first and the last
// kEarlierCopyWindow bytes of each, never the whole of a large file.
inline constexpr size_t kEarlierCopyWindow = size_t{64} << 10;
EarlierCopy compare_with_earlier_copy(const std::string& source, const std::string& earlier);

// Whether `to` is a regular file of its own (not a link) that holds
// exactly the bytes of `from` (followed if a link): the whole of both is
// compared, or they are one file (a hard link). This is what an ingest that
// was cut short after placing a photo, before its catalog row was written,
// leaves at the target.
bool holds_same_photo(const std::string& from, const std::string& to);

// Whether `a` and `b` name one directory entry (the same folder, followed
// through links, and the same name): then there is nothing to remove after
// a move from one to the other.
bool same_entry(const std::string& a, const std::string& b);

// Creates `folder` and every missing folder above it (mode 0777 less the
// process's mask); folders that exist already are no error.
utils::Status create_folders(const std::string& folder);

}  // namespace ingest
