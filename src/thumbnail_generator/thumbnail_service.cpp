#include "thumbnail_generator/thumbnail_service.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "image_helpers/image_helpers.hpp"
#include "platform/log.hpp"

namespace thumbnail_generator {
namespace {

constexpr const char* kLog = "Korvel::thumbnail_generator";
namespace rt = platform::rt;

// A `created_at` text ("2026-12-15 10:00:00", UTC) as seconds since the
// epoch; none when it has another form.
std::optional<int64_t> parse_created_at(const std::string& text) {
  std::tm tm{};
  int y, mo, d, h, mi, s;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return int64_t(timegm(&tm));
}

// Whether a row made at `created_at` still shows the file: a file that is
// gone (or cannot be looked at) is answered from its row; a file modified
// in the second the row was made or later is not. `created_at` has whole
// seconds only, so the same second counts as changed.
bool row_is_current(const std::string& image_path, const std::string& created_at) {
  struct stat st;
  if (::stat(image_path.c_str(), &st) != 0) return true;
  const auto made = parse_created_at(created_at);
  if (!made) return false;
  return *made > int64_t(st.st_mtim.tv_sec);
}

}  // namespace

Error ServiceError::to_error() const {
  switch (kind) {
    case Kind::Cancelled: return Error::with_debug("Request was cancelled", "Cancelled");
    case Kind::SendError: return Error::with_debug("Send error: " + text, "SendError(" + utils::debug_quoted(text) + ")");
    case Kind::ReceiveError:
      return Error::with_debug("Receive error: " + text, "ReceiveError(" + utils::debug_quoted(text) + ")");
  }
  return Error::text(text);
}

size_t worker_count_for(unsigned logical_processors) {
  return logical_processors > 1 ? size_t(logical_processors) - 1 : 1;
}

Result<std::string> make_thumbnail(const std::string& image_path, uint32_t max_size, const CachePools& pools,
                                   const std::filesystem::path& resource_dir) {
  db::Pool read = pools.read();
  db::Pool write = pools.write();
  // One write connection for the whole request; none to be had is the
  // request's failure, before anything is looked up or made.
  auto conn = write.acquire();
  if (!conn) return std::move(conn).error();
  // The newest row of the path; a failed lookup counts as a miss.
  auto row = read.fetch_optional(
      db::Query("SELECT imagedata, created_at FROM thumbnail WHERE path=? ORDER BY id DESC LIMIT 1").bind(image_path));
  if (row && row->has_value()) {
    auto text = (*row)->text("imagedata");
    auto created = (*row)->text("created_at");
    if (text && created && row_is_current(image_path, *created)) return std::move(text).value();
  }
  auto thumb = image_helpers::get_image_thumbnail_base64(image_path, max_size);
  if (!thumb) {
    logging::warn(kLog, "Error trying to read file and generate thumbnail. " + thumb.error().debug +
                            ".\nSending raw file base64.");
    return image_helpers::load_image_as_base64(image_path, resource_dir);
  }
  auto stored = (*conn)->execute(db::Query("INSERT INTO thumbnail (path, width, height, imagedata) VALUES (?, ?, ?, ?)")
                                     .bind(image_path)
                                     .bind(thumb->width)
                                     .bind(thumb->height)
                                     .bind(std::string(thumb->base64)));
  if (!stored) return std::move(stored).error();
  return std::move(thumb->base64);
}

std::shared_ptr<ThumbnailService> ThumbnailService::create(ServiceOptions options) {
  const size_t n = options.workers ? options.workers : worker_count_for(std::thread::hardware_concurrency());
  std::shared_ptr<ThumbnailService> service(new ThumbnailService());
  service->cancel_token_ = std::make_shared<rt::RwLock<rt::CancellationToken>>();
  Queue queue(n);
  service->receiver_ = std::make_shared<rt::RwLock<Queue>>(queue);
  service->stopping_ = std::make_shared<std::atomic<bool>>(false);
  auto work = options.work;
  if (!work) {
    work = [pools = options.pools, dir = options.resource_dir](const std::string& path) {
      return make_thumbnail(path, kThumbnailSize, pools, dir);
    };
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
                                   std::shared_ptr<std::atomic<bool>> stopping,
                                   std::function<ThumbnailResult(const std::string&)> work) {
  while (!stopping->load()) {
    bool idle_pass = false;
    {
      // The token cell stays read-locked for the whole pass, so that
      // cancel_all's last step waits for requests in the making.
      auto token_guard = cancel_token->read();
      const rt::CancellationToken token = *token_guard;
      std::optional<ThumbnailRequest> request;
      if (!token.is_cancelled()) {
        auto rx = receiver->write();
        request = rx->recv(&token);
      }
      // The receiver cell is released here: another worker waits for the
      // next request while this one works.
      if (request) {
        ThumbnailResult result = work(request->image_path);
        request->reply_sender.send(std::move(result));  // a caller that is gone is ignored
      } else {
        idle_pass = true;
      }
    }
    // A cancelled token or a closed queue ends the pass at once; a short
    // pause keeps the workers from spinning until a fresh token is in.
    if (idle_pass) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ThumbnailResult ThumbnailService::generate(const std::string& image_path) {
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
