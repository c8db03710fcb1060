#include "ingest/engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <utility>

#include "db/ingest_queries.hpp"
#include "intake/insert.hpp"
#include "ingest/destination.hpp"
#include "image_helpers/image_helpers.hpp"
#include "ingest/file_ops.hpp"
#include "ingest/move_journal.hpp"
#include "base/subfolder.hpp"
#include "base/held_steps.hpp"
#include "base/log.hpp"
#include "utils/utf8.hpp"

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
  bool placed = false;  // copied or moved to `record.image_path`
  // A move's source that waits for its copy to be flushed before it goes,
  // as it was when its copy began, and whether this ingest made the copy.
  std::string source_left{};
  SourceStamp source_stamp{};
  bool made_copy = false;
};

// The catalog image this file was ingested as before, if any: an image
// taken from the same source path whose copy is positively this photo (the
// catalog's own file, or the same size and end bytes). Cards reuse their
// paths, so a copy that cannot be examined (gone, on a disk that is not
// mounted, unreadable) tells nothing: the file is ingested as a new photo
// under the usual no-overwrite rules. A duplicate copy costs disk space; a
// missed one costs the photo. A lookup that fails finds no earlier image.
std::optional<std::pair<int64_t, std::string>> earlier_image_of(const fs_helpers::LibraryFile& file) {
  auto earlier = db::get_images_with_source_path(file.source_image_path);
  if (!earlier.ok() || earlier->empty()) return std::nullopt;
  for (auto& image : *earlier)
    if (compare_with_earlier_copy(file.image_path, image.second) == EarlierCopy::Same) return std::move(image);
  logging::info(kLog, "The file " + utils::debug_quoted(file.image_path) +
                          " is not known to be what the catalog took from that path before (" +
                          utils::debug_quoted(earlier->front().second) + "): ingested as a new photo");
  return std::nullopt;
}

Prepared prepare_image(const IngestSettings& settings, const fs_helpers::LibraryFile& file) {
  // A path that is not text can be neither stored nor shown to the page:
  // the file stays where it is, and its result names it byte for byte.
  if (!utils::is_valid_utf8(file.image_path)) {
    const std::string msg = "Error ingesting file " + utils::quoted_with_byte_escapes(file.image_path) +
                            ": its path is not valid UTF-8; the file was left where it is";
    logging::warn(kLog, msg);
    return {FileResult::failure(msg), {}};
  }
  const auto kind = settings.file_disposition.kind;
  // A file that is a catalog image already inside the destination (one an
  // earlier move brought into a folder inside the card, say) stays where
  // it is, with its row and what was set on it. One catalogued where it
  // lies outside it (a card looked at before its ingest) is brought with
  // "ingest suspected duplicates": a move takes its row along (the
  // pipeline's writer), a copy leaves it with the card's file. Without,
  // it is left out, told apart from a photo ingested before, so the page
  // can say how to bring it. A lookup that fails finds none.
  if (kind == FileDisposition::Kind::Move || !settings.ingest_suspected_duplicates) {
    auto held = db::get_image_at_path(file.image_path);
    if (held.ok() && *held) {
      auto [id, path] = std::move(**held);
      if (kind == FileDisposition::Kind::Add ||
          folder_contains(settings.file_disposition.destination.path, file.image_path))
        return {FileResult::already_in_catalog(id, std::move(path)), {}};
      if (!settings.ingest_suspected_duplicates) return {FileResult::catalogued_in_place(id, std::move(path)), {}};
    }
  }
  if (!settings.ingest_suspected_duplicates) {
    if (auto earlier = earlier_image_of(file))
      return {FileResult::already_in_catalog(earlier->first, std::move(earlier->second)), {}};
  }
  if (kind == FileDisposition::Kind::Add) {
    logging::info(kLog, "File disposition add");
    return {std::nullopt, file};
  }
  const bool copy = kind == FileDisposition::Kind::Copy;
  auto placed = place_image(settings, settings.file_disposition.organize_by, settings.file_disposition.destination,
                            file, true);
  if (!placed.ok()) {
    logging::warn(kLog, std::string(copy ? "Error copying file: " : "Error moving file: ") + placed.error().debug);
    return {FileResult::failure(std::string(copy ? "Error copying file " : "Error moving file ") +
                                    utils::debug_quoted(placed.error().display),
                                file.source_image_path),
            {}};
  }
  Prepared prepared{std::nullopt, std::move(placed->record), true, {}};
  if (placed->source_left) {
    prepared.source_left = file.image_path;
    prepared.source_stamp = placed->source_stamp;
    prepared.made_copy = placed->made_copy;
  }
  return prepared;
}

