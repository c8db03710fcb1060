#include "semantic_search/indexing.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "db/db.hpp"
#include "db/embeddings.hpp"
#include "db/filters.hpp"
#include "db/queries.hpp"
#include "base/held_steps.hpp"
#include "base/log.hpp"
#include "semantic_search/clip.hpp"
#include "semantic_search/index_store.hpp"
#include "semantic_search/preprocess.hpp"
#include "semantic_search/tensor.hpp"

namespace semantic_search {

namespace {

constexpr const char* kLog = "Korvel";
constexpr const char* kJobName = "Indexing";

void send(const IndexingEnv& env, uint64_t total, uint64_t current, StatusRoute route) {
  if (!env.on_status) return;
  utils::JobStatus s;
  s.job_name = kJobName;
  s.total = total;
  s.current = current;
  env.on_status(s, route);
}

// The model of the cache, with the next image of the run decoded and
// preprocessed on a thread of its own while the model works on the current
// one: decoding a camera file costs a third of the model's time, and the
// two no longer add up. One thread per run decodes the images in order, at
// most one ahead of the model.
class PrefetchingEmbedder {
 public:
  explicit PrefetchingEmbedder(std::vector<std::string> paths) : paths_(std::move(paths)) {
    if (!paths_.empty()) worker_ = std::thread([this] { decode_all(); });
  }
  ~PrefetchingEmbedder() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  PrefetchingEmbedder(const PrefetchingEmbedder&) = delete;
  PrefetchingEmbedder& operator=(const PrefetchingEmbedder&) = delete;

  // The embedding of the image at `path`, which must be the next one of the
  // list given at construction (any other is decoded here).
  utils::Result<std::vector<float>> operator()(const std::string& path) {
    utils::Result<Tensor> pixels = next_pixels(path);
    if (!pixels.ok()) return pixels.error();
    auto features = embed_pixels(*pixels, hub_);
    if (!features.ok()) return features.error();
    return features->to_vec_f32();
  }

 private:
  utils::Result<Tensor> next_pixels(const std::string& path) {
    std::unique_lock<std::mutex> lock(mu_);
    if (taken_ >= paths_.size() || paths_[taken_] != path) {
      lock.unlock();
      return load_image(path);
    }
    cv_.wait(lock, [&] { return ready_.has_value(); });
    utils::Result<Tensor> out = std::move(*ready_);
    ready_.reset();
    ++taken_;
    lock.unlock();
    cv_.notify_all();
    return out;
  }
  void decode_all() {
    for (const std::string& path : paths_) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !ready_.has_value(); });
        if (stop_) return;
      }
      utils::Result<Tensor> pixels = load_image(path);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ready_.emplace(std::move(pixels));
      }
      cv_.notify_all();
    }
  }

  const std::vector<std::string> paths_;
  HubClient hub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<utils::Result<Tensor>> ready_;  // the decode of paths_[taken_]
  std::size_t taken_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

struct Pending {
  std::vector<int64_t> ids;
  std::vector<std::vector<float>> embeddings;
};

// Marks the batch's images as embedded: one transaction for the batch, so
// the catalog is written to disk once per batch rather than once per image.
// Returns the ids whose rows could not be written: an image deleted (or its
// folder removed) while it was embedded fails on its foreign key.
std::vector<int64_t> record_rows(const Pending& batch) {
  std::vector<std::string> texts;
  texts.reserve(batch.ids.size());
  for (const auto& e : batch.embeddings) {
    auto t = Tensor::from_f32(e, {1, static_cast<int64_t>(e.size())});
    texts.push_back(t.ok() ? t->to_string() : std::string());
  }
  std::vector<int64_t> failed;
  auto tx = db::get_write_pool().begin();
  if (!tx.ok()) {
    for (std::size_t k = 0; k < batch.ids.size(); ++k) {
      auto ins = db::insert_image_embedding(batch.ids[k], texts[k]);
      if (ins.ok()) continue;
      logging::warn(kLog, "Error inserting embedding for image " + ins.error().debug);
      failed.push_back(batch.ids[k]);
    }
    return failed;
  }
  for (std::size_t k = 0; k < batch.ids.size(); ++k) {
    db::Query q("INSERT INTO image_embedding (image_id, embedding) VALUES (?, ?)");
    q.bind(batch.ids[k]).bind(texts[k]);
    auto ins = tx->execute(q);
    if (ins.ok()) continue;
    logging::warn(kLog, "Error inserting embedding for image " + ins.error().debug);
    failed.push_back(batch.ids[k]);
  }
  auto done = tx->commit();
  if (!done.ok()) {
    logging::warn(kLog, "Error inserting embedding for image " + done.error().debug);
    return batch.ids;
  }
  return failed;
}

