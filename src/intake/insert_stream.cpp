/*
 * Adds files to the catalog on background threads and reports outcomes in the order the files were
 * handed in. An entry goes into queue_, which keeps that order, and into unread_ if it names a
 * file. Reader threads fill in its rows and mark it ready; a single writer thread takes ready
 * entries from the front and writes them in a batch. Outcomes are held back until that batch is
 * committed, so an addition is not reported before it is stored.
 */
#include "intake/insert.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/log.hpp"
#include "db/db.hpp"
#include "intake/file_metadata.hpp"

namespace intake {

namespace {

constexpr const char* kLog = "Korvel::db";

}  // namespace

using db::Batch;
using db::FileRows;
using db::WalCheckpointer;
using db::Written;
using utils::Error;

// Shared by queue_ and unread_. The writer reads the fields without the lock once it has seen
// ready under mu_, so a reader must not touch an entry after setting it.
struct InsertStream::Entry {
  std::size_t tag = 0;
  std::optional<fs_helpers::LibraryFile> file;  // none: passed through
  bool droppable = false;
  bool ready = false;    // read (or nothing to read)
  bool dropped = false;  // let go unread
  FileRows rows;
};

InsertStream::InsertStream(OnDone on_done, const InsertOptions& options, std::function<bool()> dropping)
    : on_done_(std::move(on_done)), options_(options), dropping_(std::move(dropping)) {
  unsigned n = options_.reader_threads;
  // hardware_concurrency may give 0 when the count is unknown; the clamp makes that 1 reader,
  // while 16 cores give 4.
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned i = 0; i < n; ++i) readers_.emplace_back([this] { read_loop(); });
  if (options_.checkpoint_aside) checkpointer_ = std::make_unique<WalCheckpointer>();
  writer_ = std::thread([this] { write_loop(); });
}

InsertStream::~InsertStream() {
  // Joins the threads first, because the writer's batch holds a raw pointer to the checkpointer.
  finish();
  checkpointer_.reset();  // the last checkpoint, once every commit is reported
}

void InsertStream::insert(std::size_t tag, fs_helpers::LibraryFile file, bool droppable) {
  auto e = std::make_shared<Entry>();
  e->tag = tag;
  e->file = std::move(file);
  e->droppable = droppable;
  {
    std::unique_lock lock(mu_);
    // Blocks the caller while kWindow entries wait for the writer, which limits how far the
    // readers can run ahead.
    space_cv_.wait(lock, [&] { return queue_.size() < kWindow; });
    queue_.push_back(e);
    unread_.push_back(std::move(e));
  }
  unread_cv_.notify_one();
}

void InsertStream::pass(std::size_t tag) {
  auto e = std::make_shared<Entry>();
  e->tag = tag;
  e->ready = true;
  {
    std::unique_lock lock(mu_);
    space_cv_.wait(lock, [&] { return queue_.size() < kWindow; });
    queue_.push_back(std::move(e));
  }
  ready_cv_.notify_one();
}

void InsertStream::finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  unread_cv_.notify_all();
  ready_cv_.notify_all();
  // Readers empty unread_ before they exit, and the writer needs their results to empty queue_.
  // The joinable checks make a repeated call, such as the destructor's, harmless.
  for (auto& t : readers_)
    if (t.joinable()) t.join();
  if (writer_.joinable()) writer_.join();
}

void InsertStream::read_loop() {
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      std::unique_lock lock(mu_);
      unread_cv_.wait(lock, [&] { return closing_ || !unread_.empty(); });
      if (unread_.empty()) return;
      e = std::move(unread_.front());
      unread_.pop_front();
    }
    // Asked here to save the read and again by the writer just before the write, so dropping_ has
    // to bear calls from several threads at once.
    const bool drop = e->droppable && dropping_ && dropping_();
    FileRows rows;
    if (!drop) rows = db::file_rows(*e->file, read_file_metadata(e->file->image_path));
    bool front;
    {
      std::lock_guard lock(mu_);
      e->rows = std::move(rows);
      e->dropped = drop;
      e->ready = true;
      // The writer waits for the front entry alone, so finishing a later one need not wake it.
      front = !queue_.empty() && queue_.front() == e;
    }
    if (front) ready_cv_.notify_one();
  }
}