// Files enter the catalog only once they and their names are on disk: a
// photographer who sees a photo in the catalog may wipe the card it came
// from, and a power loss must not then leave an empty or missing copy.
// A move across file systems removes its source only here, once its copy
// is flushed. A copy that cannot be flushed gets its failure and goes (the
// source is untouched); a renamed file stays where it is, so its row is
// written.
void make_placed_files_durable(FileDisposition::Kind kind, std::vector<Prepared>& pending) {
  std::vector<Prepared*> placed;
  std::vector<std::string> paths;
  for (auto& p : pending) {
    if (p.result || !p.placed) continue;
    placed.push_back(&p);
    paths.push_back(p.record.image_path);
  }
  if (paths.empty()) return;
  auto synced = make_durable(paths);
  // A test may hold the sources of copied moves here, between their copies
  // and their removal.
  if (std::any_of(placed.begin(), placed.end(), [](const Prepared* p) { return !p->source_left.empty(); }))
    held_steps::wait_while_held("move-source", platform::rt::CancellationToken());
  for (size_t i = 0; i < placed.size(); ++i) {
    Prepared& p = *placed[i];
    if (synced[i].ok()) {
      if (p.source_left.empty()) continue;
      auto removed = remove_moved_source(p.source_left, paths[i], p.source_stamp);
      if (removed.changed) {
        // The card holds a newer version than the copy: it stays there, and
        // the library keeps no copy that is not the card's photo (one an
        // earlier ingest left is not ours to remove).
        std::string why = removed.why + "; it was left where it is";
        if (p.made_copy && ::unlink(paths[i].c_str()) == 0) why += ", and its copy was removed";
        else why += ", and the file at " + paths[i] + " is an earlier version of it";
        logging::warn(kLog, "Error moving file: " + utils::debug_quoted(p.source_left) + ": " + why);
        p.result = FileResult::failure("Error moving file " + utils::debug_quoted("Error moving file " + why),
                                       p.record.source_image_path);
        continue;
      }
      if (!removed.removed) warn_source_kept(p.source_left, paths[i], removed.why);
      continue;
    }
    const auto& error = synced[i].error();
    if (kind != FileDisposition::Kind::Copy && p.source_left.empty()) {
      logging::warn(kLog,
                    "Could not flush the moved file " + utils::debug_quoted(paths[i]) + " to disk: " + error.debug);
      continue;
    }
    const bool copy = kind == FileDisposition::Kind::Copy;
    logging::warn(kLog, std::string(copy ? "Error copying file: " : "Error moving file: ") + error.debug);
    ::unlink(paths[i].c_str());
    p.result = FileResult::failure(std::string(copy ? "Error copying file " : "Error moving file ") +
                                       utils::debug_quoted("Error moving file " + error.display),
                                   p.record.source_image_path);
  }
}

// Enters the records into the catalog in one call and gives each its
// result, in order. A call that fails part-way is redone file by file, so
// every file gets its own true result (files already in are found again).
std::vector<FileResult> insert_records(FileDisposition::Kind kind,
                                       const std::vector<fs_helpers::LibraryFile>& records) {
  std::vector<FileResult> out;
  if (records.empty()) return out;
  auto inserted = intake::insert_images(records);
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
    out.push_back(FileResult::failure("Error inserting image into db " + utils::debug_quoted(inserted.error().display),
                                      records.front().source_image_path));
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
      out.push_back(FileResult::failure("Error inserting image into db", r.source_image_path));
    }
  }
  return out;
}

