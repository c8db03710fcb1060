// Adding image files to the catalog: their metadata is read on a few
// threads, each file once and outside any transaction, and one writer
// enters the files into the catalog in batch transactions.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "db/insert_batch.hpp"
#include "db/insert_rows.hpp"
#include "db/wal_checkpointer.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "utils/result.hpp"

namespace intake {

struct InsertOptions : db::BatchOptions {
  // Threads that read the files' metadata; 0 picks one per core, at most 4.
  unsigned reader_threads = 0;
  // The files were moved from their `source_image_path`: a catalog image
  // still at that old place follows its file (db::write_file) rather than
  // being left behind beside a new one.
  bool follow_source = false;
};

// Adds every file that the catalog does not hold yet (folder chain,
// library_file, image, exif and iptc rows) and gives (image id, image path)
// of every file found or added, in input order.
//
// Each file's metadata is read once, on reader threads, before and outside
// any write transaction. One writer adds the files in input order, each
// inside a savepoint of a batch transaction that is committed as
// InsertOptions says: a crash loses at most the uncommitted batch and never
// leaves part of a file's rows. A file whose folder or library_file row
// cannot be written is skipped (and missing from the result); a failing
// image row, begin or commit ends the call with the error, the files before
// it staying in the catalog.
utils::Result<std::vector<db::ImageIdPath>> insert_images(const std::vector<fs_helpers::LibraryFile>& files,
                                                          const InsertOptions& options = {});

// What became of one file handed to an InsertStream.
struct InsertDone {
  enum class Kind {
    Passed,   // handed through with `pass`: nothing was written
    Added,    // its rows were committed (or the catalog held it already)
    Skipped,  // its folder or library_file row could not be written
    Failed,   // it is not in the catalog: `error` says why
  };
  std::size_t tag = 0;
  Kind kind = Kind::Passed;
  db::ImageIdPath image;  // Added: (image id, image path)
  std::optional<utils::Error> error;
};

// One insert pipeline for files that arrive one at a time from several
// threads (an ingest's workers): the files' metadata is read on a few
// shared reader threads, each file once and outside any transaction, and
// one writer enters the files into the catalog in arrival order, in batch
// transactions committed as InsertOptions says, on the write pool's one
// connection. A crash loses at most the uncommitted batch and never leaves
// part of a file's rows.
//
// `on_done` gets the outcome of every file, each exactly once, in arrival
// order, called on the writer thread: after each commit the files of that
// batch (with the passed ones between them), or, while nothing is written,
// the passed ones when as many or as old as a batch. A batch whose commit
// fails has every file of it Failed; a file that fails alone fails alone.
class InsertStream {
 public:
  using OnDone = std::function<void(std::vector<InsertDone>)>;
  // Files queued but not yet written, at most: bounds the metadata held at
  // once and how far callers run ahead of the writer.
  static constexpr std::size_t kWindow = 512;
  // `dropping`, when given, is asked before a file marked droppable is
  // read and before it is written: while it says true such files are let
  // go without an outcome (a cancelled request).
  explicit InsertStream(OnDone on_done, const InsertOptions& options = {}, std::function<bool()> dropping = {});
  ~InsertStream();
  InsertStream(const InsertStream&) = delete;
  InsertStream& operator=(const InsertStream&) = delete;

  // Queues a file to be added; waits while many queued files are not
  // written yet.
  void insert(std::size_t tag, fs_helpers::LibraryFile file, bool droppable = false);
  // Queues an outcome known without writing (Kind::Passed).
  void pass(std::size_t tag);
  // Waits until every queued file is written, committed and reported;
  // nothing may be queued after it. The last checkpoint of the log (with
  // checkpoint_aside) runs when the stream is dropped.
  void finish();

 private:
  struct Entry;
  void read_loop();
  void write_loop();

  OnDone on_done_;
  InsertOptions options_;
  std::function<bool()> dropping_;
  std::mutex mu_;
  std::condition_variable unread_cv_;         // readers wait for files to read
  std::condition_variable ready_cv_;          // the writer waits for the front file
  std::condition_variable space_cv_;          // callers wait for room in the queue
  std::deque<std::shared_ptr<Entry>> queue_;  // arrival order; the writer takes the front
  std::deque<std::shared_ptr<Entry>> unread_;
  bool closing_ = false;
  std::vector<std::thread> readers_;
  std::unique_ptr<db::WalCheckpointer> checkpointer_;  // with checkpoint_aside; outlives the writer
  std::thread writer_;
};

}  // namespace intake
