#include "thumbnail_generator/thumbnail_service.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "image_helpers/decode.hpp"
#include "image_helpers/image_helpers.hpp"
#include "base/held_steps.hpp"
#include "base/log.hpp"

namespace thumbnail_generator {
namespace {

constexpr const char* kLog = "Korvel::thumbnail_generator";
namespace rt = platform::rt;

// A `created_at` text ("2026-12-15 10:00:00", UTC, or with nine digits of
// a second after it, "2026-12-15 10:00:00.123456789") as seconds since the
// epoch and the nanoseconds after them; -1 nanoseconds when the text has
// whole seconds only. None when it has another form.
struct RowTime {
  int64_t seconds = 0;
  long nanoseconds = -1;
};

std::optional<RowTime> parse_created_at(const std::string& text) {
  std::tm tm{};
  int y, mo, d, h, mi, s;
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) {
    return std::nullopt;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  RowTime t{int64_t(timegm(&tm)), -1};
  const std::string rest = text.substr(size_t(used));
  if (rest.empty()) return t;
  if (rest.size() != 10 || rest[0] != '.') return std::nullopt;
  long ns = 0;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    ns = ns * 10 + (rest[i] - '0');
  }
  t.nanoseconds = ns;
  return t;
}

std::string created_at_text(int64_t seconds, long nanoseconds) {
  const time_t t = time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  if (nanoseconds < 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, nanoseconds);
  }
  return buf;
}

// Whether a row still shows the file. A row with whole seconds was made at
// that time: a file modified in that second or later is taken as changed
// (the same second counts as changed). A row with nanoseconds holds the
// exact modification time of the file it was made from (one whose time was
// not before the row's second, such as a photo from a camera whose clock
// runs ahead): it shows the file while the file keeps that time. A file
// that is gone (or cannot be looked at) is answered from its row.
bool row_is_current(const std::string& image_path, const std::string& created_at) {
  struct stat st;
  if (::stat(image_path.c_str(), &st) != 0) return true;
  const auto made = parse_created_at(created_at);
  if (!made) return false;
  if (made->nanoseconds >= 0) {
    return made->seconds == int64_t(st.st_mtim.tv_sec) && made->nanoseconds == long(st.st_mtim.tv_nsec);
  }
  return made->seconds > int64_t(st.st_mtim.tv_sec);
}

// The `created_at` of a row about to be made from the file: the time now,
// in whole seconds, taken before the file is read, so that a change while
// it is read makes the row stale; or the file's exact modification time
// when that is not before this second. None when the file cannot be looked
// at (the row then takes the catalog's default, the time it is stored).
std::optional<std::string> created_at_for(const std::string& image_path) {
  struct stat st;
  if (::stat(image_path.c_str(), &st) != 0) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (int64_t(st.st_mtim.tv_sec) >= int64_t(now.tv_sec)) {
    return created_at_text(int64_t(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec));
  }
  return created_at_text(int64_t(now.tv_sec), -1);
}

// Rows stored in one transaction at most, and how long the cache writer
// lets writers waiting for the catalog go first before its next one.
constexpr size_t kRowsPerTransaction = 16;
constexpr auto kMostYield = std::chrono::milliseconds(250);

// One thumbnail made and waiting to be stored, with the write connection
// its request has held from its start and the answer still to be given.
struct PendingRow {
  std::string path;
  uint32_t width, height;
  std::string text;
  std::optional<std::string> created_at;
  // The photo was catalogued when its thumbnail was begun: the row is then
  // stored only while it still is (a photo deleted meanwhile takes its
  // thumbnail along, as its row's trigger does for one stored before).
  bool catalogued = false;
  db::Pool pool;
  std::unique_ptr<db::PooledConnection> conn;
  ThumbnailDone done;
};

