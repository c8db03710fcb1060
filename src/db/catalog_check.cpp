#include "db/catalog_check.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;

namespace db {

namespace {

constexpr const char* kTarget = "Korvel::db";
constexpr const char* kBackupFolders = "backup_folders";
constexpr const char* kBackupRecords = "backups_written";
constexpr const char* kBackupPrefix = "korvel_catalog_backup_";
constexpr const char* kCleanEnd = "catalog_clean_end";
constexpr const char* kIdentity = "catalog_identity";

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Said to the person at the terminal whatever the log level is: what the
// start does to the files of the data folder, and why it waits.
void tell(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Writes `text` as the whole of `file`, through a file of its own renamed
// over it, on disk before it returns. False when it cannot be written.
bool write_durably(const fs::path& file, const std::string& text) {
  const std::string partial = file.string() + ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(partial, file, ec);
  if (!ok || ec) {
    fs::remove(partial, ec);
    return false;
  }
  int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

// What identifies the catalog file as a clean end left it: any write, a
// copy or a restore in its place changes one of these.
std::string file_stamp(const std::string& catalog) {
  struct stat st {};
  if (::stat(catalog.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// Which file the catalog is, whatever is written into it: its device and
// inode, and the application id of its header (every backup carries one
// of its own, so a backup copied over the catalog in place differs too).
std::string file_identity(const std::string& catalog) {
  struct stat st {};
  if (::stat(catalog.c_str(), &st) != 0) return {};
  unsigned char header[72] = {};
  uint32_t app_id = 0;
  std::ifstream in(catalog, std::ios::binary);
  if (in.read(reinterpret_cast<char*>(header), sizeof header))
    app_id = (uint32_t{header[68]} << 24) | (uint32_t{header[69]} << 16) | (uint32_t{header[70]} << 8) | header[71];
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(app_id);
}

uint64_t size_or_zero(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Whether the catalog is as the last clean end of the program left it,
// with no write-ahead log beside it.
bool as_left_at_clean_end(const std::string& catalog, const fs::path& data_dir) {
  if (size_or_zero(catalog + "-wal") != 0) return false;
  const auto recorded = read_lines(data_dir / kCleanEnd);
  const std::string stamp = file_stamp(catalog);
  return !stamp.empty() && recorded.size() == 1 && recorded[0] == stamp;
}

// `t` in local time, as `format` (strftime) writes it.
std::string local_time_text(std::time_t t, const char* format = "%Y-%m-%d %H:%M:%S") {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A free name beside `file` for it set aside: "<name>.set-aside-<time>",
// with a number added when that is taken.
fs::path set_aside_name(const fs::path& file) {
  const std::string base = file.string() + ".set-aside-" + local_time_text(std::time(nullptr), "%Y-%m-%d_%H-%M-%S");
  std::error_code ec;
  fs::path name = base;
  for (int n = 2; fs::exists(fs::symlink_status(name, ec)); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// The photos in a backup file; -1 when it cannot be read as a catalog.
int64_t images_in(const std::string& file) {
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + file + "?immutable=1";
  int64_t images = -1;
  if (sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, "select count(*) from image", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      images = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(raw);
  return images;
}

// The newest backup in `folder` by the time in its name; empty when none.
std::string newest_in(const std::string& folder) {
  std::string newest;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kBackupPrefix, 0) != 0 || name.size() < 3 || name.compare(name.size() - 3, 3, ".db") != 0) continue;
    std::error_code type;
    if (!it->is_regular_file(type) || it->file_size(type) == 0) continue;
    newest = std::max(newest, name);
  }
  return newest;
}

// What the findings of a check say, the first few of them.
std::string findings_text(const std::vector<std::string>& findings) {
  constexpr size_t kShown = 3;
  std::string text;
  for (size_t i = 0; i < findings.size() && i < kShown; ++i) text += (i ? "; " : "") + findings[i];
  if (findings.size() > kShown)
    text += " (and " + std::string(findings.size() >= 100 ? "at least " : "") +
            std::to_string(findings.size() - kShown) + " more)";
  return text;
}

// Whether the data folder's records say that a catalog was there: a start
// of this version, a clean end, or a backup written.
bool has_held_a_catalog(const fs::path& data_dir) {
  std::error_code ec;
  for (const char* record : {kIdentity, kCleanEnd, kBackupRecords, kBackupFolders})
    if (fs::exists(data_dir / record, ec)) return true;
  return false;
}

std::string backup_advice(const std::string& catalog, const fs::path& data_dir, bool replacing) {
  const fs::path file(catalog);
  const std::string name = utils::debug_quoted(file.filename().string());
  const std::string logs = utils::debug_quoted(file.filename().string() + "-wal") + " and " +
                           utils::debug_quoted(file.filename().string() + "-shm");
  std::string text;
  if (auto backup = newest_backup(data_dir)) {
    text += "The newest backup of this catalog is " + utils::debug_quoted(backup->name) + " in the folder " +
            utils::debug_quoted(backup->folder);
    if (backup->images >= 0) text += " (it holds " + std::to_string(backup->images) + " photos";
    if (backup->images >= 0 && !backup->written.empty()) text += ", written " + backup->written;
    if (backup->images >= 0) text += ")";
    text += replacing
                ? ": move the damaged catalog " + name + " and its log files " + logs +
                      " (those that are there) out of the folder " + utils::debug_quoted(file.parent_path().string()) +
                      ", then copy that backup in its place as " + name + "."
                : ": move the log files " + logs + " (those that are there) out of the folder " +
                      utils::debug_quoted(file.parent_path().string()) + ", then copy that backup into it as " + name +
                      ".";
  } else {
    text += "No backup of it that holds photos is known in the folders where Korvel wrote backups before";
    text += replacing ? ": move the catalog " + name + " and its log files " + logs +
                            " aside and put a backup in its place, or start afresh as below."
                      : ": put a backup in its place as " + name + ", or start afresh as below.";
  }
  return text;
}

utils::Error refusal(const std::string& catalog, const std::string& what, const fs::path& data_dir,
                     bool replacing = true, bool offer_new = false) {
  std::string text = "the catalog " + utils::debug_quoted(catalog) + " " + what + ". " +
                     (replacing ? "Korvel does not start on it, so that nothing more is written into it. "
                                : "Korvel does not start on a new, empty catalog in its place. ") +
                     backup_advice(catalog, data_dir, replacing);
  if (offer_new)
    text +=
        " To start afresh with an empty catalog on purpose, start Korvel once with --new-catalog "
        "(korvel --new-catalog).";
  return utils::Error::with_debug(text, text);
}

enum class Finding { Sound, Damaged, Locked };
struct CheckOutcome {
  Finding finding = Finding::Sound;
  std::vector<std::string> findings;
};

std::string quoted_name(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// One number that `sql` answers; the result code of its statement.
int count_of(sqlite3* raw, const std::string& sql, int64_t& count) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    count = sqlite3_column_int64(stmt, 0);
    rc = SQLITE_DONE;
  }
  sqlite3_finalize(stmt);
  return rc;
}

// The names that `sql` lists in its column `column`; the result code.
int names_of(sqlite3* raw, const std::string& sql, int column, std::vector<std::string>& names,
             int skip_unless_zero = -1) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (skip_unless_zero >= 0 && sqlite3_column_int(stmt, skip_unless_zero) != 0) continue;
      const unsigned char* text = sqlite3_column_text(stmt, column);
      if (text) names.emplace_back(reinterpret_cast<const char*>(text));
    }
  }
  sqlite3_finalize(stmt);
  return rc;
}

// Every index against its table by the number of its entries: an index
// that misses rows of its table, or keeps entries of rows that are gone,
// has another count than the table. Reads the trees, not the rows' values,
// so it costs a part of the page check (the whole integrity check compares
// every row with every index, about three times the page check on 100,000
// images). Partial indexes are left out.
int index_count_findings(sqlite3* raw, std::vector<std::string>& findings) {
  std::vector<std::string> tables;
  int rc = names_of(raw, "select name from sqlite_schema where type = 'table' and name not like 'sqlite_%'", 0, tables);
  if (rc != SQLITE_DONE) return rc;
  for (const auto& table : tables) {
    std::vector<std::string> indexes;
    // pragma index_list: seq, name, unique, origin, partial
    if ((rc = names_of(raw, "pragma index_list(" + quoted_name(table) + ")", 1, indexes, 4)) != SQLITE_DONE) return rc;
    if (indexes.empty()) continue;
    int64_t rows = 0;
    if ((rc = count_of(raw, "select count(*) from " + quoted_name(table) + " not indexed", rows)) != SQLITE_DONE)
      return rc;
    for (const auto& index : indexes) {
      int64_t entries = 0;
      // The WHERE keeps SQLite's count shortcut, which takes the smallest
      // index whatever INDEXED BY names, out of it: the named index is read.
      if ((rc = count_of(raw,
                         "select count(*) from " + quoted_name(table) + " indexed by " + quoted_name(index) +
                             " where 1",
                         entries)) != SQLITE_DONE)
        return rc;
      if (entries != rows) findings.push_back("wrong # of entries in index " + index);
    }
  }
  return SQLITE_DONE;
}

// Runs the check on the catalog read-only. A file that is not a database
// (its header or first page damaged) is damaged; one that another program
// holds locked is said so.
CheckOutcome check_read_only(const std::string& catalog, CheckDepth depth) {
  CheckOutcome out;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(catalog.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::vector<std::string> findings;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(raw, 5000);
    // One read transaction for both checks: they see the same file.
    rc = sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK ? SQLITE_OK : sqlite3_errcode(raw);
    sqlite3_stmt* stmt = nullptr;
    if (rc == SQLITE_OK)
      rc = sqlite3_prepare_v2(raw, depth == CheckDepth::Whole ? "PRAGMA integrity_check" : "PRAGMA quick_check", -1,
                              &stmt, nullptr);
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        findings.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(stmt);
    if (rc == SQLITE_DONE && depth == CheckDepth::IndexCounts && findings.size() == 1 && findings[0] == "ok") {
      std::vector<std::string> indexes;
      rc = index_count_findings(raw, indexes);
      if (!indexes.empty()) findings = indexes;
    }
  }
  const std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
  sqlite3_close_v2(raw);
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    out.finding = Finding::Damaged;
    out.findings = {primary == SQLITE_NOTADB ? "its first page is not a database header: " + message : message};
  } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    out.finding = Finding::Locked;
  } else if (rc == SQLITE_DONE && !(findings.size() == 1 && findings[0] == "ok")) {
    out.finding = Finding::Damaged;
    out.findings = findings.empty() ? std::vector<std::string>{"the check gave no answer"} : findings;
  }
  return out;
}

// The indexes that the findings name, when every finding is of an index
// that disagrees with its table (its pages sound): those can be rebuilt
// from the tables with nothing lost. Empty otherwise.
std::vector<std::string> indexes_only(const std::vector<std::string>& findings) {
  static const std::regex kIndexFinding(
      R"(^(row [0-9]+ missing from index|wrong # of entries in index|non-unique entry in index) ([A-Za-z0-9_]+)$)");
  std::vector<std::string> indexes;
  for (const auto& finding : findings) {
    std::smatch m;
    if (!std::regex_match(finding, m, kIndexFinding)) return {};
    if (std::find(indexes.begin(), indexes.end(), m[2].str()) == indexes.end()) indexes.push_back(m[2].str());
  }
  return indexes;
}

std::string names_text(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + utils::debug_quoted(names[i]);
  return text;
}

// Rebuilds `indexes` from their tables; the failure's text when it cannot.
std::optional<std::string> rebuild_indexes(const std::string& catalog, const std::vector<std::string>& indexes) {
  sqlite3* raw = nullptr;
  std::optional<std::string> failure;
  if (sqlite3_open_v2(catalog.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    failure = raw ? sqlite3_errmsg(raw) : "out of memory";
  } else {
    sqlite3_busy_timeout(raw, 5000);
    std::string script = "BEGIN IMMEDIATE;";
    for (const auto& index : indexes) script += " REINDEX \"" + index + "\";";
    script += " COMMIT;";
    if (sqlite3_exec(raw, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      failure = sqlite3_errmsg(raw);
      sqlite3_exec(raw, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_close_v2(raw);
  return failure;
}

// A write-ahead log beside the catalog that was written for another file
// (a backup copied in over a crashed catalog, whose log stayed) is never
// applied to it: the log and its shared-memory file are set aside, kept.
void set_aside_foreign_log(const std::string& catalog, const fs::path& data_dir, bool whatever_it_is) {
  const fs::path log = catalog + "-wal";
  if (size_or_zero(log) == 0) return;
  if (!whatever_it_is) {
    const auto recorded = read_lines(data_dir / kIdentity);
    // A data folder of an earlier version does not know: its log is applied as before.
    if (recorded.size() != 1 || recorded[0] == file_identity(catalog)) return;
  }
  std::error_code ec;
  for (const fs::path& file : {log, fs::path(catalog + "-shm")}) {
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    const fs::path aside = set_aside_name(file);
    fs::rename(file, aside, ec);
    if (ec) {
      tell("Error: the log file " + utils::debug_quoted(file.string()) + " cannot be set aside: " + ec.message());
      continue;
    }
    tell("The log file " + utils::debug_quoted(file.string()) +
         (whatever_it_is ? " was left by an earlier catalog" : " was written for another catalog file") +
         ": it is not applied to the catalog and is kept as " + utils::debug_quoted(aside.string()));
  }
}

}  // namespace

std::string held_locked_text(const std::string& catalog) {
  return "the catalog " + utils::debug_quoted(catalog) +
         " is held locked by another program (an SQLite browser, a backup or sync tool): close that program, "
         "then start Korvel again. The catalog is left as it is.";
}

void record_clean_end(const std::string& catalog) {
  const fs::path file = fs::path(catalog).parent_path() / kCleanEnd;
  const std::string stamp = file_stamp(catalog);
  std::error_code ec;
  if (stamp.empty() || !write_durably(file, stamp + "\n")) fs::remove(file, ec);
}

void record_catalog_identity(const std::string& catalog) {
  const fs::path file = fs::path(catalog).parent_path() / kIdentity;
  const std::string identity = file_identity(catalog);
  if (identity.empty()) return;
  if (read_lines(file) == std::vector<std::string>{identity}) return;
  if (!write_durably(file, identity + "\n"))
    logging::warn(kTarget, "the catalog's identity cannot be recorded in " + utils::debug_quoted(file.string()));
}

void remember_backup_folder(const std::string& folder) {
  const fs::path data_dir = fs::path(get_db_path()).parent_path();
  const fs::path file = data_dir / kBackupFolders;
  std::vector<std::string> folders = read_lines(file);
  folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
  folders.push_back(folder);
  std::string text;
  for (const auto& f : folders) text += f + "\n";
  if (!write_durably(file, text))
    logging::warn(kTarget, "the backup folder cannot be remembered in " + utils::debug_quoted(file.string()));
}

void record_backup(const std::string& folder, const std::string& name, int64_t images) {
  const fs::path file = fs::path(get_db_path()).parent_path() / kBackupRecords;
  Json record = {{"name", name}, {"folder", folder}, {"images", images}, {"time", std::time(nullptr)}};
  // One line appended: a line cut short by a crash is not read back.
  const std::string line = record.dump() + "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) logging::warn(kTarget, "the backup cannot be recorded in " + utils::debug_quoted(file.string()));
}

std::optional<KnownBackup> newest_backup(const fs::path& data_dir) {
  const auto records = read_lines(data_dir / kBackupRecords);
  if (!records.empty()) {
    // The order written, not the time in a name: a clock put back, or a
    // folder that other data folders write into too, do not mislead it.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      Json record = Json::parse(*it, nullptr, false);
      if (!record.is_object() || !record.contains("name") || !record["name"].is_string() ||
          !record.contains("folder") || !record["folder"].is_string())
        continue;
      KnownBackup backup{record["name"].get<std::string>(), record["folder"].get<std::string>(), -1, {}};
      const std::string path = (fs::path(backup.folder) / backup.name).string();
      if (size_or_zero(path) == 0) continue;
      // What the file holds now: another backup of the same name may
      // have replaced it since.
      backup.images = images_in(path);
      if (backup.images <= 0) continue;
      if (record.contains("time") && record["time"].is_number_integer())
        backup.written = local_time_text(static_cast<std::time_t>(record["time"].get<int64_t>()));
      return backup;
    }
    return std::nullopt;
  }
  std::optional<KnownBackup> newest;
  for (const auto& folder : read_lines(data_dir / kBackupFolders)) {
    std::string name = newest_in(folder);
    if (!name.empty() && (!newest || name >= newest->name)) newest = KnownBackup{name, folder, -1, {}};
  }
  return newest;
}

std::optional<std::vector<std::string>> catalog_damage(const std::string& catalog, CheckDepth depth) {
  auto out = check_read_only(catalog, depth);
  if (out.finding == Finding::Sound) return std::nullopt;
  if (out.finding == Finding::Locked) return std::vector<std::string>{"locked"};
  return out.findings;
}

Status check_catalog_at_start(const std::string& catalog, const fs::path& data_dir, const StartChoice& choice) {
  struct stat st {};
  const bool missing = ::stat(catalog.c_str(), &st) != 0;
  if (missing && errno != ENOENT) return utils::ok_status();  // the opening names the cause
  if (missing || st.st_size == 0) {
    // A missing or empty file is a new catalog only where there never was
    // one, or where the person asked for a new one.
    const bool log_beside = size_or_zero(catalog + "-wal") > 0;
    if (choice.new_catalog) {
      set_aside_foreign_log(catalog, data_dir, true);
      if (has_held_a_catalog(data_dir)) tell("Starting afresh on a new, empty catalog, as asked (--new-catalog)");
      return utils::ok_status();
    }
    const std::string state = missing ? "is not there" : "is empty (0 bytes)";
    if (log_beside) {
      logging::error(kTarget, "the catalog file " + state + ", but its write-ahead log is beside it");
      return refusal(catalog, state + ", but its write-ahead log is beside it", data_dir, !missing, true);
    }
    if (!has_held_a_catalog(data_dir)) return utils::ok_status();
    logging::error(kTarget, "the catalog file " + state + ", but this data folder has held a catalog");
    const bool backups = newest_backup(data_dir).has_value();
    return refusal(catalog,
                   state + (backups ? ", but backups of a catalog of this data folder exist"
                                    : ", but this data folder has held a catalog"),
                   data_dir, !missing, true);
  }
  set_aside_foreign_log(catalog, data_dir, false);
  // The whole check reads every page and every index: it runs whenever
  // the file is not exactly as the last clean end left it (after a crash,
  // a copy, a restore, another program's write, and at the first start of
  // this version).
  if (as_left_at_clean_end(catalog, data_dir)) {
    logging::info(kTarget, "The catalog is as the last clean end left it");
    return utils::ok_status();
  }
  tell("Checking the catalog " + utils::debug_quoted(catalog) +
       " after an unclean end (the program was not closed as usual); this may take a few seconds");
  // What the check itself makes beside the catalog goes again when the
  // catalog is refused: the files are left as they were.
  std::error_code ec;
  const bool had_log = fs::exists(fs::symlink_status(catalog + "-wal", ec));
  const bool had_shm = fs::exists(fs::symlink_status(catalog + "-shm", ec));
  const auto started = std::chrono::steady_clock::now();
  auto outcome = check_read_only(catalog, CheckDepth::IndexCounts);
  logging::info(kTarget, "Catalog checked in " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count()) +
                             " ms");
  if (outcome.finding == Finding::Sound) return utils::ok_status();
  if (!had_log && size_or_zero(catalog + "-wal") == 0) fs::remove(catalog + "-wal", ec);
  if (!had_shm) fs::remove(catalog + "-shm", ec);
  if (outcome.finding == Finding::Locked) {
    const std::string text = held_locked_text(catalog);
    return utils::Error::with_debug(text, text);
  }
  const std::string findings = findings_text(outcome.findings);
  logging::error(kTarget, "the catalog is damaged: " + findings);
  const auto indexes = indexes_only(outcome.findings);
  if (!indexes.empty() && choice.repair) {
    record_catalog_identity(catalog);
    if (auto failed = rebuild_indexes(catalog, indexes)) {
      const std::string text = "the catalog " + utils::debug_quoted(catalog) + " is damaged (" + findings +
                               "), and its indexes cannot be rebuilt: " + *failed + ". " +
                               backup_advice(catalog, data_dir, true);
      return utils::Error::with_debug(text, text);
    }
    auto again = check_read_only(catalog, CheckDepth::IndexCounts);
    if (again.finding == Finding::Sound) {
      tell("The catalog's " + std::string(indexes.size() == 1 ? "index " : "indexes ") + names_text(indexes) +
           (indexes.size() == 1 ? " was" : " were") +
           " rebuilt from the catalog's tables, as asked (--repair-catalog)");
      return utils::ok_status();
    }
    return refusal(catalog, "is still damaged after its indexes were rebuilt (" + findings_text(again.findings) + ")",
                   data_dir);
  }
  auto refused = refusal(catalog, "is damaged (" + findings + ")", data_dir);
  if (indexes.empty()) return refused;
  // Nothing but indexes out of step: rebuilt from the tables, they lose
  // nothing, where a backup loses every change since it was written.
  const std::string text = refused.display + " The damage is only in the " +
                           (indexes.size() == 1 ? "index " : "indexes ") + names_text(indexes) +
                           ", which can be rebuilt from the catalog's tables with nothing lost: before restoring a "
                           "backup, start Korvel once with --repair-catalog (korvel --repair-catalog) to rebuild " +
                           (indexes.size() == 1 ? "it." : "them.");
  return utils::Error::with_debug(text, text);
}

}  // namespace db
