#include "ingest/move_journal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/log.hpp"
#include "db/db.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "intake/insert.hpp"
#include "utils/json.hpp"

namespace ingest {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "Korvel::ingest";
constexpr const char* kSuffix = ".moves";

// The journals of the ingests running in this process: never finished
// from under them.
std::mutex g_active_mu;
std::set<std::string> g_active;

// One finishing at a time: the start's and those of the ingests.
std::mutex g_finish_mu;

fs::path journal_folder() { return fs::path(db::get_db_path()).parent_path() / "ingest-moves"; }

int sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return err;
}

// Writes `text` whole into the new file `path` and flushes it.
int write_flushed(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  for (size_t done = 0; done < text.size() && err == 0;) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

utils::Error journal_error(const fs::path& folder, int err) {
  return utils::Error::text("the moves cannot be recorded in " + utils::debug_quoted(folder.string()) +
                            " before they start: " + fs_helpers::os_error(err).display);
}

std::optional<std::vector<PlannedMove>> read_journal(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  Json j = Json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("moves") || !j["moves"].is_array()) return std::nullopt;
  std::vector<PlannedMove> out;
  for (const auto& m : j["moves"]) {
    if (!m.is_array() || m.size() != 2 || !m[0].is_string() || !m[1].is_string()) return std::nullopt;
    out.push_back({m[0].get<std::string>(), m[1].get<std::string>()});
  }
  return out;
}

bool is_active(const std::string& path) {
  std::lock_guard lock(g_active_mu);
  return g_active.count(path) > 0;
}

// Finishes one journal; whether it may go.
bool finish_journal(const fs::path& path, FinishedMoves& done) {
  auto moves = read_journal(path);
  // A journal is given its name only once it is whole: one that cannot be
  // read was damaged on the disk, and tells nothing more.
  if (!moves) {
    logging::warn(kLog, "The ingest journal " + utils::debug_quoted(path.string()) + " cannot be read: removed");
    return true;
  }
  std::vector<fs_helpers::LibraryFile> records;
  for (const auto& m : *moves) {
    struct stat st {};
    // Still on the card (or on a card that is not there): the next ingest
    // of the card takes it.
    if (::lstat(m.from.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::lstat(m.to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto record = fs_helpers::regular_file_to_library_file(fs_helpers::DirEntry{m.to, false, 0});
    if (!record) continue;
    record->source_image_path = m.from;
    records.push_back(std::move(*record));
  }
  if (records.empty()) return true;
  // A photo catalogued on the card before it was moved keeps its image:
  // its row follows it rather than a second one being made.
  intake::InsertOptions moved;
  moved.follow_source = true;
  auto entered = intake::insert_images(records, moved);
  if (!entered.ok() || entered->size() < records.size()) {
    logging::warn(kLog, "The photos moved by an ingest that was cut short (journal " +
                            utils::debug_quoted(path.string()) + ") cannot all be entered into the catalog yet: " +
                            (entered.ok() ? std::string("some rows were refused") : entered.error().display));
    if (entered.ok()) done.entered += entered->size();
    return false;
  }
  done.entered += entered->size();
  logging::warn(kLog, "An ingest that was cut short had moved " + std::to_string(records.size()) +
                          " photos into the library before their catalog rows were written: they are in the "
                          "catalog now");
  return true;
}

}  // namespace

utils::Result<MoveJournal> MoveJournal::open(const std::vector<PlannedMove>& moves) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = journal_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return journal_error(folder, ec.value());
  Json list = Json::array();
  for (const auto& m : moves) list.push_back(Json::array({m.from, m.to}));
  const std::string text = Json({{"moves", std::move(list)}}).dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = "ingest-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" +
                             std::to_string(counter.fetch_add(1));
    const fs::path final_path = folder / (name + kSuffix);
    const fs::path part = folder / ("." + name + ".part");
    {
      std::lock_guard lock(g_active_mu);
      g_active.insert(final_path.string());
    }
    MoveJournal journal(final_path.string());  // unregisters on every way out
    int err = write_flushed(part, text);
    if (err == EEXIST) continue;
    if (err != 0) {
      ::unlink(part.c_str());
      return journal_error(folder, err);
    }
    // The journal is found only under its whole name, and that name is on
    // the disk before the first photo moves.
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
      err = errno;
      ::unlink(part.c_str());
      if (err == EEXIST) continue;
      return journal_error(folder, err);
    }
    err = sync_folder(folder);
    if (err == 0) return journal;
    journal.close();
    return journal_error(folder, err);
  }
  return journal_error(folder, EEXIST);
}

MoveJournal::MoveJournal(MoveJournal&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

MoveJournal::~MoveJournal() {
  if (path_.empty()) return;
  std::lock_guard lock(g_active_mu);
  g_active.erase(path_);
}

void MoveJournal::close() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  std::lock_guard lock(g_active_mu);
  g_active.erase(path_);
  path_.clear();
}

FinishedMoves finish_interrupted_moves() {
  std::lock_guard finishing(g_finish_mu);
  FinishedMoves done;
  const fs::path folder = journal_folder();
  std::error_code ec;
  std::vector<fs::path> journals;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.size() > 5 && name.front() == '.' && name.ends_with(".part")) {
      // A journal that was never finished writing: its ingest moved nothing.
      if (!is_active((folder / (name.substr(1, name.size() - 6) + kSuffix)).string())) ::unlink(p.c_str());
      continue;
    }
    if (name.ends_with(kSuffix) && !is_active(p.string())) journals.push_back(p);
  }
  for (const auto& p : journals) {
    if (finish_journal(p, done)) {
      ::unlink(p.c_str());
      ++done.journals;
    } else {
      ++done.kept;
    }
  }
  return done;
}

}  // namespace ingest