// The cache writes of every request, on a thread of their own: the worker
// that made a thumbnail hands the row over and goes on to the next request,
// and the writer answers it with the thumbnail once the row is committed or
// its write has failed. Rows that wait together are committed in one
// transaction, so one fsync, and one checkpoint now and then, serve many
// thumbnails; and no worker meets another's write lock inside SQLite, whose
// busy wait sleeps for up to 100 ms at a time.
class CacheWriter {
 public:
  void submit(PendingRow row) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    ++in_progress_;
    pending_.push_back(std::move(row));
    wake_.notify_one();
  }

  size_t in_progress() {
    std::lock_guard lock(mu_);
    return in_progress_;
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::vector<PendingRow> group;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !pending_.empty(); });
        // The rows of the first one's catalog, a few at a time so that the
        // write lock is held briefly; others wait for the next turn.
        const db::Pool pool = pending_.front().pool;
        for (auto it = pending_.begin(); it != pending_.end() && group.size() < kRowsPerTransaction;) {
          if (it->pool.same_as(pool)) {
            group.push_back(std::move(*it));
            it = pending_.erase(it);
          } else {
            ++it;
          }
        }
      }
      // A test may hold rows made but not yet stored.
      held_steps::wait_while_held("thumbnail-row", platform::rt::CancellationToken());
      std::vector<utils::Status> results = write(group);
      // The connections go back, and the rows stop counting as in
      // progress, before anyone hears of the result.
      std::vector<ThumbnailDone> answers;
      for (auto& row : group) {
        row.conn.reset();
        answers.push_back(std::move(row.done));
      }
      {
        std::lock_guard lock(mu_);
        in_progress_ -= group.size();
      }
      // A thumbnail that was made is answered whether or not its row could
      // be stored: a catalog busy beyond its busy time-out must not leave a
      // tile empty. Without a row, a later request makes and stores it.
      for (size_t i = 0; i < group.size(); ++i) {
        if (!results[i].ok()) {
          logging::warn(kLog, "Could not store the thumbnail of " + utils::debug_quoted(group[i].path) + ": " +
                                  results[i].error().display);
        }
        answers[i](std::move(group[i].text));
      }
    }
  }

  // The row replaces the path's older rows, which are never read again.
  static utils::Status insert(const PendingRow& row, db::Connection& conn) {
    auto gone = conn.execute(db::Query("DELETE FROM thumbnail WHERE path=?").bind(row.path));
    if (!gone) return std::move(gone).error();
    if (row.catalogued) {
      auto still = conn.fetch_optional(db::Query("SELECT 1 FROM library_file WHERE image_path=?").bind(row.path));
      if (!still) return std::move(still).error();
      if (!still->has_value()) return utils::ok_status();
    }
    auto q = row.created_at
                 ? db::Query(
                       "INSERT INTO thumbnail (path, width, height, imagedata, created_at) VALUES (?, ?, ?, ?, ?)")
                       .bind(row.path)
                       .bind(row.width)
                       .bind(row.height)
                       .bind(row.text)
                       .bind(*row.created_at)
                 : db::Query("INSERT INTO thumbnail (path, width, height, imagedata) VALUES (?, ?, ?, ?)")
                       .bind(row.path)
                       .bind(row.width)
                       .bind(row.height)
                       .bind(row.text);
    auto r = conn.execute(q);
    if (!r) return std::move(r).error();
    return utils::ok_status();
  }

  // The outcome of every row: its own statements' error, or the group's
  // when the transaction could not begin or commit. Written on the first
  // row's connection, in one transaction, so that a row's delete and
  // insert take effect together; a row whose statements fail is rolled
  // back to its savepoint alone.
  static std::vector<utils::Status> write(std::vector<PendingRow>& group) {
    db::Connection& conn = **group.front().conn;
    // A command waiting to write (a flag, a rating) goes first: a culling
    // key never waits behind a run of thumbnail rows.
    db::yield_to_waiting_writers(kMostYield);
    auto begun = conn.execute_script("BEGIN IMMEDIATE");
    if (!begun) return std::vector<utils::Status>(group.size(), begun);
    std::vector<utils::Status> results;
    results.reserve(group.size());
    for (const auto& row : group) {
      auto saved = conn.execute_script("SAVEPOINT thumbnail_row");
      if (!saved) {
        results.push_back(saved);
      } else {
        results.push_back(insert(row, conn));
        if (!results.back().ok() && !conn.autocommit()) {
          (void)conn.execute_script("ROLLBACK TO thumbnail_row");
        }
        if (!conn.autocommit()) (void)conn.execute_script("RELEASE thumbnail_row");
      }
      // An error that ends the whole transaction takes the rows before it.
      if (!results.back().ok() && conn.autocommit()) return std::vector<utils::Status>(group.size(), results.back());
    }
    auto committed = conn.execute_script("COMMIT");
    if (!committed) {
      if (!conn.autocommit()) (void)conn.execute_script("ROLLBACK");
      for (auto& st : results) {
        if (st.ok()) st = committed;
      }
    }
    return results;
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<PendingRow> pending_;
  bool started_ = false;
  size_t in_progress_ = 0;
};

// Lives as long as the process: its thread is never stopped.
CacheWriter& cache_writer() {
  static CacheWriter* writer = new CacheWriter();
  return *writer;
}

}  // namespace

Error ServiceError::to_error() const {
  switch (kind) {
    case Kind::Cancelled: return Error::with_debug("Request was cancelled", "Cancelled");
    case Kind::SendError:
      return Error::with_debug("Send error: " + text, "SendError(" + utils::debug_quoted(text) + ")");
    case Kind::ReceiveError:
      return Error::with_debug("Receive error: " + text, "ReceiveError(" + utils::debug_quoted(text) + ")");
  }
  return Error::text(text);
}

