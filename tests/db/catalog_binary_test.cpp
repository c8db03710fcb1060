// The catalog through the real binary: special files in a folder being
// added, and a kill while a folder is being added.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "db/sql.hpp"
#include "image_helpers/codec.hpp"
#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testing_support::KorvelServer;

// A flat picture of 24 * 16 * 3 = 1152 equal samples is enough, since the tests need a file that
// decodes, not one that looks like anything.
void write_jpeg(const fs::path& p) {
  image_helpers::RgbImage im;
  im.width = 24;
  im.height = 16;
  im.pixels.assign(24 * 16 * 3, 90);
  auto bytes = image_helpers::encode_jpeg(im).value();
  testing_support::write_file(p, std::string(bytes.begin(), bytes.end()));
}

// Opens the server's catalog file straight from the test process, so the checks do not depend on
// the server's own answers. The file must be there already, as value() is taken unchecked.
db::Connection open_catalog(const fs::path& home) {
  db::ConnectOptions o;
  o.path = (home / "in.dravel.korvel" / "korvel_database.db").string();
  return db::Connection::open(o).value();
}

TEST(CatalogBinary, FifoNamedLikeAnImageFreezesNothing) {
  testing_support::TempDir home("korvel-fifo-home"), photos("korvel-fifo");
  write_jpeg(photos / "a.jpg");
  write_jpeg(photos / "b.jpg");
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
  // Its name ends in .jpg, so a check of the extension alone would take it for a picture.
  ASSERT_EQ(::mkfifo((photos / "p.jpg").c_str(), 0600), 0);
  KorvelServer k(home.path());
  ASSERT_FALSE(k.token.empty());

  // A read of the FIFO would wait for ever: the wide bounds still tell.
  auto started = std::chrono::steady_clock::now();
  Json listed = k.call("get_dir_images", testing_support::dir_images(photos.path()), 60s);
  ASSERT_TRUE(listed.contains("ok")) << listed;
  // Two pictures and no third entry: the FIFO is left out of the list, and it does not make the
  // call fail.
  ASSERT_EQ(listed["ok"].size(), 2u) << listed;
  // The limit is half the 60 s the call may take, so a call that was stuck for a while and then
  // got through still fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // Writes after it go through.
  Json rated = k.call("update_image_attribute",
                      {{"imageIds", {listed["ok"][0]["id"]}}, {"attribute", "rating"}, {"value", "3"}}, 60s);
  EXPECT_EQ(rated, Json({{"ok", nullptr}}));
}

// The rounds share one home folder, so from the second round on the server starts on a catalog
// that an earlier kill left behind.
TEST(CatalogBinary, KillWhileAddingLeavesWholeFilesOnly) {
  testing_support::TempDir home("korvel-kill-home"), photos("korvel-kill");
  write_jpeg(photos / "seed.jpg");
  constexpr int kFiles = 1200, kRounds = 3;
  // A fresh seed for each run moves the kills to other moments, so repeated runs reach different
  // steps of the adding.
  std::mt19937 random(std::random_device{}());
  int64_t added_before_kills = 0;
  for (int round = 0; round < kRounds; ++round) {
    fs::path folder = photos / ("r" + std::to_string(round));
    fs::create_directories(folder);
    // Hard links give 1200 separate paths without encoding or writing the picture 1200 times.
    for (int i = 0; i < kFiles; ++i)
      fs::create_hard_link(photos / "seed.jpg", folder / ("f" + std::to_string(i) + ".jpg"));
    KorvelServer k(home.path());
    ASSERT_FALSE(k.token.empty());
    // The answer is dropped because the server is expected to die during the call. The thread
    // borrows k and folder by reference, so it must be joined before the round ends.
    std::thread call([&] { (void)k.call("get_dir_images", testing_support::dir_images(folder), 30s); });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 400)(random)));
    // The kill comes before the join; the other way round, the call could finish first and nothing
    // would be interrupted.
    k.kill();
    call.join();

    auto c = open_catalog(home.path());
    EXPECT_EQ(c.fetch_one(db::Query("PRAGMA integrity_check")).value().text_at(0).value(), "ok");
    // Every file that made it has all of its rows.
    auto row = c.fetch_one(
                    db::Query("select count(*) as files, count(i.id) as images, count(e.id) as exif, count(p.id) as "
                              "iptc from library_file l left join image i on i.library_file_id=l.id left join exif e "
                              "on e.image_id=i.id left join iptc p on p.image_id=i.id where l.image_path like ?")
                        .bind(folder.string() + "/%"))
                   .value();
    // The left joins keep a file whose other rows are missing, and count(column) skips the nulls
    // they give. With 700 files and one exif row lost, files is 700 and exif is 699, so the
    // comparison fails.
    int64_t files = row.i64("files").value();
    // How many files get in depends on the moment of the kill; none at all is a valid result too.
    EXPECT_LE(files, kFiles);
    for (const char* col : {"images", "exif", "iptc"}) EXPECT_EQ(row.i64(col).value(), files) << col;
    // The sum goes into the test report, where a run that killed the server before anything was
    // added can be told from a useful one.
    added_before_kills += files;
  }
  // The catalog still works after the kills.
  KorvelServer k(home.path());
  fs::path last = photos / "after";
  fs::create_directories(last);
  write_jpeg(last / "x.jpg");
  Json listed = k.call("get_dir_images", testing_support::dir_images(last));
  ASSERT_TRUE(listed.contains("ok")) << listed;
  EXPECT_EQ(listed["ok"].size(), 1u);
  RecordProperty("files_added_before_kills", std::to_string(added_before_kills));
}

}  // namespace
