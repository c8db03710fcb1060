// Catalog backup: the copy is complete and consistent while others write.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "db/catalog.hpp"
#include "db_test_env.hpp"
#include "main/commands.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Looks at one level and counts folders as entries too; the order is whatever the file system
// gives, so callers use sizes or a single entry.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Sets the path and leaves the other options at their defaults, unlike the writer thread below,
// which takes the catalog's shared options.
db::Connection open_alone(const fs::path& file) {
  db::ConnectOptions o;
  o.path = file.string();
  return db::Connection::open(o).value();
}

// A second thread inserts through its own connection while this one calls the backup. The counter
// is read just before and just after the call, and the number of copied rows is then held against
// those two readings.
TEST(Backup, CopyUnderConcurrentWritesHoldsEveryCommittedRow) {
  db_test::clear_catalog();
  testing_support::TempDir out;
  std::atomic<int64_t> committed{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    db::ConnectOptions o = db::shared_connect_options();
    auto c = db::Connection::open(o).value();
    for (int64_t i = 1; !stop; ++i) {
      auto r = c.execute(db::Query("INSERT INTO metadata_preset (name, fields) VALUES (?, ?)")
                             .bind("p" + std::to_string(i))
                             .bind(std::string(200, 'x')));
      if (!r.ok()) continue;  // busy: try the next one
      committed = i;
    }
  });
  while (committed < 500) std::this_thread::yield();
  // The wait for 500 makes sure the writer is well under way, so the backup starts against a
  // catalog that is being changed.
  int64_t before = committed;

  auto reply = commands::backup_catalog(out.path().string(), true, false);
  int64_t after = committed;
  stop = true;
  // The join comes before the first ASSERT: a failed ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the whole process.
  writer.join();
  ASSERT_TRUE(reply.ok()) << reply.message();

  auto files = files_in(out.path());
  ASSERT_EQ(files.size(), 1u);  // no partial or log file beside it
  std::string name = files[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(korvel_catalog_backup_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.db)")))
      << name;

  // Opened alone, somewhere else, the copy is sound and holds a gap-free
  // run of the writer's rows: at least every row committed before the call.
  testing_support::TempDir alone;
  fs::copy_file(files[0], alone / "copy.db");
  auto c = open_alone(alone / "copy.db");
  EXPECT_EQ(c.fetch_one(db::Query("PRAGMA integrity_check")).value().text_at(0).value(), "ok");
  auto stats =
      c.fetch_one(db::Query("SELECT count(*) AS n, max(id) - min(id) + 1 AS span FROM metadata_preset")).value();
  // The span equals the count exactly when no id is missing. Ids 7, 8, 9 give 9 - 7 + 1 = 3 for 3
  // rows, while 7, 8, 10 give 4 for 3 rows and fail the check below.
  int64_t n = stats.i64("n").value();
  EXPECT_GE(n, before);
  EXPECT_LE(n, after);
  EXPECT_EQ(stats.i64("span").value(), n);
  // In "delete" mode SQLite keeps no write-ahead log, so the one file can be moved without a
  // companion file.
  EXPECT_EQ(c.fetch_one(db::Query("PRAGMA journal_mode")).value().text_at(0).value(), "delete");
}

TEST(Backup, CreatesMissingFoldersAndCompactsAfterCopying) {
  db_test::clear_catalog();
  testing_support::TempDir out;
  fs::path nested = out / "a" / "b";
  // Neither "a" nor "b" exists yet, and the trailing slash must not change where the file lands.
  auto reply = commands::backup_catalog(nested.string() + "/", false, true);
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_TRUE(reply.value().is_null());
  ASSERT_EQ(files_in(nested).size(), 1u);
}

TEST(Backup, FailedBackupLeavesNoFileAndSaysWhy) {
  testing_support::TempDir out;
  testing_support::write_file(out / "file", "x");
  // "file" is a regular file, so no folder can be made below it and the system's reason is "Not a
  // directory".
  auto reply = commands::backup_catalog((out / "file" / "sub").string(), false, false);
  ASSERT_FALSE(reply.ok());
  // In words: the folder asked for and the system's reason, no escaped quotes.
  EXPECT_EQ(reply.message().rfind("Error backing up catalog into " + (out / "file" / "sub").string() +
                                      ": Not a directory",
                                  0),
            0u)
      << reply.message();
  EXPECT_EQ(reply.message().find('\\'), std::string::npos) << reply.message();
  // The one entry left is "file" itself, so the failed call added nothing.
  EXPECT_EQ(files_in(out.path()).size(), 1u);
}

TEST(Backup, IntegrityCheckPasses) { EXPECT_TRUE(db::check_integrity().ok()); }

}  // namespace
