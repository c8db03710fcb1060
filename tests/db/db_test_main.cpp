/*
 * Runs the database tests against one catalog in a temporary folder. main makes that folder, opens
 * the database in it and points the vector index there before the first test starts. The helpers
 * reach the catalog through the write pool, so they work only after that, and rows stay from test
 * to test until clear_catalog() is called.
 */
#include <gtest/gtest.h>

#include "db_test_env.hpp"
#include "support/test_support.hpp"
#include "semantic_search/vector_index.hpp"

namespace db_test {

namespace {
// Borrowed from main, which owns the folder until the tests have run; null before that, so
// data_dir() must not be called during static initialisation.
testing_support::TempDir* g_dir = nullptr;
}

const std::filesystem::path& data_dir() { return g_dir->path(); }

void clear_catalog() {
  auto pool = db::get_write_pool();
  auto st = pool.acquire().value()->execute_script(
      "DELETE FROM tag; DELETE FROM exif; DELETE FROM iptc; DELETE FROM image_embedding; DELETE FROM image;"
      "DELETE FROM library_file; DELETE FROM folder; DELETE FROM metadata_preset; DELETE FROM thumbnail;");
  ASSERT_TRUE(st.ok()) << st.error().display;
}

int64_t add_image(const std::string& path, const std::string& folder) {
  auto pool = db::get_write_pool();
  // One connection serves the whole function, because last_insert_rowid() answers for its own
  // connection only.
  auto c = pool.acquire();
  EXPECT_TRUE(c.ok());
  (void)(*c)->execute(db::Query("INSERT OR IGNORE INTO folder (name, path) VALUES (?, ?)").bind(folder).bind(folder));
  auto fid = (*c)->fetch_one(db::Query("SELECT id FROM folder WHERE path=?").bind(folder)).value().i64("id").value();
  std::string name = std::filesystem::path(path).filename().string();
  auto lf = (*c)->execute(db::Query("INSERT INTO library_file (original_file_name, base_name, extension, image_path, "
                                    "source_image_path, folder_id) VALUES (?, ?, 'jpg', ?, ?, ?)")
                              .bind(name)
                              .bind(name)
                              .bind(path)
                              .bind(path)
                              .bind(fid));
  EXPECT_TRUE(lf.ok()) << lf.error().display;
  int64_t lf_id = (*c)->last_insert_rowid();
  auto im = (*c)->execute(db::Query("INSERT INTO image (library_file_id) VALUES (?)").bind(lf_id));
  EXPECT_TRUE(im.ok());
  return (*c)->last_insert_rowid();
}

}  // namespace db_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  testing_support::TempDir dir("korvel-db-test");
  db_test::g_dir = &dir;
  db::init(dir.path() / "data");
  semantic_search::set_index_folder(dir.path() / "data");
  return RUN_ALL_TESTS();
}