// The image files of one selected folder, the same records in the same
// order as fs_helpers::get_dir_image_files gives, with the look at each
// file's metadata (a system call and the record's texts) shared by a few
// threads: on a large card this listing would otherwise hold up every
// worker.
// Image files whose paths are not UTF-8 cannot enter the catalog, but are
// listed too, in walk order after the others, each with only its path: the
// ingest gives each of them its failure rather than leaving it behind
// unmentioned.
std::vector<fs_helpers::LibraryFile> list_image_files(const std::string& folder, bool include_subfolders) {
  std::vector<fs_helpers::DirEntry> entries, not_text;
  for (auto& e : fs_helpers::get_dir_entries(folder, include_subfolders, &not_text))
    if (image_helpers::is_image_file(e.path)) entries.push_back(std::move(e));
  std::vector<std::optional<fs_helpers::LibraryFile>> records(entries.size());
  constexpr size_t kStep = 64;
  std::atomic<size_t> next{0};
  auto look = [&] {
    for (size_t from; (from = next.fetch_add(kStep)) < entries.size();)
      for (size_t i = from; i < std::min(entries.size(), from + kStep); ++i)
        records[i] = fs_helpers::regular_file_to_library_file(entries[i]);
  };
  const size_t helpers = std::min<size_t>(3, entries.size() / (4 * kStep));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < helpers; ++t) threads.emplace_back(look);
  look();
  for (auto& t : threads) t.join();
  std::vector<fs_helpers::LibraryFile> out;
  out.reserve(records.size());
  for (auto& r : records)
    if (r) out.push_back(std::move(*r));
  for (const auto& e : not_text) {
    struct stat st {};
    if (!image_helpers::is_image_file(e.path) || ::stat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    fs_helpers::LibraryFile f;
    f.image_path = f.source_image_path = e.path.native();
    out.push_back(std::move(f));
  }
  return out;
}

// Why a copy or a move cannot go where the request says, if it cannot.
// Photos go only into a folder that names one place (an empty or relative
// one would depend on where the program was started), and only below it:
// the subfolder and the folders of the date pattern may nest, never lead
// out of it.
std::optional<std::string> destination_problem(const FileDisposition& disposition) {
  if (disposition.kind == FileDisposition::Kind::Add) return std::nullopt;
  const Destination& destination = disposition.destination;
  if (destination.path.empty() || destination.path.front() != '/')
    return "the destination folder " + utils::debug_quoted(destination.path) + " is not an absolute path";
  if (destination.subfolder)
    if (auto why = base::check_subfolder(*destination.subfolder)) return why;
  if (disposition.organize_by.kind == OrganizeBy::Kind::Date)
    if (auto why = base::check_subfolder(disposition.organize_by.date_format))
      return "the date format " + utils::debug_quoted(disposition.organize_by.date_format) + " cannot be used: " + *why;
  return std::nullopt;
}

// Where each photo of a move goes, as the workers will place it; a photo
// that cannot be placed is left out (it stays on the card).
std::vector<PlannedMove> planned_moves(const IngestSettings& settings,
                                       const std::vector<fs_helpers::LibraryFile>& files) {
  const auto& disposition = settings.file_disposition;
  std::vector<PlannedMove> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    if (!utils::is_valid_utf8(f.image_path)) continue;
    auto base = base_folder_of(settings.selected_folder_paths, f.image_path);
    if (!base) continue;
    auto target = fs_helpers::get_image_copy_path(*base, f.image_path, disposition.destination.path,
                                                  disposition.destination.subfolder.value_or(""),
                                                  disposition.organize_by);
    if (target.ok()) out.push_back({f.image_path, std::move(*target), f.file_created_time, f.file_modified_time});
  }
  return out;
}

}  // namespace

FileResult ingest_image(const IngestSettings& settings, const fs_helpers::LibraryFile& file) {
  std::vector<Prepared> one;
  one.push_back(prepare_image(settings, file));
  make_placed_files_durable(settings.file_disposition.kind, one);
  Prepared& p = one.front();
  if (p.result) return std::move(*p.result);
  return std::move(insert_records(settings.file_disposition.kind, {p.record}).front());
}

