#include "ingest/move_journal.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "db/db.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "fs_helpers/settle.hpp"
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

Json move_entry(const PlannedMove& m) {
  Json entry = Json::array({m.from, m.to});
  // The card file's times follow the two paths; a journal of an earlier
  // build has the two paths only.
  if (!m.created.empty() || !m.modified.empty()) {
    entry.push_back(m.created);
    entry.push_back(m.modified);
  }
  return entry;
}

std::string journal_text(const std::vector<PlannedMove>& moves) {
  Json list = Json::array();
  for (const auto& m : moves) list.push_back(move_entry(m));
  return Json({{"moves", std::move(list)}}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<PlannedMove> move_from_json(const Json& m) {
  if (!m.is_array() || (m.size() != 2 && m.size() != 4)) return std::nullopt;
  for (const auto& part : m)
    if (!part.is_string()) return std::nullopt;
  PlannedMove move{m[0].get<std::string>(), m[1].get<std::string>(), {}, {}};
  if (m.size() == 4) {
    move.created = m[2].get<std::string>();
    move.modified = m[3].get<std::string>();
  }
  return move;
}

// What could be read of one journal.
struct JournalRead {
  std::vector<PlannedMove> moves;
  bool whole = false;
  std::string why;  // when not whole
};

// The end of the JSON array or object that begins at `at`, strings
// skipped; npos when the text ends first.
size_t end_of_value(const std::string& text, size_t at) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string::npos;
}

// The moves that a damaged journal still holds whole, from its start up to
// the first that is cut or cannot be read.
std::vector<PlannedMove> salvage_moves(const std::string& text) {
  std::vector<PlannedMove> out;
  size_t at = text.find("\"moves\"");
  if (at == std::string::npos) return out;
  at = text.find('[', at);
  if (at == std::string::npos) return out;
  ++at;
  for (;;) {
    at = text.find_first_not_of(" \t\r\n,", at);
    if (at == std::string::npos || text[at] != '[') return out;
    const size_t end = end_of_value(text, at);
    if (end == std::string::npos) return out;
    Json entry = Json::parse(text.substr(at, end - at), nullptr, false);
    auto move = entry.is_discarded() ? std::nullopt : move_from_json(entry);
    if (!move) return out;
    out.push_back(std::move(*move));
    at = end;
  }
}

JournalRead read_journal(const fs::path& path) {
  JournalRead read;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    read.why = fs_helpers::os_error(errno).display;
    return read;
  }
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read.why = fs_helpers::os_error(errno).display;
      ::close(fd);
      read.moves = salvage_moves(text);
      return read;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("moves") && j["moves"].is_array()) {
    read.whole = true;
    for (const auto& m : j["moves"]) {
      auto move = move_from_json(m);
      if (!move) {
        read.whole = false;
        break;
      }
      read.moves.push_back(std::move(*move));
    }
    if (read.whole) return read;
  }
  read.why = text.empty() ? "it is empty" : "it is cut short or damaged";
  read.moves = salvage_moves(text);
  return read;
}

bool is_active(const std::string& path) {
  std::lock_guard lock(g_active_mu);
  return g_active.count(path) > 0;
}