// Puts the batch into the index file and only then marks its images as
// embedded, so an image whose vector did not reach the file is tried again
// by the next run. The vectors whose rows could not be written go out of
// the index again: an image deleted meanwhile would otherwise keep its
// entry for ever, and one whose row is missing for another reason is
// embedded again by the next run.
void flush(Pending& batch, const std::string& index_path) {
  if (batch.ids.empty()) return;
  logging::info(kLog, "Adding remaining embeddings to faiss index");
  auto st = put_embeddings_in_index(index_path, batch.embeddings, batch.ids);
  if (!st.ok()) {
    logging::warn(kLog, "Error adding embeddings to index: " + st.error().debug);
  } else if (auto unrecorded = record_rows(batch); !unrecorded.empty()) {
    auto removed = remove_from_index_at(index_path, unrecorded);
    if (!removed.ok()) logging::warn(kLog, "Error removing embeddings from index: " + removed.error().debug);
  }
  batch.ids.clear();
  batch.embeddings.clear();
}

// Writes the batches on a thread of its own, one at a time and in order,
// while the run goes on with the next images: a flush is mostly waiting for
// the disk, and the model need not wait with it.
//
// Each flush writes the whole index file anew (about 2 KB per image of the
// catalog, 200 MB at 100,000 images). Small batches keep an interrupted run
// from losing much work, but with a large index a rewrite every three images
// costs many times the embedding itself: a batch is due when no flush is
// running and the last one was quick (under 50 ms), or the run has since
// spent ten times as long on other work, so rewrites stay within a tenth of
// the run. Before the first flush its time is guessed from the size of the
// file (about 2 ms per MB copied into a new file and flushed to disk; a
// 200 MB file took 0.3 s on a busy machine).
class Flusher {
 public:
  explicit Flusher(std::string index_path) : index_path_(std::move(index_path)) {
    std::error_code ec;
    auto bytes = std::filesystem::file_size(index_path_, ec);
    if (!ec) last_ms_ = double(bytes) / 1e6 * kGuessMsPerMb;
    thread_ = std::thread([this] { write_batches(); });
  }
  ~Flusher() { finish(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  bool due() {
    std::lock_guard<std::mutex> lock(mu_);
    return !busy_ && (last_ms_ < kQuickMs || ms(Clock::now() - last_end_) >= kOtherWorkFactor * last_ms_);
  }
  // Hands the batch over (after the one being written, if any) and empties it.
  void submit(Pending& batch) {
    if (batch.ids.empty()) return;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    next_ = std::move(batch);
    batch = Pending{};
    busy_ = true;
    lock.unlock();
    cv_.notify_all();
  }
  // Returns once every batch handed over so far is written.
  void drain() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
  }
  // Returns once every batch handed over is written.
  void finish() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !busy_; });
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
  static constexpr double kQuickMs = 50;
  static constexpr double kOtherWorkFactor = 10;
  static constexpr double kGuessMsPerMb = 2;

  void write_batches() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return busy_ || done_; });
      if (!busy_) return;
      Pending batch = std::move(next_);
      lock.unlock();
      auto start = Clock::now();
      flush(batch, index_path_);
      auto end = Clock::now();
      lock.lock();
      last_end_ = end;
      last_ms_ = ms(end - start);
      busy_ = false;
      cv_.notify_all();
    }
  }

  const std::string index_path_;
  std::mutex mu_;
  std::condition_variable cv_;
  Pending next_;
  bool busy_ = false;
  bool done_ = false;
  Clock::time_point last_end_ = Clock::now();
  double last_ms_ = 0;
  std::thread thread_;
};

void finish_job(const IndexingEnv& env) { send(env, 10, 10, StatusRoute::Direct); }

// The model that the run's embedder needs, made ready before any image is
// decoded.
utils::Status check_model(const IndexingEnv& env) {
  if (env.model_check) return env.model_check();
  if (env.embedder) return utils::ok_status();
  auto model = clip_from_hub(HubClient());
  if (!model.ok()) return model.error();
  return utils::ok_status();
}

// The indexing runs of the process go one at a time, in the order they
// were asked for. Two runs side by side would both find the same images
// without an embedding and embed them twice (two rows for one image), and a
// folder removed and added again while its first run still writes would be
// indexed beside that run: each run reads what it has to do only once its
// turn has come, so it sees what the runs before it did.
class RunQueue {
 public:
  class Turn {
   public:
    explicit Turn(RunQueue& queue) : queue_(queue) {}
    ~Turn() { queue_.leave(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    RunQueue& queue_;
  };

  // Waits until every run asked for before this one has ended.
  void wait_for_turn(const std::string& folder_path) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t ticket = next_++;
    if (ticket != serving_)
      logging::info(kLog, "The indexing of " + folder_path + " waits for " + std::to_string(ticket - serving_) +
                              " indexing run(s) before it");
    cv_.wait(lock, [&] { return ticket == serving_; });
  }

