// The thumbnail service: one bounded queue of requests served by worker
// threads, answered from the catalog's `thumbnail` table when it holds a
// thumbnail at least as new as the file, made and stored otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/sql.hpp"
#include "base/runtime.hpp"
#include "utils/result.hpp"

namespace thumbnail_generator {

using utils::Error;
using utils::Result;

// The failures of the service itself.
struct ServiceError {
  enum class Kind { Cancelled, SendError, ReceiveError };
  Kind kind = Kind::Cancelled;
  std::string text;

  static ServiceError cancelled() { return {Kind::Cancelled, {}}; }
  static ServiceError send_error(std::string t) { return {Kind::SendError, std::move(t)}; }
  static ServiceError receive_error(std::string t) { return {Kind::ReceiveError, std::move(t)}; }

  // "Request was cancelled", "Send error: ...", "Receive error: ..." and the
  // debug forms Cancelled, SendError("..."), ReceiveError("...").
  Error to_error() const;
};

using ThumbnailResult = Result<std::string>;

// One queued request: the path as the page sent it (also the cache key)
// and the channel its answer goes back on.
struct ThumbnailRequest {
  std::string image_path;
  platform::rt::OneshotSender<ThumbnailResult> reply_sender;
};

// Where the cache lives: the catalog's read pool and the write pool of up
// to 100 connections, asked for at every request.
struct CachePools {
  std::function<db::Pool()> read;
  std::function<db::Pool()> write;
};

// Receives the answer of one request, on whichever thread has it.
using ThumbnailDone = std::function<void(ThumbnailResult)>;

constexpr uint32_t kThumbnailSize = 500;
constexpr size_t kQueueAfterCancel = 32;

// What a worker does for one request: the cached thumbnail of the path
// unless the file changed after it was made; otherwise a new one, fitted
// into max_size by max_size and stored in place of the path's older rows
// (answered all the same when its row cannot be stored, which a later
// request then stores); when none can be made, the whole image, stored
// nowhere. Rows made at the same time are stored in one transaction, each
// failing alone when its own statements fail.
// `resource_dir` is the folder of the DNG helper program.
Result<std::string> make_thumbnail(const std::string& image_path, uint32_t max_size, const CachePools& pools,
                                   const std::filesystem::path& resource_dir = {});
// The same, handing the answer to `done` instead of waiting for it: a
// thumbnail that was made is answered by the cache writer once its row is
// stored, so the caller is free to go on while it is written.
void make_thumbnail_then(const std::string& image_path, uint32_t max_size, const CachePools& pools,
                         const std::filesystem::path& resource_dir, ThumbnailDone done);

// Thumbnails made and waiting to be stored or being stored, by all
// callers of make_thumbnail (their writes are committed in groups).
size_t cache_writes_in_progress();

// The newest cached thumbnail of the path, unless the file changed after
// it was made (a file that is gone keeps its row); none on a miss or a
// failed lookup.
std::optional<std::string> cached_thumbnail(const std::string& image_path, const db::Pool& read);

// Removes every row that a newer row of the same path replaces (older
// versions kept them all); the number removed.
Result<uint64_t> remove_replaced_thumbnails(const db::Pool& write);

struct ServiceOptions {
  // Worker threads; 0: the logical processors less one, at least 1.
  size_t workers = 0;
  CachePools pools;
  // The folder of the DNG helper program, for files sent whole.
  std::filesystem::path resource_dir;
  // The work for one request; make_thumbnail with `pools` and 500 when
  // empty.
  std::function<ThumbnailResult(const std::string& image_path)> work;
};

// The number of workers for `logical_processors`: one less, at least 1.
size_t worker_count_for(unsigned logical_processors);

class ThumbnailService {
 public:
  // Starts the workers; the queue holds as many requests as there are
  // workers.
  static std::shared_ptr<ThumbnailService> create(ServiceOptions options);
  // Stops the workers (requests still queued are dropped, their callers
  // get ReceiveError) and waits for them.
  ~ThumbnailService();
  ThumbnailService(const ThumbnailService&) = delete;
  ThumbnailService& operator=(const ThumbnailService&) = delete;

  // Answers from the cache when it holds a current thumbnail of the path
  // (with the default work); otherwise queues one request, waiting while
  // the queue is full, and waits for its answer.
  ThumbnailResult generate(const std::string& image_path);
  // The current cached thumbnail of the path, looked up on the calling
  // thread without the queue; none on a miss, and always none with work of
  // the caller's own. It reads the file's status and the catalog: not for
  // a thread that must never wait (a window's or a server's event thread).
  std::optional<std::string> cached(const std::string& image_path);

  // Answers every queued request with Cancelled and starts a fresh queue of
  // 32; requests that workers have taken are finished, without being waited
  // for. Takes at least 600 ms; calls that overlap run one after another.
  void cancel_all();

  size_t worker_count() const { return workers_.size(); }
  // Room of the current queue, and the requests waiting in it.
  size_t queue_capacity();
  size_t queued();

 private:
  using Queue = platform::rt::Channel<ThumbnailRequest>;
  template <class T>
  using Cell = std::shared_ptr<platform::rt::RwLock<T>>;

  ThumbnailService() = default;
  using Work = std::function<void(const std::string& image_path, ThumbnailDone done)>;
  static void worker_loop(Cell<Queue> receiver, Cell<platform::rt::CancellationToken> cancel_token,
                          std::shared_ptr<std::atomic<bool>> stopping, Work work);

  Cell<Queue> sender_;
  Cell<Queue> receiver_;
  Cell<platform::rt::CancellationToken> cancel_token_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::atomic<size_t> queue_capacity_{0};
  std::mutex cancel_mu_;
  // The cache's read pool for answering hits before the queue; empty with
  // work of the caller's own.
  std::function<db::Pool()> cache_;
  std::vector<std::thread> workers_;
};

}  // namespace thumbnail_generator