namespace {

// A worker's groups of copied or moved files, flushed to disk and entered
// into the catalog pipeline on a thread of their own, in the order they
// come, while the worker copies the next files: the disk writes one group
// while the next is read. A worker hands over its next group only once the
// last one is in, so it runs at most one group ahead of the disk.
class GroupFlusher {
 public:
  GroupFlusher(FileDisposition::Kind kind, IngestPipeline& pipeline)
      : kind_(kind), pipeline_(pipeline), thread_([this] { run(); }) {}
  ~GroupFlusher() { close(); }
  GroupFlusher(const GroupFlusher&) = delete;
  GroupFlusher& operator=(const GroupFlusher&) = delete;

  // Hands over a group whose first file is at `first`; waits while the
  // last one is not in yet.
  void submit(std::vector<Prepared> group, size_t first) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !waiting_ && !busy_; });
    waiting_.emplace(std::move(group), first);
    cv_.notify_all();
  }
  // Returns once every group handed over is flushed and entered.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Flushes the group's files and hands every one of them to the pipeline:
  // a result or a record to enter.
  static void enter(FileDisposition::Kind kind, IngestPipeline& pipeline, std::vector<Prepared>& group, size_t first) {
    make_placed_files_durable(kind, group);
    for (size_t k = 0; k < group.size(); ++k) {
      Prepared& p = group[k];
      if (p.result) pipeline.known(first + k, std::move(*p.result));
      else pipeline.insert(first + k, std::move(p.record));
    }
  }

 private:
  void run() {
    for (;;) {
      std::pair<std::vector<Prepared>, size_t> group;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || waiting_; });
        if (!waiting_) return;  // closed, and every group is in
        group = std::move(*waiting_);
        waiting_.reset();
        busy_ = true;
      }
      enter(kind_, pipeline_, group.first, group.second);
      {
        std::lock_guard lock(mu_);
        busy_ = false;
      }
      cv_.notify_all();
    }
  }

  FileDisposition::Kind kind_;
  IngestPipeline& pipeline_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<std::vector<Prepared>, size_t>> waiting_;
  bool busy_ = false;  // a group is being flushed and entered
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace

void ingest_images_internal(std::vector<fs_helpers::LibraryFile> files, size_t first,
                            std::shared_ptr<const IngestSettings> settings, IngestPipeline& pipeline,
                            platform::rt::CancellationToken token) {
  logging::info(kLog, "Thread " + thread_name() + ": Processing files " + std::to_string(files.size()));
  auto started = std::chrono::steady_clock::now();
  const auto kind = settings->file_disposition.kind;
  // Copied and moved files are flushed to disk in groups (their folders
  // once per group) before they go into the catalog pipeline; a group is
  // closed when it is full or has waited long enough for the page to see
  // progress. An added file has nothing to flush: it goes on at once.
  std::optional<GroupFlusher> flusher;
  if (kind != FileDisposition::Kind::Add) flusher.emplace(kind, pipeline);
  std::vector<Prepared> pending;
  size_t pending_first = first;
  auto group_started = std::chrono::steady_clock::now();
  auto flush = [&] {
    if (pending.empty()) return;
    const size_t length = pending.size();
    if (flusher) flusher->submit(std::move(pending), pending_first);
    else GroupFlusher::enter(kind, pipeline, pending, pending_first);
    pending_first += length;
    pending = {};
  };
  for (size_t i = 0; i < files.size(); ++i) {
    // A test may hold every worker still after its first file.
    if (i == 1) held_steps::wait_while_held("ingest", token);
    if (token.is_cancelled()) {
      logging::info(kLog, "Canceled");
      break;
    }
    if (pending.empty()) group_started = std::chrono::steady_clock::now();
    pending.push_back(prepare_image(*settings, files[i]));
    if (!flusher || pending.size() >= kPlaceGroup ||
        std::chrono::steady_clock::now() - group_started >= kPlaceGroupTime)
      flush();
  }
  flush();  // the last group, however small
  if (flusher) flusher->close();
  logging::info(kLog, "Time to ingest " + std::to_string(files.size()) + " images: " + elapsed_since(started));
}