size_t worker_count_for(unsigned logical_processors) {
  return logical_processors > 1 ? size_t(logical_processors) - 1 : 1;
}

std::optional<std::string> cached_thumbnail(const std::string& image_path, const db::Pool& read) {
  // The newest row of the path, its text copied once, straight out of the
  // statement; a failed lookup counts as a miss.
  std::optional<std::string> text;
  std::optional<std::string> created;
  auto st = read.for_each(
      db::Query("SELECT imagedata, created_at FROM thumbnail WHERE path=? ORDER BY id DESC LIMIT 1").bind(image_path),
      [&](const db::RowView& row) {
        auto data = row.opt_text_view_at(0, "imagedata");
        auto made = row.opt_text_view_at(1, "created_at");
        if (data && made && data->has_value() && made->has_value()) {
          text.emplace(**data);
          created.emplace(**made);
        }
        return false;
      });
  if (!st.ok() || !text || !row_is_current(image_path, *created)) return std::nullopt;
  return text;
}

size_t cache_writes_in_progress() { return cache_writer().in_progress(); }

Result<uint64_t> remove_replaced_thumbnails(const db::Pool& write) {
  // Looked for first through the path index, so that a catalog without
  // such rows (every one after the first run) is only read.
  auto any = write.fetch_optional(db::Query("SELECT 1 FROM thumbnail GROUP BY path HAVING count(*) > 1 LIMIT 1"));
  if (!any) return std::move(any).error();
  if (!any->has_value()) return uint64_t{0};
  return write.execute(
      db::Query("DELETE FROM thumbnail WHERE id NOT IN (SELECT max(id) FROM thumbnail GROUP BY path)"));
}

void make_thumbnail_then(const std::string& image_path, uint32_t max_size, const CachePools& pools,
                         const std::filesystem::path& resource_dir, ThumbnailDone done) {
  db::Pool read = pools.read();
  db::Pool write = pools.write();
  // One write connection for the whole request, until its row is stored;
  // none to be had is the request's failure, before anything is looked up
  // or made.
  auto conn = write.acquire();
  if (!conn) return done(std::move(conn).error());
  if (auto hit = cached_thumbnail(image_path, read)) return done(std::move(*hit));
  // Memory goes back once the last thumbnail being made is answered.
  done = [job = std::make_shared<image_helpers::MemoryJob>(), inner = std::move(done)](ThumbnailResult r) {
    inner(std::move(r));
  };
  std::optional<std::string> created_at = created_at_for(image_path);
  auto known = read.fetch_optional(db::Query("SELECT 1 FROM library_file WHERE image_path=?").bind(image_path));
  const bool catalogued = known.ok() && known->has_value();
  auto thumb = image_helpers::get_image_thumbnail_base64(image_path, max_size);
  // An image too large to decode is too large for the page as well: it
  // is refused, not sent whole.
  if (!thumb && image_helpers::is_too_large_error(thumb.error())) return done(std::move(thumb).error());
  if (!thumb) {
    logging::warn(kLog, "Error trying to read file and generate thumbnail. " + thumb.error().debug +
                            ".\nSending raw file base64.");
    return done(image_helpers::load_image_as_base64(image_path, resource_dir));
  }
  cache_writer().submit(PendingRow{image_path, thumb->width, thumb->height, std::move(thumb->base64),
                                   std::move(created_at), catalogued, write,
                                   std::make_unique<db::PooledConnection>(std::move(conn).value()), std::move(done)});
}

Result<std::string> make_thumbnail(const std::string& image_path, uint32_t max_size, const CachePools& pools,
                                   const std::filesystem::path& resource_dir) {
  auto [sender, answer] = rt::oneshot<ThumbnailResult>();
  auto shared = std::make_shared<rt::OneshotSender<ThumbnailResult>>(std::move(sender));
  make_thumbnail_then(image_path, max_size, pools, resource_dir,
                      [shared](ThumbnailResult r) { shared->send(std::move(r)); });
  auto r = answer.recv();
  if (!r) return ServiceError::receive_error("channel closed").to_error();
  return std::move(*r);
}

