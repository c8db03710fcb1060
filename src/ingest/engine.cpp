#include "ingest/engine.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <utility>

#include "db/ingest_queries.hpp"
#include "db/insert.hpp"
#include "ingest/destination.hpp"
#include "platform/log.hpp"

namespace ingest {

namespace {

constexpr const char* kLog = "Korvel::ingest";

std::string elapsed_since(std::chrono::steady_clock::time_point start) {
  return format_duration(std::chrono::steady_clock::now() - start);
}

std::string thread_name() {
  std::ostringstream s;
  s << "ThreadId(" << std::this_thread::get_id() << ")";
  return s.str();
}

std::string read_small_file(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Stops listening for "cancel-ingest" when the ingest ends, however it ends.
class ListenGuard {
 public:
  explicit ListenGuard(std::function<void()> stop) : stop_(std::move(stop)) {}
  ~ListenGuard() {
    if (stop_) stop_();
  }
  ListenGuard(const ListenGuard&) = delete;
  ListenGuard& operator=(const ListenGuard&) = delete;

 private:
  std::function<void()> stop_;
};

}  // namespace

Json to_json(const FileResult& r) {
  Json j = Json::object();
  if (r.ok) {
    j["Ok"] = Json::array({r.image_id, r.image_path});
  } else {
    Json err = Json::object();
    err["msg"] = r.msg;
    err["image_path"] = "";
    j["Err"] = std::move(err);
  }
  return j;
}

Json progress_payload(const std::vector<FileResult>& batch, double percent) {
  Json results = Json::array();
  for (const auto& r : batch) results.push_back(to_json(r));
  return Json::array({std::move(results), percent});
}

unsigned physical_core_count() {
  std::set<std::pair<std::string, std::string>> cores;
  unsigned logical = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned cpu = 0; cpu < 4096; ++cpu) {
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::string core = read_small_file(base + "core_id");
    if (core.empty()) {
      if (cpu >= logical) break;
      continue;
    }
    cores.emplace(read_small_file(base + "physical_package_id"), core);
  }
  if (cores.empty()) return logical;
  return static_cast<unsigned>(cores.size());
}

WorkPlan plan_work(size_t n, unsigned cores) {
  size_t below_cores = cores > 0 ? cores - 1 : 0;
  size_t w = std::min(below_cores, n / 30);
  size_t d = w >= 2 ? w : 1;
  return WorkPlan{d, n / d + 1};
}

double batch_percent(uint64_t received, size_t n) {
  if (n == 0) return kFirstPercent;
  double p = (static_cast<double>(received) + 1.0) * 100.0 / static_cast<double>(n);
  return std::clamp(p, kFirstPercent, 99.0);
}

namespace {

// A file after its duplicate check and its copy or move: either its result
// is known, or the record that goes into the catalog.
struct Prepared {
  std::optional<FileResult> result;
  fs_helpers::LibraryFile record;
};

Prepared prepare_image(const IngestSettings& settings, const fs_helpers::LibraryFile& file) {
  if (!settings.ingest_suspected_duplicates) {
    auto earlier = db::get_image_with_source_path(file.source_image_path);
    if (earlier.ok()) return {FileResult::success(earlier->first, std::move(earlier->second)), {}};
  }
  const auto kind = settings.file_disposition.kind;
  if (kind == FileDisposition::Kind::Add) {
    logging::info(kLog, "File disposition add");
    return {std::nullopt, file};
  }
  const bool copy = kind == FileDisposition::Kind::Copy;
  auto placed = copy_or_move_image(settings, settings.file_disposition.organize_by,
                                   settings.file_disposition.destination, file);
  if (!placed.ok()) {
    logging::warn(kLog, std::string(copy ? "Error copying file: " : "Error moving file: ") + placed.error().debug);
    return {FileResult::failure(std::string(copy ? "Error copying file " : "Error moving file ") +
                                utils::debug_quoted(placed.error().display)),
            {}};
  }
  return {std::nullopt, std::move(*placed)};
}

// Enters the records into the catalog in one call and gives each its
// result, in order. A call that fails part-way is redone file by file, so
// every file gets its own true result (files already in are found again).
std::vector<FileResult> insert_records(FileDisposition::Kind kind,
                                       const std::vector<fs_helpers::LibraryFile>& records) {
  std::vector<FileResult> out;
  if (records.empty()) return out;
  auto inserted = db::insert_images(records);
  if (!inserted.ok() && records.size() > 1) {
    for (const auto& r : records) {
      auto one = insert_records(kind, {r});
      out.push_back(std::move(one.front()));
    }
    return out;
  }
  if (!inserted.ok()) {
    logging::warn(kLog, std::string(kind == FileDisposition::Kind::Add ? "Error inserting image into db "
                                                                       : "Error inserting image: ") +
                            inserted.error().debug);
    out.push_back(FileResult::failure("Error inserting image into db " + utils::debug_quoted(inserted.error().display)));
    return out;
  }
  // The pairs come in input order; a file whose rows could not be written
  // has none.
  size_t next = 0;
  for (const auto& r : records) {
    if (next < inserted->size() && (*inserted)[next].second == r.image_path) {
      out.push_back(FileResult::success((*inserted)[next].first, std::move((*inserted)[next].second)));
      ++next;
    } else {
      if (kind == FileDisposition::Kind::Copy) logging::warn(kLog, "Error inserting image into db");
      out.push_back(FileResult::failure("Error inserting image into db"));
    }
  }
  return out;
}

}  // namespace

FileResult ingest_image(const IngestSettings& settings, const fs_helpers::LibraryFile& file) {
  Prepared p = prepare_image(settings, file);
  if (p.result) return std::move(*p.result);
  return std::move(insert_records(settings.file_disposition.kind, {p.record}).front());
}

void ingest_images_internal(std::vector<fs_helpers::LibraryFile> files, std::shared_ptr<const IngestSettings> settings,
                            BatchChannel sender, platform::rt::CancellationToken token) {
  logging::info(kLog, "Thread " + thread_name() + ": Processing files " + std::to_string(files.size()));
  auto started = std::chrono::steady_clock::now();
  const auto kind = settings->file_disposition.kind;
  // Files enter the catalog in groups (one commit per group instead of one
  // per file); a group is closed when it is full or has waited long enough
  // for the page to see progress, and its results go out in batches of 5.
  std::vector<Prepared> pending;
  auto group_started = std::chrono::steady_clock::now();
  auto flush = [&] {
    if (pending.empty()) return;
    std::vector<fs_helpers::LibraryFile> records;
    for (const auto& p : pending)
      if (!p.result) records.push_back(p.record);
    auto inserted = insert_records(kind, records);
    Batch batch;
    size_t next = 0;
    for (auto& p : pending) {
      batch.push_back(p.result ? std::move(*p.result) : std::move(inserted[next++]));
      if (batch.size() == kBatchLength || &p == &pending.back()) {
        if (!sender.send(std::move(batch)))
          logging::warn(kLog, "Error sending progress update: the progress task has stopped");
        batch = Batch{};
      }
    }
    pending.clear();
  };
  for (const auto& file : files) {
    if (token.is_cancelled()) {
      logging::info(kLog, "Canceled");
      break;
    }
    if (pending.empty()) group_started = std::chrono::steady_clock::now();
    pending.push_back(prepare_image(*settings, file));
    if (pending.size() >= kInsertGroup || std::chrono::steady_clock::now() - group_started >= kInsertGroupTime) flush();
  }
  flush();  // the last group, however small
  logging::info(kLog, "Time to ingest " + std::to_string(files.size()) + " images: " + elapsed_since(started));
}

utils::Status ingest_images(const IngestEvents& events, const IngestSettings& settings) {
  std::vector<fs_helpers::LibraryFile> gathered;
  for (const auto& folder : settings.selected_folder_paths) {
    auto files = fs_helpers::get_dir_image_files(folder, settings.include_subfolders);
    if (!files.ok()) return std::move(files).error();
    for (auto& f : *files) gathered.push_back(std::move(f));
  }
  if (!settings.selected_images.empty()) {
    std::unordered_set<std::string> wanted(settings.selected_images.begin(), settings.selected_images.end());
    std::erase_if(gathered, [&](const fs_helpers::LibraryFile& f) { return !wanted.count(f.image_path); });
  }
  const size_t n = gathered.size();
  if (n == 0) return utils::ok_status();

  const unsigned cores = physical_core_count();
  logging::info(kLog, "CPU count: " + std::to_string(cores));
  const WorkPlan plan = plan_work(n, cores);
  logging::info(kLog, "Batch size: " + std::to_string(plan.chunk));

  auto emit = [&](const Json& payload) {
    if (events.progress) events.progress(payload);
  };
  platform::rt::CancellationToken token;
  // Listening starts before the first event and the first worker, so a
  // cancel cannot slip in between, and ends with this call.
  ListenGuard listening(events.listen_cancel ? events.listen_cancel([token] {
    logging::info(kLog, "Cancelling ingest. Aborting all threads");
    token.cancel();
  })
                                             : std::function<void()>{});

  emit(progress_payload({}, kFirstPercent));
  auto started = std::chrono::steady_clock::now();

  BatchChannel queue(kQueueCapacity);
  auto shared = std::make_shared<const IngestSettings>(settings);

  std::vector<platform::rt::JoinHandle<void>> workers;
  for (size_t start = 0; start < n; start += plan.chunk) {
    size_t end = std::min(n, start + plan.chunk);
    std::vector<fs_helpers::LibraryFile> chunk(gathered.begin() + static_cast<std::ptrdiff_t>(start),
                                               gathered.begin() + static_cast<std::ptrdiff_t>(end));
    workers.push_back(platform::rt::spawn_task([chunk = std::move(chunk), shared, queue, token]() mutable {
      ingest_images_internal(std::move(chunk), shared, queue, token);
    }));
  }

  // The progress task sends every batch it receives until the workers are
  // done and the queue is drained.
  auto progress = platform::rt::spawn_task([queue, n, &emit] {
    uint64_t received = 0;
    while (auto batch = queue.recv()) {
      received += batch->size();
      emit(progress_payload(*batch, batch_percent(received, n)));
    }
  });

  for (auto& worker : workers) {
    try {
      worker.get();
      logging::info(kLog, "Some ingest processing thread completed or died");
    } catch (const std::exception& e) {
      logging::warn(kLog, std::string("Error ingesting images: ") + e.what());
    } catch (...) {
      logging::warn(kLog, "Error ingesting images: unknown failure");
    }
  }
  queue.close();
  try {
    progress.get();
  } catch (...) {
    logging::warn(kLog, "Error sending progress updates");
  }
  emit(progress_payload({}, kLastPercent));
  logging::info(kLog, "Time to ingest " + std::to_string(n) + " images: " + elapsed_since(started));
  return utils::ok_status();
}

}  // namespace ingest
