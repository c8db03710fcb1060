// A catalog replaced, emptied, deleted or found damaged, through the real
// binary: the start never mixes a backup with the log of another file,
// never begins an empty catalog silently where one was, names the newest
// backup of its own data folder that holds photos, and a run that met a
// damaged file is checked again at the next start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <ctime>
#include <set>
#include <thread>

#include "support/korvel_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::KorvelServer;
using testing_support::ServeOptions;

namespace {

const std::string kCatalogName = "korvel_database.db";

fs::path catalog_of(const fs::path& home) { return home / "in.dravel.korvel" / kCatalogName; }

// `count` copies of one camera photo in `folder`.
void photos_in(const fs::path& folder, int count) {
  static const std::string jpeg = testing_support::read_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg");
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) testing_support::write_file(folder / ("p" + std::to_string(i) + ".jpg"), jpeg);
}

// The photos of `folder` as the catalog lists them (none when it does not
// know the folder).
Json listed(const KorvelServer& k, const fs::path& folder) {
  Json r = k.call("get_catalog_dir_images", testing_support::dir_images(folder));
  EXPECT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
  return r.contains("ok") ? r["ok"] : Json::array();
}

size_t rated(const Json& images) {
  size_t n = 0;
  for (const auto& image : images)
    if (image.value("rating", 0) > 0) ++n;
  return n;
}

// Adds the photos of `folder` to the catalog and rates the first `rate`.
void add_and_rate(const KorvelServer& k, const fs::path& folder, size_t count, size_t rate) {
  Json added = k.call("get_dir_images", testing_support::dir_images(folder));
  ASSERT_TRUE(added.contains("ok") && added["ok"].size() == count) << added.dump().substr(0, 300);
  for (size_t i = 0; i < rate; ++i)
    ASSERT_TRUE(k.call("update_image_rating", {{"imageId", added["ok"][i]["id"]}, {"rating", 4}}).contains("ok"));
}

// Writes a backup into `folder`; its file name. Waits for the next second
// first, so that no two backups of a test share a name.
std::string backup_into(const KorvelServer& k, const fs::path& folder) {
  static std::time_t last = 0;
  while (std::time(nullptr) <= last) std::this_thread::sleep_for(50ms);
  last = std::time(nullptr);
  std::set<std::string> before;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) before.insert(e.path().filename().string());
  Json r = k.call("backup_catalog",
                  {{"backupPath", folder.string()}, {"checkIntegrity", false}, {"optimizeCatalog", false}});
  EXPECT_TRUE(r.contains("ok")) << r;
  for (const auto& e : fs::directory_iterator(folder))
    if (!before.count(e.path().filename().string())) return e.path().filename().string();
  ADD_FAILURE() << "no backup file was written";
  return {};
}

// A start that is refused: exit 1, no address; its standard error.
std::string refused_start(const fs::path& home, ServeOptions options = {}) {
  KorvelServer k(home, options);
  EXPECT_FALSE(k.up()) << "no address is printed: " << k.first_line;
  EXPECT_EQ(k.process().wait(120s), 1);
  return k.process().stderr_text();
}

std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

std::string newest_text(const std::string& name, const fs::path& folder) {
  return "The newest backup of this catalog is \"" + name + "\" in the folder \"" + folder.string() + "\"";
}

}  // namespace

