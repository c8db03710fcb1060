#include "db/catalog_check.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace fs = std::filesystem;

namespace db {

namespace {

constexpr const char* kTarget = "Korvel::db";
constexpr const char* kBackupFolders = "backup_folders";
constexpr const char* kBackupPrefix = "korvel_catalog_backup_";
constexpr const char* kCleanEnd = "catalog_clean_end";

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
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

// Whether the catalog is as the last clean end of the program left it,
// with no write-ahead log beside it.
bool as_left_at_clean_end(const std::string& catalog, const fs::path& data_dir) {
  std::error_code ec;
  const fs::path log = catalog + "-wal";
  if (fs::exists(log, ec) && fs::file_size(log, ec) != 0) return false;
  const auto recorded = read_lines(data_dir / kCleanEnd);
  const std::string stamp = file_stamp(catalog);
  return !stamp.empty() && recorded.size() == 1 && recorded[0] == stamp;
}

// The newest backup in `folder` (by the time in its name); empty when none.
// Of two as new, the one of the folder remembered last.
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

utils::Error refusal(const std::string& catalog, const std::string& what, const fs::path& data_dir) {
  std::string text = "the catalog " + utils::debug_quoted(catalog) + " " + what +
                     ". Korvel does not start on it, so that nothing more is written into it. ";
  if (auto backup = newest_backup(data_dir)) {
    text += "The newest backup of this catalog is " + utils::debug_quoted(backup->name) + " in the folder " +
            utils::debug_quoted(backup->folder) +
            ": move the damaged catalog aside and copy that backup in its place as " +
            utils::debug_quoted(fs::path(catalog).filename().string()) + ".";
  } else {
    text +=
        "No backup of it is known in the folders where Korvel wrote backups before: move the catalog aside to "
        "start with an empty one, or put a backup in its place.";
  }
  return utils::Error::with_debug(text, text);
}

// Runs the quick check on the catalog without writing to it. Gives the
// findings when the file is damaged; none when it is sound, or when it
// cannot be read for another cause (not a database, locked), which the
// opening of the catalog then names.
std::optional<std::vector<std::string>> damage_of(const std::string& catalog) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(catalog.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    return std::nullopt;
  }
  sqlite3_busy_timeout(raw, 5000);
  std::vector<std::string> findings;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      findings.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  const std::string message = sqlite3_errmsg(raw);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
  if ((rc & 0xff) == SQLITE_CORRUPT) return std::vector<std::string>{message};
  if (rc != SQLITE_DONE) return std::nullopt;
  if (findings.size() == 1 && findings[0] == "ok") return std::nullopt;
  if (findings.empty()) findings.push_back("the check gave no answer");
  return findings;
}

}  // namespace

void record_clean_end(const std::string& catalog) {
  const fs::path file = fs::path(catalog).parent_path() / kCleanEnd;
  const std::string stamp = file_stamp(catalog);
  std::error_code ec;
  if (stamp.empty()) {
    fs::remove(file, ec);
    return;
  }
  const fs::path partial = file.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << stamp << "\n";
    out.flush();
    if (!out) {
      fs::remove(partial, ec);
      fs::remove(file, ec);
      return;
    }
  }
  fs::rename(partial, file, ec);
}

void remember_backup_folder(const std::string& folder) {
  const fs::path data_dir = fs::path(get_db_path()).parent_path();
  const fs::path file = data_dir / kBackupFolders;
  std::vector<std::string> folders = read_lines(file);
  folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
  folders.push_back(folder);
  const fs::path partial = data_dir / (std::string(kBackupFolders) + ".partial");
  {
    std::ofstream out(partial, std::ios::trunc);
    for (const auto& f : folders) out << f << "\n";
    out.flush();
    if (!out) {
      logging::warn(kTarget, "the backup folder cannot be remembered in " + utils::debug_quoted(file.string()));
      std::error_code ignore;
      fs::remove(partial, ignore);
      return;
    }
  }
  std::error_code ec;
  fs::rename(partial, file, ec);
  if (ec) logging::warn(kTarget, "the backup folder cannot be remembered: " + ec.message());
}

std::optional<KnownBackup> newest_backup(const fs::path& data_dir) {
  std::optional<KnownBackup> newest;
  for (const auto& folder : read_lines(data_dir / kBackupFolders)) {
    std::string name = newest_in(folder);
    if (!name.empty() && (!newest || name >= newest->name)) newest = KnownBackup{name, folder};
  }
  return newest;
}

Status check_catalog_at_start(const std::string& catalog, const fs::path& data_dir) {
  struct stat st {};
  if (::stat(catalog.c_str(), &st) != 0) return utils::ok_status();
  if (st.st_size == 0) {
    // An empty file is a new catalog only where there never was one.
    std::error_code ec;
    const bool log_beside = fs::file_size(catalog + "-wal", ec) > 0 && !ec;
    if (!log_beside && !newest_backup(data_dir)) return utils::ok_status();
    logging::error(kTarget, "the catalog file is empty, but this data folder has held a catalog");
    return refusal(catalog,
                   log_beside ? "is empty (0 bytes), but its write-ahead log is beside it"
                              : "is empty (0 bytes), but backups of a catalog of this data folder exist",
                   data_dir);
  }
  // The whole check reads every page (2 to 3 s for 100,000 images, 7 s
  // from a cold disk): it runs whenever the file is not exactly as the
  // last clean end left it (after a crash, a copy, a restore, another
  // program's write, and at the first start of this version).
  if (as_left_at_clean_end(catalog, data_dir)) {
    logging::info(kTarget, "The catalog is as the last clean end left it");
    return utils::ok_status();
  }
  const auto started = std::chrono::steady_clock::now();
  auto damage = damage_of(catalog);
  logging::info(kTarget, "Catalog checked in " +
                             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - started)
                                                .count()) +
                             " ms");
  if (!damage) return utils::ok_status();
  const std::string findings = findings_text(*damage);
  logging::error(kTarget, "the catalog is damaged: " + findings);
  return refusal(catalog, "is damaged (" + findings + ")", data_dir);
}

}  // namespace db