void InsertStream::write_loop() {
  using Kind = InsertDone::Kind;
  Batch batch(db::get_write_pool(std::nullopt), options_, checkpointer_.get());
  // Outcomes not handed over yet; the Added ones of the open batch are
  // `in_batch` (their positions), and become Failed if it is lost.
  std::vector<InsertDone> pending;
  std::vector<std::size_t> in_batch;
  std::unordered_set<int64_t> batch_ids;
  auto group_started = std::chrono::steady_clock::now();

  auto fail_batch = [&](const Error& error) {
    for (std::size_t i : in_batch) {
      pending[i].kind = Kind::Failed;
      pending[i].image = {};
      pending[i].error = error;
    }
    in_batch.clear();
    batch_ids.clear();
  };
  // A failed commit turns the batch's Added outcomes into Failed before on_done_ sees them. The
  // callback runs on the writer thread with mu_ released, so a slow one holds up writing.
  auto deliver = [&] {
    if (batch.open()) {
      auto committed = batch.commit();
      if (!committed.ok()) {
        logging::warn(kLog, "Error committing added files " + committed.error().debug);
        fail_batch(committed.error());
      }
    }
    in_batch.clear();
    batch_ids.clear();
    if (pending.empty()) return;
    std::vector<InsertDone> out;
    out.swap(pending);
    on_done_(std::move(out));
  };

  std::deque<std::shared_ptr<Entry>> taken;
  for (;;) {
    if (taken.empty()) {
      std::unique_lock lock(mu_);
      auto go = [&] { return (!queue_.empty() && queue_.front()->ready) || (closing_ && queue_.empty()); };
      // Nothing waits long to be handed over: a group whose time is up
      // while the next file is still being read (or none has come) is
      // committed and reported first.
      if (!pending.empty()) {
        if (!ready_cv_.wait_until(lock, group_started + options_.batch_time, go)) {
          lock.unlock();
          deliver();
          continue;
        }
      } else {
        ready_cv_.wait(lock, go);
      }
      if (queue_.empty()) break;  // closing, and every file is done
      // Every file read so far at the front, in one go.
      while (!queue_.empty() && queue_.front()->ready) {
        // Stops at the first unready entry to keep the order: of ready, ready, unread, ready, two
        // are taken.
        taken.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      space_cv_.notify_all();
    }
    std::shared_ptr<Entry> e = std::move(taken.front());
    taken.pop_front();

    if (pending.empty()) group_started = std::chrono::steady_clock::now();
    if (!e->file) {
      pending.push_back({e->tag, Kind::Passed, {}, std::nullopt});
    } else if (e->dropped || (e->droppable && dropping_ && dropping_())) {
      // A dropped file leaves no outcome. If others are pending, control still reaches the time
      // check below, so a run of dropped files cannot delay their report.
      if (pending.empty()) continue;
    } else {
      Written w = db::write_file(batch, *e->file, e->rows, options_.follow_source);
      switch (w.kind) {
        case Written::Kind::Added:
          // The position the outcome is about to get: with two pending it is 2. Positions stay
          // valid because pending only grows until deliver swaps it out.
          in_batch.push_back(pending.size());
          batch_ids.insert(w.id);
          pending.push_back({e->tag, Kind::Added, {w.id, e->file->image_path}, std::nullopt});
          break;
        case Written::Kind::Found:
          // Found in rows of this very batch, it stands or falls with it.
          if (batch_ids.count(w.id)) in_batch.push_back(pending.size());
          pending.push_back({e->tag, Kind::Added, {w.id, e->file->image_path}, std::nullopt});
          break;
        case Written::Kind::Skipped: pending.push_back({e->tag, Kind::Skipped, {}, w.error}); break;
        case Written::Kind::Failed: pending.push_back({e->tag, Kind::Failed, {}, w.error}); break;
        case Written::Kind::Lost:
          fail_batch(*w.error);
          pending.push_back({e->tag, Kind::Failed, {}, w.error});
          break;
      }
    }
    if (pending.size() >= options_.batch_files ||
        std::chrono::steady_clock::now() >= group_started + options_.batch_time)
      deliver();
  }
  deliver();
  batch.restore_cache();
}

}  // namespace intake
