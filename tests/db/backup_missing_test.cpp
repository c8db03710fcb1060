// A backup with no catalog file is a failure, and writes nothing.
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "main/commands.hpp"
#include "support/test_support.hpp"
#include "utils/result.hpp"

namespace {

testing_support::TempDir* g_dir = nullptr;

TEST(BackupWithoutCatalog, FailsAndWritesNothing) {
  testing_support::TempDir out;
  auto reply = commands::backup_catalog(out.path().string(), false, false);
  ASSERT_FALSE(reply.ok());
  // The cause holds the quoted path from db::get_db_path(), while the folder in front of it is the
  // plain text passed in.
  std::string cause = "Database file does not exist at " + utils::debug_quoted(db::get_db_path());
  EXPECT_EQ(reply.message(), "Error backing up catalog into " + out.path().string() + ": " + cause);
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  EXPECT_FALSE(std::filesystem::exists(db::get_db_path()));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testing_support::TempDir dir("korvel-db-nocatalog");
  g_dir = &dir;
  // The data directory must be set before RUN_ALL_TESTS, because the test reads db::get_db_path()
  // and expects nothing to exist there, neither before nor after the failed backup.
  db::use_data_dir(dir.path() / "data");
  return RUN_ALL_TESTS();
}