std::shared_ptr<ThumbnailService> ThumbnailService::create(ServiceOptions options) {
  const size_t n = options.workers ? options.workers : worker_count_for(std::thread::hardware_concurrency());
  std::shared_ptr<ThumbnailService> service(new ThumbnailService());
  service->cancel_token_ = std::make_shared<rt::RwLock<rt::CancellationToken>>();
  Queue queue(n);
  service->receiver_ = std::make_shared<rt::RwLock<Queue>>(queue);
  service->stopping_ = std::make_shared<std::atomic<bool>>(false);
  Work work;
  if (options.work) {
    work = [own = options.work](const std::string& path, ThumbnailDone done) { done(own(path)); };
  } else {
    if (options.pools.read) service->cache_ = options.pools.read;
    work = [pools = options.pools, dir = options.resource_dir](const std::string& path, ThumbnailDone done) {
      make_thumbnail_then(path, kThumbnailSize, pools, dir, std::move(done));
    };
  }
  // Rows that older versions kept beside a newer one for the same path go,
  // once, off the caller's thread.
  if (!options.work && options.pools.write) {
    rt::spawn([write = options.pools.write] {
      auto removed = remove_replaced_thumbnails(write());
      if (!removed) logging::warn(kLog, "Could not remove replaced thumbnails: " + removed.error().display);
      else if (*removed) logging::info(kLog, "Removed " + std::to_string(*removed) + " replaced thumbnails");
    });
  }
  logging::info(kLog, "Spawning " + std::to_string(n) + " threads to process thumbnail requests");
  // Threads of their own, not runtime tasks: command tasks that wait for
  // them can never keep them from running.
  for (size_t i = 0; i < n; ++i) {
    service->workers_.emplace_back(worker_loop, service->receiver_, service->cancel_token_, service->stopping_, work);
  }
  service->sender_ = std::make_shared<rt::RwLock<Queue>>(queue);
  service->queue_capacity_ = n;
  return service;
}

ThumbnailService::~ThumbnailService() {
  stopping_->store(true);
  {
    auto token = cancel_token_->read();
    token->cancel();
  }
  {
    auto rx = receiver_->read();
    rx->close();
  }
  for (auto& t : workers_) t.join();
}

void ThumbnailService::worker_loop(Cell<Queue> receiver, Cell<rt::CancellationToken> cancel_token,
                                   std::shared_ptr<std::atomic<bool>> stopping, Work work) {
  while (!stopping->load()) {
    std::optional<ThumbnailRequest> request;
    {
      // The token cell stays read-locked while this worker waits for a
      // request, and no longer: a request is made without any of the
      // service's locks, so that a file that cannot be read soon holds up
      // only its own request, never cancel_all or the other workers.
      auto token_guard = cancel_token->read();
      const rt::CancellationToken token = *token_guard;
      if (!token.is_cancelled()) {
        auto rx = receiver->write();
        request = rx->recv(&token);
      }
    }
    if (request) {
      // A caller that is gone is ignored. A thumbnail made is answered
      // once its row is stored, while this worker goes on.
      auto reply = std::make_shared<rt::OneshotSender<ThumbnailResult>>(std::move(request->reply_sender));
      work(request->image_path, [reply](ThumbnailResult result) { reply->send(std::move(result)); });
    } else {
      // A cancelled token or a closed queue ends the pass at once; a short
      // pause keeps the workers from spinning until a fresh token is in.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

std::optional<std::string> ThumbnailService::cached(const std::string& image_path) {
  if (!cache_) return std::nullopt;
  return cached_thumbnail(image_path, cache_());
}

ThumbnailResult ThumbnailService::generate(const std::string& image_path) {
  // A thumbnail already made is answered at once: it neither waits behind
  // the thumbnails being made nor takes a worker from them.
  if (auto hit = cached(image_path)) return std::move(*hit);
  auto [reply_sender, reply] = rt::oneshot<ThumbnailResult>();
  {
    auto tx = sender_->read();
    if (!tx->send(ThumbnailRequest{image_path, std::move(reply_sender)})) {
      return ServiceError::send_error("channel closed").to_error();
    }
  }
  auto answer = reply.recv();
  if (!answer) return ServiceError::receive_error("channel closed").to_error();
  return std::move(*answer);
}

void ThumbnailService::cancel_all() {
  // One run at a time: a run that began while another was under way cancels
  // the token that the other put in, so every run ends.
  std::lock_guard serial(cancel_mu_);
  {
    auto token = cancel_token_->read();
    token->cancel();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Queue fresh(kQueueAfterCancel);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    auto rx = receiver_->write();
    Queue old = *rx;
    while (auto request = old.try_recv()) request->reply_sender.send(ServiceError::cancelled().to_error());
    *rx = fresh;
    // Closing the old queue: later sends into it fail with SendError; what
    // slipped in before the close is dropped, its callers get ReceiveError.
    old.close();
    while (auto request = old.try_recv()) {
    }
  }
  {
    auto tx = sender_->write();
    *tx = fresh;
    queue_capacity_ = kQueueAfterCancel;
  }
  {
    auto token = cancel_token_->write();
    *token = rt::CancellationToken();
  }
  logging::info(kLog, "ThumbnailService: cancel_all: done");
}

size_t ThumbnailService::queue_capacity() { return queue_capacity_.load(); }

size_t ThumbnailService::queued() {
  auto tx = sender_->read();
  return tx->size();
}

}  // namespace thumbnail_generator