utils::Status ingest_images(const IngestEvents& events, const IngestSettings& settings) {
  const auto& disposition = settings.file_disposition;
  if (auto why = destination_problem(disposition)) return utils::Error::text(*why);
  // Photos that an ingest cut short moved without their rows get them
  // first: this ingest of the same card would not find them there.
  (void)finish_interrupted_moves();
  // Selected folders may overlap (a card and its DCIM folder): each file
  // is gathered once, where it first comes.
  std::vector<fs_helpers::LibraryFile> gathered;
  std::unordered_set<std::string> seen;
  for (const auto& folder : settings.selected_folder_paths)
    for (auto& f : list_image_files(folder, settings.include_subfolders))
      if (seen.insert(f.image_path).second) gathered.push_back(std::move(f));
  if (!settings.selected_images.empty()) {
    std::unordered_set<std::string> wanted(settings.selected_images.begin(), settings.selected_images.end());
    // A file whose path is not text cannot have been chosen on the page,
    // which never lists it; it keeps its failure, so that a card is not
    // taken as emptied while it still holds photos.
    std::erase_if(gathered, [&](const fs_helpers::LibraryFile& f) {
      return utils::is_valid_utf8(f.image_path) && !wanted.count(f.image_path);
    });
  }
  const size_t n = gathered.size();
  if (n == 0) return utils::ok_status();
  std::optional<MoveJournal> journal;
  if (disposition.kind == FileDisposition::Kind::Move) {
    auto opened = MoveJournal::open(planned_moves(settings, gathered));
    if (!opened.ok()) return std::move(opened).error();
    journal.emplace(std::move(*opened));
  }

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
  // One catalog pipeline for the whole request, whatever the workers.
  IngestPipeline pipeline(n, disposition.kind, queue, token);

  std::vector<platform::rt::JoinHandle<void>> workers;
  for (size_t start = 0; start < n; start += plan.chunk) {
    size_t end = std::min(n, start + plan.chunk);
    std::vector<fs_helpers::LibraryFile> chunk(gathered.begin() + static_cast<std::ptrdiff_t>(start),
                                               gathered.begin() + static_cast<std::ptrdiff_t>(end));
    workers.push_back(platform::rt::spawn_task([chunk = std::move(chunk), start, shared, &pipeline, token]() mutable {
      ingest_images_internal(std::move(chunk), start, shared, pipeline, token);
    }));
  }

  // The progress task sends every batch it receives until the workers are
  // done and the queue is drained. It has a thread of its own rather than a
  // place in the runtime's queue: tasks that hold the runtime's running
  // slots while they wait outside it (for a catalog connection, say) would
  // hold it back there, and with it the writer, which waits for it to take
  // each commit's results, and so the whole ingest.
  std::thread progress([queue, n, &emit] {
    try {
      uint64_t received = 0;
      while (auto batch = queue.recv()) {
        received += batch->size();
        emit(progress_payload(*batch, batch_percent(received, n)));
      }
    } catch (...) {
      logging::warn(kLog, "Error sending progress updates");
    }
  });
  // However this call ends, the progress task is let go and waited for.
  struct EndProgress {
    BatchChannel& queue;
    std::thread& thread;
    ~EndProgress() {
      queue.close();
      if (thread.joinable()) thread.join();
    }
  } end_progress{queue, progress};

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
  pipeline.finish();  // every file entered and its result sent
  // A moved photo that did not get its row keeps the journal for the next
  // ingest or start, which enter it.
  if (journal && pipeline.not_entered() == 0) journal->close();
  queue.close();
  progress.join();
  emit(progress_payload({}, kLastPercent));
  logging::info(kLog, "Time to ingest " + std::to_string(n) + " images: " + elapsed_since(started));
  return utils::ok_status();
}

}  // namespace ingest
