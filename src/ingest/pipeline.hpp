// The results of an ingest's files, and the catalog side that enters them
// and hands their results on in batches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "ingest/settings.hpp"
#include "intake/insert.hpp"
#include "utils/json.hpp"

namespace ingest {

// One file's outcome: the catalog image (id, path), or a failure message
// with the path the file was taken from, so that the page can name the
// photo that was not ingested. A file that the catalog held already, and
// that was therefore left out, is answered with the image it is, marked
// as such, so that the page can tell it from a photo that was ingested.
struct FileResult {
  bool ok = false;
  int64_t image_id = 0;
  std::string image_path;
  std::string msg;
  bool duplicate = false;
  // Left out because the catalog holds it where it lies, outside the
  // destination (a card looked at before its ingest): it was not brought.
  bool in_place = false;

  static FileResult success(int64_t id, std::string path) { return {true, id, std::move(path), {}}; }
  static FileResult already_in_catalog(int64_t id, std::string path) { return {true, id, std::move(path), {}, true}; }
  static FileResult catalogued_in_place(int64_t id, std::string path) {
    return {true, id, std::move(path), {}, true, true};
  }
  static FileResult failure(std::string message, std::string source_path = {}) {
    return {false, 0, std::move(source_path), std::move(message)};
  }
};

// {"Ok": [id, path]} (with "duplicate": true for a file left out as
// already in the catalog, and "in_place": true besides for one catalogued
// where it lies, outside the destination) or {"Err": {"msg": ..., "image_path": source path}}.
Json to_json(const FileResult& r);
// The payload of "ingest-progress": [[results...], percent].
Json progress_payload(const std::vector<FileResult>& batch, double percent);

using Batch = std::vector<FileResult>;
using BatchChannel = platform::rt::Channel<Batch>;

inline constexpr size_t kBatchLength = 5;
// Files entered into the catalog in one commit at most; a commit's results
// are sent together.
inline constexpr size_t kCommitFiles = 1024;

// The catalog side of one ingest, shared by its workers: one insert
// pipeline (shared metadata readers, one writer, batched commits) for every
// file to enter, and the results known without it (duplicates, failed
// copies). Every result comes out once, on the queue, in batches of five;
// the last batch of each commit may be shorter. A commit's batches are
// handed to a thread of their own that puts them on the queue (waiting
// there while it is full), so the catalog writer goes on with the next
// commit meanwhile; it waits only when the page is a whole commit behind.
class IngestPipeline {
 public:
  // `n` results at most, at positions 0 to n - 1. Files to add are let go
  // unread once `token` is cancelled; copied or moved files are entered.
  IngestPipeline(size_t n, FileDisposition::Kind kind, BatchChannel sender, platform::rt::CancellationToken token);
  ~IngestPipeline();
  IngestPipeline(const IngestPipeline&) = delete;
  IngestPipeline& operator=(const IngestPipeline&) = delete;
  // A result known without the catalog.
  void known(size_t position, FileResult result);
  // A file to enter into the catalog.
  void insert(size_t position, fs_helpers::LibraryFile record);
  // Waits until every result is sent.
  void finish();
  // Files handed to `insert` that did not get their catalog rows.
  size_t not_entered() const { return not_entered_.load(); }

 private:
  void deliver(std::vector<intake::InsertDone> done);
  FileResult result_of(intake::InsertDone& done);
  void forward_loop();

  FileDisposition::Kind kind_;
  std::vector<std::optional<FileResult>> known_;
  // The source path of each file entered, for its failure, and for a moved
  // one where it lies now (it is no longer at its source).
  std::vector<std::string> sources_;
  std::vector<std::string> placed_;
  BatchChannel sender_;
  platform::rt::CancellationToken token_;
  // Batches committed but not yet on the queue, in order.
  std::mutex outbox_mu_;
  std::condition_variable outbox_cv_;
  std::deque<Batch> outbox_;
  bool outbox_closed_ = false;
  std::thread forwarder_;
  std::atomic<size_t> not_entered_{0};
  intake::InsertStream stream_;  // last: its writer calls deliver until it is finished
};

}  // namespace ingest
