// The ingest engine: gathers the selected image files, splits them over
// worker tasks that copy, move or add each file and enter it into the
// catalog, reports every file's result to the page in batches, and stops
// early on request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "intake/insert.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "ingest/settings.hpp"
#include "base/runtime.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace ingest {

// One file's outcome: the catalog image (id, path) or a failure message.
struct FileResult {
  bool ok = false;
  int64_t image_id = 0;
  std::string image_path;
  std::string msg;

  static FileResult success(int64_t id, std::string path) { return {true, id, std::move(path), {}}; }
  static FileResult failure(std::string message) { return {false, 0, {}, std::move(message)}; }
};

// {"Ok": [id, path]} or {"Err": {"msg": ..., "image_path": ""}}.
Json to_json(const FileResult& r);
// The payload of "ingest-progress": [[results...], percent].
Json progress_payload(const std::vector<FileResult>& batch, double percent);

// How the engine talks to the page, handed down by the command layer.
struct IngestEvents {
  // Sends "ingest-progress" with the payload.
  std::function<void(const Json& payload)> progress;
  // Calls `on_cancel` on every "cancel-ingest" from now on; the returned
  // function stops listening.
  std::function<std::function<void()>(std::function<void()> on_cancel)> listen_cancel;
};

using Batch = std::vector<FileResult>;
using BatchChannel = platform::rt::Channel<Batch>;

inline constexpr size_t kBatchLength = 5;
// Copied or moved files flushed to disk together, and the longest a
// started group waits for more files.
inline constexpr size_t kPlaceGroup = 64;
inline constexpr std::chrono::milliseconds kPlaceGroupTime{250};
inline constexpr size_t kQueueCapacity = 2;
// Files entered into the catalog in one commit at most; a commit's results
// are sent together.
inline constexpr size_t kCommitFiles = 1024;
inline constexpr double kFirstPercent = 3.0;
inline constexpr double kLastPercent = 100.0;

// The number of physical processor cores (logical ones where the topology
// cannot be read), at least 1.
unsigned physical_core_count();

// Workers and chunk length for `n` files on `cores` physical cores: at
// most one worker per 30 files and one less than the cores.
struct WorkPlan {
  size_t workers = 1;
  size_t chunk = 1;
};
WorkPlan plan_work(size_t n, unsigned cores);

// The percent sent with a batch once `received` results of `n` have
// arrived: rising with the results, above the first event's 3 and below
// 100, which only the final event carries.
double batch_percent(uint64_t received, size_t n);

// Runs one request to its end. Per-file failures travel as results; the
// call itself fails only when a listing fails. Every file's result is sent
// exactly once, between the first event [[], 3.0] and the final [[], 100.0].
utils::Status ingest_images(const IngestEvents& events, const IngestSettings& settings);

// One file: the duplicate check, then copy/move/add and the catalog insert.
FileResult ingest_image(const IngestSettings& settings, const fs_helpers::LibraryFile& file);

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

 private:
  void deliver(std::vector<intake::InsertDone> done);
  FileResult result_of(intake::InsertDone& done);
  void forward_loop();

  FileDisposition::Kind kind_;
  std::vector<std::optional<FileResult>> known_;
  BatchChannel sender_;
  platform::rt::CancellationToken token_;
  // Batches committed but not yet on the queue, in order.
  std::mutex outbox_mu_;
  std::condition_variable outbox_cv_;
  std::deque<Batch> outbox_;
  bool outbox_closed_ = false;
  std::thread forwarder_;
  intake::InsertStream stream_;  // last: its writer calls deliver until it is finished
};

// One worker: its files (the positions from `first` on) in order until
// done or cancelled, each through the duplicate check and its copy or move
// into the pipeline.
void ingest_images_internal(std::vector<fs_helpers::LibraryFile> files, size_t first,
                            std::shared_ptr<const IngestSettings> settings, IngestPipeline& pipeline,
                            platform::rt::CancellationToken token);

}  // namespace ingest
