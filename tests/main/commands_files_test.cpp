/*
 * Runs the folder listing, folder import and image deletion commands against a catalog database,
 * photo files on disk and a stored vector index. The tests share one catalog and one index path,
 * so each works in a temporary folder of its own, and the deletion tests start by removing the
 * index file. Replies are checked against the state behind them: files on disk, rows counted by
 * SQL, and labels read back from the index. For deletion, a step that fails is expected in the
 * reply's "errors" list while the reply itself stays ok.
 */
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/delete.hpp"
#include "intake/insert.hpp"
#include "db/library_files.hpp"
#include "support/files_test_support.hpp"
#include "main/commands.hpp"
#include "semantic_search/vector_index.hpp"
#include "support/catalog_environment.hpp"
#include "support/test_support.hpp"
#include "main/app_handle.hpp"
#include "semantic_search/vector_index.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Evaluated during static initialisation, before the tests run. The callback points the app handle
// at "data" and "res" inside the environment's temporary folder, which keeps the commands off real
// user data.
const auto* const catalog =
    testing_support::add_catalog_environment("korvel-files-commands", [](const testing_support::TempDir& dir) {
      korvel::set_app_handle(platform::make_detached_app(dir.path() / "data", dir.path() / "res"));
    });

// Gives the single number a one-parameter query selects. A failed query marks the test as failed
// and gives -1, which no real count can equal.
int64_t count(const std::string& sql, const std::string& bind) {
  db::Query q(sql);
  q.bind(bind);
  auto r = db::get_read_pool().fetch_one(q);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r->i64_at(0) : -1;
}

// The ASSERT leaves only this helper: after a failed statement the calling test still goes on.
void execute(const std::string& sql) {
  auto r = db::get_write_pool().execute(db::Query(sql));
  ASSERT_TRUE(r.ok()) << r.error().display;
}

// The copies have the same bytes and differ only in path. Copying to a name that already exists
// throws, so names must be unique within a folder.
fs::path sample_copy(const TempDir& dir, const std::string& folder, const std::string& name) {
  fs::path dest_dir = dir / folder;
  fs::create_directories(dest_dir);
  fs::path to = dest_dir / name;
  fs::copy_file(testing_support::photos_dir() / "jpg/Canon_40D.jpg", to);
  return to;
}

// The image ids in the index, in stored order. A failed load gives {-1} rather than an empty list,
// so a test expecting no vectors cannot pass on an index that did not load.
std::vector<int64_t> index_labels() {
  auto index = semantic_search::load_index();
  if (!index.ok()) return {-1};
  return std::vector<int64_t>((*index)->id_map.begin(), (*index)->id_map.end());
}

TEST(GetImagesInFolder, MarksFilesInTheCatalog) {
  TempDir dir;
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) sample_copy(dir, "f", n);
  sample_copy(dir, "f/sub", "d.jpg");
  fs::path f = dir / "f";
  auto disk = fs_helpers::get_dir_image_files(f.string(), false);
  ASSERT_TRUE(disk.ok());
  std::vector<fs_helpers::LibraryFile> two;
  for (const auto& file : *disk)
    if (file.original_file_name != "b.jpg") two.push_back(file);
  ASSERT_TRUE(intake::insert_images(two).ok());
  // d.jpg is in the catalog too, so its false mark in the recursive listing comes from comparing
  // with the folder's own rows, not from a missing row.
  ASSERT_TRUE(intake::insert_images({*fs_helpers::dir_entry_to_library_file({f / "sub/d.jpg", false, 1})}).ok());

  for (bool sub : {false, true}) {
    auto reply = commands::get_images_in_folder(f.string(), sub);
    ASSERT_TRUE(reply.ok());
    const Json& list = reply.value();
    ASSERT_EQ(list.size(), sub ? 4u : 3u);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& e = list[i];
      // The order of keys is part of the check: sorted by name, "in_db" would come first.
      ASSERT_EQ(e.begin().key(), "library_file");
      // Entries must come in the same order as the disk listing, since both are read at index i.
      EXPECT_EQ(e["library_file"], fs_helpers::to_json((*fs_helpers::get_dir_image_files(f.string(), sub))[i]));
      std::string name = e["library_file"]["original_file_name"];
      // Files of subfolders are compared with the folder's own rows only.
      bool want = name == "a.jpg" || name == "c.jpg";
      EXPECT_EQ(e["in_db"], want) << name;
    }
  }
  auto unknown = commands::get_images_in_folder((dir / "f/sub").string() + "/", false);
  ASSERT_TRUE(unknown.ok());
  ASSERT_EQ(unknown.value().size(), 1u);
  EXPECT_EQ(unknown.value()[0]["in_db"], false);  // byte for byte: the trailing "/" differs
  auto missing = commands::get_images_in_folder((dir / "nope").string(), true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value(), Json::array());
}

TEST(GetDirImages, AddsANewFolderOnce) {
  TempDir dir;
  sample_copy(dir, "new", "one.jpg");
  sample_copy(dir, "new", "two.jpg");
  fs::path folder = dir / "new";
  auto first = commands::get_dir_images(folder.string(), "default", "asc", db::Filters{}, false);
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_EQ(first.value().size(), 2u);
  EXPECT_EQ(first.value()[0]["capture_time"], "2008:05:30 15:56:01");
  // The folder now holds catalog files: the disk is not walked again.
  sample_copy(dir, "new", "three.jpg");
  auto second = commands::get_dir_images(folder.string(), "default", "asc", db::Filters{}, false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().size(), 2u);
  // Counts the rows themselves, which shows that three.jpg was not added, rather than merely left
  // out of the reply.
  EXPECT_EQ(count("select count(*) from library_file where image_path like ?", folder.string() + "/%"), 2);
  auto empty = commands::get_dir_images((dir / "none").string(), "default", "asc", db::Filters{}, false);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), Json::array());
}