// A run killed with its changes in the log; the catalog found emptied and
// restored from a backup as a person does it from the refusal's first
// words (the file moved aside, the backup copied in, the log left where it
// was). The log, written for the crashed file, is not applied to the
// backup: the start serves exactly the backup's photos and marks, and
// keeps the log under a name of its own.
TEST(CatalogRestore, ABackupCopiedInBesideTheCrashedRunsLogServesOnlyTheBackup) {
  testing_support::TempDir home("korvel-restore"), photos("korvel-restore-photos"), backups("korvel-restore-backups");
  const fs::path catalog = catalog_of(home.path());
  photos_in(photos / "first", 150);
  photos_in(photos / "later", 100);
  std::string backup;
  {
    KorvelServer k(home.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    add_and_rate(k, photos / "first", 150, 50);
    backup = backup_into(k, backups.path());
    add_and_rate(k, photos / "later", 100, 50);
    Json first = listed(k, photos / "first");
    for (size_t i = 50; i < 100; ++i)
      ASSERT_TRUE(k.call("update_image_rating", {{"imageId", first[i]["id"]}, {"rating", 2}}).contains("ok"));
    ASSERT_GT(fs::file_size(catalog.string() + "-wal"), 0u) << "the crashed run's changes are in its log";
    k.kill();
  }
  const uintmax_t log_size = fs::file_size(catalog.string() + "-wal");

  // The catalog emptied (a disk that lost it): the refusal names the log
  // and the shared-memory file beside the catalog in its advice.
  testing_support::write_file(catalog, "");
  const std::string err = refused_start(home.path());
  EXPECT_NE(err.find("Error: the catalog \"" + catalog.string() + "\" is empty (0 bytes)"), std::string::npos) << err;
  EXPECT_NE(err.find(newest_text(backup, backups.path())), std::string::npos) << err;
  EXPECT_NE(err.find("\"" + kCatalogName + "-wal\" and \"" + kCatalogName + "-shm\""), std::string::npos) << err;
  EXPECT_EQ(fs::file_size(catalog.string() + "-wal"), log_size) << "the refused start left the log as it was";

  fs::rename(catalog, home.path() / "emptied.db");
  fs::copy_file(backups / backup, catalog);
  KorvelServer k(home.path());
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  const Json first = listed(k, photos / "first");
  EXPECT_EQ(first.size(), 150u);
  EXPECT_EQ(rated(first), 50u) << "the marks are the backup's";
  EXPECT_EQ(listed(k, photos / "later").size(), 0u) << "no photo of the crashed run's log";
  Json check = k.call("backup_catalog", {{"backupPath", (backups / "checked").string()},
                                         {"checkIntegrity", true},
                                         {"optimizeCatalog", false}});
  EXPECT_TRUE(check.contains("ok")) << check;

  // The crashed run's log is kept, whole, under a name of its own.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(catalog.parent_path()))
    if (e.path().filename().string().rfind(kCatalogName + "-wal.set-aside-", 0) == 0) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fs::file_size(kept[0]), log_size);
  EXPECT_NE(k.process().stderr_text().find("was written for another catalog file: it is not applied to the catalog "
                                           "and is kept as \"" +
                                           kept[0].string() + "\""),
            std::string::npos)
      << k.process().stderr_text();
}