 private:
  void leave() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;     // the ticket of the next run to ask
  uint64_t serving_ = 0;  // the ticket of the run whose turn it is
};

RunQueue& run_queue() {
  static RunQueue* queue = new RunQueue;  // never destroyed: runs may end after main
  return *queue;
}

// A test may hold a run still once its first image is embedded and written,
// so that it can act while the run is under way.
void hold_for_test(Flusher& flusher, Pending& batch) {
  if (!held_steps::is_held("indexing")) return;
  flusher.submit(batch);
  flusher.drain();
  held_steps::wait_while_held("indexing", platform::rt::CancellationToken());
}

enum class RunEnd { Done, ModelMissing, Failed };

// One folder run, once its turn has come.
RunEnd run_folder_in_turn(const std::string& folder_path, const IndexingEnv& env, utils::Status& result) {
  logging::info(kLog, "Adding folder to semantic search: " + folder_path);
  auto images = db::get_images_in_path(folder_path, db::Filters{}, "default", "");
  if (!images.ok()) {
    std::string text = "Error getting images from database " + images.error().debug;
    logging::warn(kLog, text);
    result = utils::Error::text(text);
    return RunEnd::Failed;
  }
  const uint64_t n = images->size();

  // Existence first: a run with nothing to embed touches nothing and sends
  // no status.
  std::vector<bool> todo(n, false);
  bool any = false;
  for (uint64_t i = 0; i < n; ++i) {
    auto has = db::image_has_embedding((*images)[i].id);
    if (!has.ok()) {
      logging::warn(kLog, "Error creating embedding for image " + has.error().debug);
      continue;
    }
    todo[i] = !*has;
    any = any || todo[i];
  }
  if (!any) return RunEnd::Done;

  // Without the model nothing can be embedded: the run ends before any
  // image is decoded, and says so.
  if (auto model = check_model(env); !model.ok()) {
    std::string text = kModelMissingText + model.error().display;
    logging::warn(kLog, text);
    if (env.on_status) {
      utils::JobStatus failed;
      failed.job_name = kJobName;
      failed.total = n;
      failed.current = 0;
      failed.errors.push_back(utils::JobError{text});
      env.on_status(failed, StatusRoute::Direct);
    }
    result = utils::Error::text(text);
    return RunEnd::ModelMissing;
  }

  const std::string index_path = index_file_in(env.data_folder);
  ImageEmbedder embedder = env.embedder;
  if (!embedder) {
    std::vector<std::string> paths;
    for (uint64_t i = 0; i < n; ++i)
      if (todo[i]) paths.push_back((*images)[i].image_path);
    auto prefetching = std::make_shared<PrefetchingEmbedder>(std::move(paths));
    embedder = [prefetching](const std::string& path) { return (*prefetching)(path); };
  }
  Pending batch;
  Flusher flusher(index_path);
  bool first_embedded = false;
  for (uint64_t i = 0; i < n; ++i) {
    if (todo[i]) {
      const db::Image& image = (*images)[i];
      auto e = embedder(image.image_path);
      if (!e.ok()) {
        logging::warn(kLog, "Error creating embedding for image " + e.error().debug);
      } else {
        batch.ids.push_back(image.id);
        batch.embeddings.push_back(std::move(*e));
        if (!first_embedded) hold_for_test(flusher, batch);
        first_embedded = true;
      }
    }
    if (i % 3 == 0) {
      if (!batch.ids.empty() && flusher.due()) flusher.submit(batch);
      send(env, n, i + 1, StatusRoute::Throttled);
    }
  }
  flusher.submit(batch);
  flusher.finish();
  // The last status goes past the rate limit, so the progress row ends.
  send(env, n, n, StatusRoute::Direct);
  return RunEnd::Done;
}

// One folder run, in its turn; `result` gets the failure of a run that fails.
RunEnd run_folder(const std::string& folder_path, const IndexingEnv& env, utils::Status& result) {
  run_queue().wait_for_turn(folder_path);
  RunQueue::Turn turn(run_queue());
  return run_folder_in_turn(folder_path, env, result);
}

// Whether a folder above `path` is one of `folders`.
bool has_listed_ancestor(const std::string& path, const std::unordered_set<std::string>& folders) {
  for (std::size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/', cut - 1)) {
    if (folders.count(path.substr(0, cut))) return true;
  }
  return path.size() > 1 && path.front() == '/' && folders.count("/");
}

}  // namespace

utils::Status add_folder_to_semantic_search(const std::string& folder_path, const IndexingEnv& env) {
  utils::Status result = utils::ok_status();
  (void)run_folder(folder_path, env, result);
  return result;
}

void create_faiss_index_if_not_done(const IndexingEnv& env) {
  logging::info(kLog, "create_faiss_index_if_not_done");
  auto folders = db::get_catalog_folders();
  if (!folders.ok()) return;
  // A folder run covers every folder below it, so a listed folder below
  // another listed one has been indexed by that run: going over it again
  // would only read its images a second time.
  const std::unordered_set<std::string> listed(folders->begin(), folders->end());
  for (const auto& path : *folders) {
    if (has_listed_ancestor(path, listed)) continue;
    logging::info(kLog, "add folder path to semantic search: " + path);
    utils::Status ignored = utils::ok_status();
    if (run_folder(path, env, ignored) == RunEnd::ModelMissing) return;
  }
  finish_job(env);
}

void index_folders_after_ingest(const std::vector<std::string>& folder_paths, const IndexingEnv& env) {
  for (const auto& path : folder_paths) {
    utils::Status ignored = utils::ok_status();
    if (run_folder(path, env, ignored) == RunEnd::ModelMissing) return;
  }
  finish_job(env);
}

}  // namespace semantic_search