// Three photos with their rows, one tag and one vector each. The tests rely on ids_[i] belonging
// to paths_[i].
class DeleteImages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The index path is the same for each test, so labels from an earlier one would otherwise show
    // up in index_labels.
    fs::remove(*semantic_search::get_index_file_path());
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) paths_.push_back(sample_copy(dir_, "del", n));
    std::vector<fs_helpers::LibraryFile> files;
    for (const auto& p : paths_) files.push_back(*fs_helpers::dir_entry_to_library_file({p, false, 1}));
    auto added = intake::insert_images(files);
    ASSERT_TRUE(added.ok());
    for (const auto& [id, path] : *added) {
      ids_.push_back(static_cast<uint32_t>(id));
      execute("INSERT INTO tag (image_id, tag_name) values (" + std::to_string(id) + ", 'kw')");
      // The vectors are identical; the tests tell them apart by label alone.
      std::vector<float> v(semantic_search::kEmbeddingDimension, 0.1f);
      ASSERT_TRUE(semantic_search::add_embeddings_to_index({v}, {id}).ok());
    }
  }
  // An untouched image gives 4: one row each in exif, iptc, tag and image. A deleted one gives 0.
  int64_t rows_of(uint32_t id) {
    std::string s = std::to_string(id);
    int64_t n = 0;
    for (const char* t : {"exif", "iptc", "tag"})
      n += count(std::string("select count(*) from ") + t + " where image_id=?", s);
    return n + count("select count(*) from image where id=?", s);
  }
  TempDir dir_;
  std::vector<fs::path> paths_;
  std::vector<uint32_t> ids_;
};

TEST_F(DeleteImages, FilesRowsAndVectorsGo) {
  // 999999 stands for an id the catalog does not hold; it must neither add an error nor stop the
  // others.
  auto reply = commands::delete_images({ids_[0], ids_[2], 999999});
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply.value().dump(), R"({"errors":[]})");
  EXPECT_FALSE(fs::exists(paths_[0]));
  EXPECT_TRUE(fs::exists(paths_[1]));
  EXPECT_FALSE(fs::exists(paths_[2]));
  EXPECT_EQ(rows_of(ids_[0]), 0);
  EXPECT_EQ(rows_of(ids_[1]), 4);
  EXPECT_EQ(rows_of(ids_[2]), 0);
  EXPECT_EQ(index_labels(), (std::vector<int64_t>{ids_[1]}));
}

TEST_F(DeleteImages, UndeletableFileIsReportedAndTheRestGoesOn) {
  fs::remove(paths_[0]);
  fs::create_directory(paths_[0]);  // a folder where the file was
  // With a file inside, the folder cannot be removed by a plain, non-recursive delete either.
  write_file(paths_[0] / "inside", "x");
  fs::remove(paths_[1]);  // already gone: skipped silently
  auto reply = commands::delete_images(ids_);
  ASSERT_TRUE(reply.ok());
  const Json& errors = reply.value()["errors"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Failed to delete file " + paths_[0].string() + ": Is a directory (os error 21)");
  for (uint32_t id : ids_) EXPECT_EQ(rows_of(id), 0);
  EXPECT_TRUE(index_labels().empty());
}

TEST_F(DeleteImages, IndexThatCannotBeReplacedIsReported) {
  std::string index = *semantic_search::get_index_file_path();
  fs::remove(index);
  // A non-empty folder at the index path cannot be read as an index or replaced by a file.
  fs::create_directory(index);
  write_file(fs::path(index) / "x", "x");
  auto reply = commands::delete_images({ids_[0]});
  // Cleared before the assertions, because a failed ASSERT would leave the folder behind and the
  // next SetUp's fs::remove throws on a non-empty one.
  fs::remove_all(index);
  ASSERT_TRUE(reply.ok());
  const Json& errors = reply.value()["errors"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].get<std::string>().rfind("Error removing images from faiss index ", 0), 0u);
  EXPECT_EQ(rows_of(ids_[0]), 0);  // the rows are gone all the same
}

TEST_F(DeleteImages, FailedRowDeleteKeepsTheVectors) {
  // The trigger aborts deletes from library_file, so the database step fails while the statements
  // themselves are valid.
  execute("CREATE TRIGGER keep_files BEFORE DELETE ON library_file BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto reply = commands::delete_images({ids_[0], ids_[1]});
  // Dropped before the first ASSERT: the catalog is shared, and a trigger left in it would break
  // later deletions.
  execute("DROP TRIGGER keep_files");
  ASSERT_TRUE(reply.ok());
  const Json& errors = reply.value()["errors"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].get<std::string>().rfind("Error deleting images from database ", 0), 0u);
  EXPECT_EQ(rows_of(ids_[0]), 4);
  EXPECT_EQ(index_labels().size(), 3u);  // their vectors stay with their rows
}

TEST_F(DeleteImages, ManyIdsBeyondTheBindLimit) {
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 40000; ++i) many.push_back(1000000 + i);
  // The one real id comes last, after 40000 unknown ones. SQLite's usual limit is 32766 parameters
  // per statement, so this id is reached only if the list is not bound whole or cut short.
  many.push_back(ids_[1]);
  auto reply = commands::delete_images(many);
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_EQ(reply.value()["errors"], Json::array());
  EXPECT_EQ(rows_of(ids_[1]), 0);
  EXPECT_FALSE(fs::exists(paths_[1]));
  EXPECT_EQ(index_labels(), (std::vector<int64_t>{ids_[0], ids_[2]}));
}

}  // namespace