// A catalog file deleted from a data folder that knows its backups: the
// start is refused, naming the newest backup that holds photos (not a
// newer, empty one written since), and says how to start afresh; started
// so on purpose, the new catalog works.
TEST(CatalogRestore, ADeletedCatalogIsNotReplacedByAnEmptyOneWithoutAWord) {
  testing_support::TempDir home("korvel-deleted"), photos("korvel-deleted-photos"), backups("korvel-deleted-backups");
  const fs::path catalog = catalog_of(home.path());
  photos_in(photos.path(), 20);
  std::string with_photos;
  {
    KorvelServer k(home.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    add_and_rate(k, photos.path(), 20, 5);
    with_photos = backup_into(k, backups.path());
    (void)k.call("plugin:process|exit", {{"code", 0}}, 30s);
    EXPECT_EQ(k.process().wait(120s), 0);
  }
  for (const char* file : {"", "-wal", "-shm"}) fs::remove(catalog.string() + file);

  const std::string advice = "start Korvel once with --new-catalog";
  std::string err = refused_start(home.path());
  EXPECT_NE(err.find("Error: the catalog \"" + catalog.string() + "\" is not there"), std::string::npos) << err;
  EXPECT_NE(err.find("Korvel does not start on a new, empty catalog in its place"), std::string::npos) << err;
  EXPECT_NE(err.find(newest_text(with_photos, backups.path()) + " (it holds 20 photos"), std::string::npos) << err;
  EXPECT_NE(err.find(advice), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(catalog)) << "the refused start made no catalog";

  // Started afresh on purpose: an empty catalog, and its backup is empty.
  std::string empty;
  {
    ServeOptions fresh;
    fresh.args.push_back("--new-catalog");
    KorvelServer k(home.path(), fresh);
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    EXPECT_EQ(listed(k, photos.path()).size(), 0u);
    empty = backup_into(k, backups.path());
    k.kill();
  }
  // A second start needs no flag; emptied again, the refusal names the
  // backup that holds photos, not the newer empty one.
  {
    KorvelServer k(home.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
  }
  testing_support::write_file(catalog, "");
  err = refused_start(home.path());
  EXPECT_NE(err.find(newest_text(with_photos, backups.path())), std::string::npos) << err;
  EXPECT_EQ(err.find(empty), std::string::npos) << err;

  // The backup copied in as the text says: its photos and marks.
  fs::remove(catalog);
  for (const char* log : {"-wal", "-shm"}) fs::remove(catalog.string() + log);
  fs::copy_file(backups / with_photos, catalog);
  KorvelServer k(home.path());
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  const Json images = listed(k, photos.path());
  EXPECT_EQ(images.size(), 20u);
  EXPECT_EQ(rated(images), 5u);
}

// Two data folders write their backups into one folder: each names its
// own backup, even where the other's is newer.
TEST(CatalogRestore, DataFoldersSharingABackupFolderNameTheirOwnBackups) {
  testing_support::TempDir first("korvel-shared-a"), second("korvel-shared-b"), photos("korvel-shared-photos"),
      backups("korvel-shared-backups");
  photos_in(photos / "a", 3);
  photos_in(photos / "b", 5);
  std::string of_first, of_second;
  for (auto [home, folder, count, name] :
       {std::tuple{&first, "a", size_t{3}, &of_first}, std::tuple{&second, "b", size_t{5}, &of_second}}) {
    KorvelServer k(home->path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    add_and_rate(k, photos / folder, count, 0);
    *name = backup_into(k, backups.path());
    (void)k.call("plugin:process|exit", {{"code", 0}}, 30s);
    EXPECT_EQ(k.process().wait(120s), 0);
  }
  ASSERT_LT(of_first, of_second) << "the other data folder's backup is the newer";
  testing_support::write_file(catalog_of(first.path()), "");
  const std::string err = refused_start(first.path());
  EXPECT_NE(err.find(newest_text(of_first, backups.path()) + " (it holds 3 photos"), std::string::npos) << err;
  EXPECT_EQ(err.find(of_second), std::string::npos) << err;
}

// A run that met "database disk image is malformed" does not record a
// clean end: the next start checks the file and refuses it, where it
// would otherwise have been taken as the clean end left it.
TEST(CatalogRestore, ARunThatMetADamagedCatalogIsCheckedAtTheNextStart) {
  testing_support::TempDir home("korvel-malformed"), photos("korvel-malformed-photos");
  const fs::path catalog = catalog_of(home.path());
  photos_in(photos.path(), 300);
  {
    KorvelServer k(home.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    add_and_rate(k, photos.path(), 300, 0);
    ::kill(k.pid(), SIGTERM);
    ASSERT_EQ(k.process().wait(120s), 128 + SIGTERM);
  }
  {
    KorvelServer k(home.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    EXPECT_EQ(k.process().stderr_text().find("Checking the catalog"), std::string::npos)
        << "a clean end is not checked again";
    // Every page after the schema's is damaged under the running program.
    std::string bytes = testing_support::read_file(catalog);
    const size_t page = 4096;
    for (size_t at = 3 * page + 1000; at + 200 < bytes.size(); at += page)
      for (size_t i = 0; i < 200; ++i) bytes[at + i] = static_cast<char>(0x5a ^ i);
    {
      std::FILE* f = std::fopen(catalog.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      std::fclose(f);
    }
    // The connections read the file again once their cached pages go.
    bool malformed = false;
    for (auto end = std::chrono::steady_clock::now() + 120s; !malformed && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      Json r = k.call("get_catalog_dir_images", testing_support::dir_images(photos.path()));
      malformed = r.contains("err") && r["err"].get<std::string>().find("malformed") != std::string::npos;
    }
    ASSERT_TRUE(malformed) << "the damage was met";
    ::kill(k.pid(), SIGTERM);
    ASSERT_EQ(k.process().wait(120s), 128 + SIGTERM);
  }
  const std::string err = refused_start(home.path());
  EXPECT_NE(err.find("Checking the catalog \"" + catalog.string() + "\" after an unclean end"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: the catalog \"" + catalog.string() + "\" is damaged ("), std::string::npos) << err;
}

// A catalog whose first page is damaged is refused as damaged with its
// newest backup, and the check leaves nothing beside it; one that another
// program holds locked is said so.
TEST(CatalogRestore, AHeaderDamagedOrLockedCatalogIsToldInPlainWords) {
  testing_support::TempDir home("korvel-header"), photos("korvel-header-photos"), backups("korvel-header-backups");
  const fs::path catalog = catalog_of(home.path());
  photos_in(photos.path(), 4);
  std::string backup;
  {
    KorvelServer k(home.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    add_and_rate(k, photos.path(), 4, 1);
    backup = backup_into(k, backups.path());
    k.kill();  // the log stays: the next start checks the file
  }
  {
    SCOPED_TRACE("held locked by another program");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(catalog.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    const std::string err = refused_start(home.path());
    EXPECT_NE(err.find("Error: the catalog \"" + catalog.string() + "\" is held locked by another program"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("(code: 5)"), std::string::npos) << err;
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  {
    SCOPED_TRACE("its first page damaged");
    {
      KorvelServer k(home.path());  // the log goes into the file
      ASSERT_TRUE(k.up()) << k.process().stderr_text();
      (void)k.call("plugin:process|exit", {{"code", 0}}, 30s);
      EXPECT_EQ(k.process().wait(120s), 0);
    }
    std::string bytes = testing_support::read_file(catalog);
    for (size_t i = 0; i < 100; ++i) bytes[i] = static_cast<char>(0xa5 ^ i);
    testing_support::write_file(catalog, bytes);
    const auto before = files_in(catalog.parent_path());
    const std::string err = refused_start(home.path());
    EXPECT_NE(err.find("Error: the catalog \"" + catalog.string() + "\" is damaged (its first page is not a database"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(newest_text(backup, backups.path())), std::string::npos) << err;
    EXPECT_EQ(files_in(catalog.parent_path()), before) << "the check left files beside the catalog";
    EXPECT_TRUE(testing_support::read_file(catalog) == bytes) << "the catalog's bytes changed";
  }
}

// Indexes out of step with their tables after a crash (their pages sound):
// the refusal says that only they are damaged and how to have them rebuilt
// without a backup; asked so, the start rebuilds them and serves every
// photo and mark.
TEST(CatalogRestore, IndexesOutOfStepWithTheirTablesAreRebuiltWhenAsked) {
  testing_support::TempDir home("korvel-reindex"), photos("korvel-reindex-photos");
  const fs::path catalog = catalog_of(home.path());
  photos_in(photos.path(), 30);
  {
    KorvelServer k(home.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    add_and_rate(k, photos.path(), 30, 10);
    k.kill();
  }
  {
    // Two indexes swap their trees: each now holds as many entries as the
    // other's table has rows (30 photos, one folder).
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(catalog.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA writable_schema = ON; "
                           "UPDATE sqlite_schema SET rootpage = (SELECT sum(rootpage) FROM sqlite_schema WHERE name "
                           "IN ('image_rating', 'idx_folders_path')) - rootpage WHERE name IN ('image_rating', "
                           "'idx_folders_path');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  const std::string err = refused_start(home.path());
  EXPECT_NE(err.find("Error: the catalog \"" + catalog.string() + "\" is damaged (wrong # of entries in index "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("The damage is only in the indexes \"idx_folders_path\" and \"image_rating\""), std::string::npos)
      << err;
  EXPECT_NE(err.find("start Korvel once with --repair-catalog"), std::string::npos) << err;

  ServeOptions repair;
  repair.args.push_back("--repair-catalog");
  KorvelServer k(home.path(), repair);
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  EXPECT_NE(k.process().stderr_text().find("rebuilt from the catalog's tables, as asked (--repair-catalog)"),
            std::string::npos)
      << k.process().stderr_text();
  const Json images = listed(k, photos.path());
  EXPECT_EQ(images.size(), 30u);
  EXPECT_EQ(rated(images), 10u);
  Json check = k.call("backup_catalog", {{"backupPath", (home / "checked").string()},
                                         {"checkIntegrity", true},
                                         {"optimizeCatalog", false}});
  EXPECT_TRUE(check.contains("ok")) << check;
}
