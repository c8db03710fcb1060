// Whole-catalog image lists through the real binary: a reply of several
// megabytes, sent in pieces, arrives as exactly the text of its value, and a
// record that cannot be written as JSON fails the list without harm.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "support/korvel_server.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testing_support::KorvelServer;

namespace {

constexpr int kImages = 6000;  // about 2.5 MB of reply

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
}

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// The name of image k: sorted by name, the images come in the order of k.
std::string name_of(int k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "IMG_%05d", k);
  std::string name = buf;
  // Texts that need escapes or are not ASCII, here and there.
  if (k % 7 == 0) name += " \"quoted\" \\ back";
  if (k % 11 == 0) name += " café 東京";
  if (k % 13 == 0) name += "\ttab\x01";
  return name + ".jpg";
}

// Fills the catalog of a started-once data folder with kImages images in
// /lib/a and /lib/b, and returns the list the root must answer, sorted by
// name.
Json fill(const fs::path& db_path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  exec(db, "BEGIN");
  exec(db,
       "insert into folder (id, name, path, parent_id) values (1, 'lib', '/lib', null), "
       "(2, 'a', '/lib/a', 1), (3, 'b', '/lib/b', 1)");
  Json expected = Json::array();
  const char* flags[] = {"unpicked", "picked", "rejected"};
  for (int k = 1; k <= kImages; ++k) {
    std::string folder = k % 2 ? "/lib/a" : "/lib/b";
    std::string name = name_of(k);
    std::string path = folder + "/" + name;
    bool no_time = k % 17 == 0;
    exec(db,
         "insert into library_file (id, original_file_name, base_name, extension, file_created_time, "
         "image_path, source_image_path, folder_id) values (" +
             std::to_string(k) + ", " + sql_text(name) + ", 'x', 'jpg', " +
             (no_time ? std::string("null") : "'2024-03-05T14:07:09.120Z'") + ", " + sql_text(path) + ", '/src', " +
             std::to_string(k % 2 ? 2 : 3) + ")");
    exec(db,
         "insert into image (id, library_file_id, rating, flag, color_label, capture_time, file_width, "
         "file_height) values (" +
             std::to_string(k + 100000) + ", " + std::to_string(k) + ", " + std::to_string(k % 6) + ", '" +
             flags[k % 3] + "', 'none', '2024:03:05 14:07:09', 6000, 4000)");
    Json tags = Json::array();
    for (int t = 0; t < k % 3; ++t) {
      std::string tag = t ? "zoo \"x\"" : "beach é";
      exec(db,
           "insert into tag (image_id, tag_name) values (" + std::to_string(k + 100000) + ", " + sql_text(tag) + ")");
      tags.push_back(tag);
    }
    Json image = Json::object();
    image["id"] = k + 100000;
    image["library_file_id"] = k;
    image["original_file_name"] = name;
    image["extension"] = "jpg";
    image["file_created_time"] = no_time ? "" : "2024-03-05T14:07:09.120Z";
    image["image_path"] = path;
    image["parent_path"] = folder;
    image["rating"] = k % 6;
    image["flag"] = flags[k % 3];
    image["color_label"] = "none";
    image["capture_time"] = "2024:03:05 14:07:09";
    image["file_width"] = 6000;
    image["file_height"] = 4000;
    image["tags"] = tags;
    expected.push_back(image);
  }
  exec(db, "COMMIT");
  sqlite3_close(db);
  return expected;
}

std::string list_args(const std::string& dir) {
  return Json{{"dirPath", dir},
              {"sortOption", "name"},
              {"sortOrder", "asc"},
              {"filters", testing_support::no_filters()}}
      .dump();
}

// The raw body of a call, as it came over the wire.
std::string raw_call(const KorvelServer& k, const std::string& args) {
  auto res = k.client().Post("/ipc/get_catalog_dir_images", k.auth(), args, "application/json");
  if (!res) return "no response";
  return res->body;
}

TEST(LongLists, WholeCatalogArrivesAsTheTextOfItsValue) {
  testing_support::TempDir home("korvel-long-list");
  {
    KorvelServer first(home.path());
    ASSERT_TRUE(first.up()) << first.first_line;
  }
  Json expected = fill(home.path() / "in.dravel.korvel" / "korvel_database.db");
  if (HasFatalFailure()) return;

  KorvelServer k(home.path());
  ASSERT_TRUE(k.up()) << k.first_line;
  std::string body = raw_call(k, list_args("/lib"));
  ASSERT_GT(body.size(), size_t{2} << 20);
  EXPECT_TRUE(body == "{\"ok\":" + expected.dump() + "}") << body.substr(0, 400);
  // Asked again, the same text.
  EXPECT_TRUE(raw_call(k, list_args("/lib")) == body);

  // A folder's own list, and a filter on a column of another table.
  Json only_b = Json::array();
  for (const auto& image : expected)
    if (image["parent_path"] == "/lib/b") only_b.push_back(image);
  EXPECT_EQ(k.call("get_catalog_dir_images", Json::parse(list_args("/lib/b"))), Json({{"ok", only_b}}));
  Json by_make = Json::parse(list_args("/lib"));
  by_make["filters"]["metadataFilters"] = Json::parse(R"([["exif.camera_make", "Canon"]])");
  EXPECT_EQ(k.call("get_catalog_dir_images", by_make), Json({{"ok", Json::array()}}));
}

TEST(LongLists, TextThatIsNotUtf8FailsTheListAndKeepsTheCatalog) {
  testing_support::TempDir home("korvel-long-list");
  {
    KorvelServer first(home.path());
    ASSERT_TRUE(first.up()) << first.first_line;
  }
  fs::path db_path = home.path() / "in.dravel.korvel" / "korvel_database.db";
  Json expected = fill(db_path);
  if (HasFatalFailure()) return;
  // The last image by name, well past the first megabyte of the reply.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  exec(db, "update library_file set original_file_name = cast(x'494d475fff2e6a7067' as text) where id = " +
               std::to_string(kImages - 1));
  sqlite3_close(db);

  KorvelServer k(home.path());
  ASSERT_TRUE(k.up()) << k.first_line;
  Json refused = k.call("get_catalog_dir_images", Json::parse(list_args("/lib")));
  ASSERT_TRUE(refused.contains("err")) << refused.dump().substr(0, 400);
  EXPECT_EQ(refused["err"], "path contains invalid UTF-8 characters");
  // The folder without that image still lists whole; nothing was changed.
  Json only_b = Json::array();
  for (const auto& image : expected)
    if (image["parent_path"] == "/lib/b") only_b.push_back(image);
  EXPECT_EQ(k.call("get_catalog_dir_images", Json::parse(list_args("/lib/b"))), Json({{"ok", only_b}}));
}

}  // namespace