// Writes `moves` as a whole journal at `path` (replacing one there), by way
// of a part file, flushed with its name.
int write_journal_at(const fs::path& path, const std::vector<PlannedMove>& moves) {
  const fs::path folder = path.parent_path();
  const std::string name = path.filename().string();
  const fs::path part = folder / ("." + name.substr(0, name.size() - std::string(kSuffix).size()) + ".part");
  ::unlink(part.c_str());
  int err = write_flushed(part, journal_text(moves));
  if (err == 0 && ::rename(part.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(part.c_str());
    return err;
  }
  return sync_folder(folder);
}

// Sets a journal that cannot be read whole aside under a name of its own,
// after writing the moves that could be read from it into a new journal
// beside it; the new journal's path, or none when nothing could be read or
// the journal cannot be set aside now (it then stays where it is).
std::optional<fs::path> set_aside(const fs::path& path, const JournalRead& read, FinishedMoves& done) {
  const std::string name = path.filename().string();
  std::optional<fs::path> salvaged;
  if (!read.moves.empty()) {
    const fs::path again = path.parent_path() /
                           (name.substr(0, name.size() - std::string(kSuffix).size()) + "-readable" + kSuffix);
    if (int err = write_journal_at(again, read.moves); err != 0) {
      logging::warn(kLog, "The ingest journal " + utils::debug_quoted(path.string()) + " cannot be read (" + read.why +
                              "), and what could be read of it cannot be written down again: " +
                              fs_helpers::os_error(err).display + "; it stays as it is for the next start");
      return std::nullopt;
    }
    salvaged = again;
  }
  fs::path aside;
  int err = EEXIST;
  for (int n = 1; n < 100 && err == EEXIST; ++n) {
    aside = path.parent_path() / (name + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".unreadable");
    err = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  }
  if (err != 0) {
    if (salvaged) ::unlink(salvaged->c_str());
    logging::warn(kLog, "The ingest journal " + utils::debug_quoted(path.string()) + " cannot be read (" + read.why +
                            ") and cannot be set aside: " + fs_helpers::os_error(err).display +
                            "; it stays as it is for the next start");
    return std::nullopt;
  }
  (void)sync_folder(path.parent_path());
  ++done.set_aside;
  logging::warn(kLog, "The ingest journal " + utils::debug_quoted(path.string()) + " cannot be read (" + read.why +
                          "): it is kept as " + utils::debug_quoted(aside.string()) + ". " +
                          (salvaged ? std::to_string(read.moves.size()) +
                                          " moves could be read from it and are finished as those of any journal; "
                                          "photos of the moves after them that are in the library without catalog "
                                          "rows are added by synchronising their folder"
                                    : std::string("Nothing could be read from it: photos that its ingest moved into "
                                                  "the library without catalog rows are added by synchronising the "
                                                  "library folder")));
  return salvaged;
}

// Finishes one journal; whether it may go.
bool finish_journal(const fs::path& path, const std::vector<PlannedMove>& moves, FinishedMoves& done) {
  fs_helpers::Waiting waiting("The ingest journal " + utils::debug_quoted(path.string()));
  std::vector<fs_helpers::LibraryFile> records;
  for (const auto& m : moves) {
    // Still on the card: the next ingest of the card takes it.
    if (fs_helpers::look_at_file(m.from).presence == fs_helpers::Presence::Present) continue;
    const fs_helpers::Look target = fs_helpers::look_at_file(m.to);
    if (target.presence == fs_helpers::Presence::Unknown) {
      waiting.add(m.to, target.why);
      continue;
    }
    // Never placed in the library: nothing of it to enter.
    if (target.presence == fs_helpers::Presence::Gone) continue;
    // In the library: entered, also when the card cannot be looked at now
    // (a photo on the card as well is then known to the next ingest of
    // the card by its source path).
    struct stat st {};
    if (::lstat(m.to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto record = fs_helpers::regular_file_to_library_file(fs_helpers::DirEntry{m.to, false, 0});
    if (!record) {
      waiting.add(m.to, "it cannot be read");
      continue;
    }
    record->source_image_path = m.from;
    // An ingest records the card file's times, not those of the copy.
    if (!m.created.empty()) record->file_created_time = m.created;
    if (!m.modified.empty()) record->file_modified_time = m.modified;
    records.push_back(std::move(*record));
  }
  bool whole = true;
  if (!records.empty()) {
    // A photo catalogued on the card before it was moved keeps its image:
    // its row follows it rather than a second one being made.
    intake::InsertOptions moved;
    moved.follow_source = true;
    auto entered = intake::insert_images(records, moved);
    if (entered.ok()) done.entered += entered->size();
    if (!entered.ok() || entered->size() < records.size()) {
      logging::warn(kLog, "The photos moved by an ingest that was cut short (journal " +
                              utils::debug_quoted(path.string()) + ") cannot all be entered into the catalog yet: " +
                              (entered.ok() ? std::string("some rows were refused") : entered.error().display));
      whole = false;
    } else {
      logging::warn(kLog, "An ingest that was cut short had moved " + std::to_string(records.size()) +
                              " photos into the library before their catalog rows were written: they are in the "
                              "catalog now");
    }
  }
  if (!waiting.empty()) {
    waiting.log_waiting(kLog);
    whole = false;
  }
  return whole;
}

bool inside(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return folder.back() == '/' || path[folder.size()] == '/';
}

// The journals of ingests no longer running, whole names only; part files
// that were never finished writing (their ingest moved nothing) go.
std::vector<fs::path> left_journals(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> journals;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.size() > 5 && name.front() == '.' && name.ends_with(".part")) {
      if (!is_active((folder / (name.substr(1, name.size() - 6) + kSuffix)).string())) ::unlink(p.c_str());
      continue;
    }
    if (name.ends_with(kSuffix) && !is_active(p.string())) journals.push_back(p);
  }
  std::sort(journals.begin(), journals.end());
  return journals;
}

}  // namespace

utils::Result<MoveJournal> MoveJournal::open(const std::vector<PlannedMove>& moves) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = journal_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return journal_error(folder, ec.value());
  const std::string text = journal_text(moves);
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
  for (fs::path p : left_journals(journal_folder())) {
    JournalRead read = read_journal(p);
    if (!read.whole) {
      if (read.why == fs_helpers::os_error(ENOENT).display) continue;  // gone meanwhile
      auto salvaged = set_aside(p, read, done);
      if (!salvaged) {
        ++done.kept;
        continue;
      }
      p = *salvaged;
    }
    if (finish_journal(p, read.moves, done)) {
      ::unlink(p.c_str());
      ++done.journals;
    } else {
      ++done.kept;
    }
  }
  return done;
}

bool remove_folder_with_journals(const std::string& folder, const std::function<bool()>& remove) {
  std::lock_guard finishing(g_finish_mu);
  if (!remove()) return false;
  size_t forgotten = 0;
  for (const fs::path& p : left_journals(journal_folder())) {
    JournalRead read = read_journal(p);
    if (!read.whole) continue;  // set aside at the next finishing
    std::vector<PlannedMove> kept;
    for (auto& m : read.moves)
      if (!inside(m.to, folder)) kept.push_back(std::move(m));
    if (kept.size() == read.moves.size()) continue;
    forgotten += read.moves.size() - kept.size();
    if (kept.empty()) {
      ::unlink(p.c_str());
      (void)sync_folder(p.parent_path());
    } else if (int err = write_journal_at(p, kept); err != 0) {
      logging::warn(kLog, "The ingest journal " + utils::debug_quoted(p.string()) +
                              " cannot be rewritten without the photos of the folder removed from the catalog: " +
                              fs_helpers::os_error(err).display);
    }
  }
  if (forgotten > 0)
    logging::warn(kLog, std::to_string(forgotten) + " photos that an ingest cut short had moved into " +
                            utils::debug_quoted(folder) +
                            " will not be entered into the catalog, since that folder was removed from it: they "
                            "stay on disk where they are");
  return true;
}

}  // namespace ingest
