/*
 * These tests check how image files enter the catalog. Photos are copied or written into a
 * TempDir, turned into LibraryFile records by a folder listing or by record(), handed to
 * intake::insert_images, and the resulting rows are read back with plain SQL. The tests go through
 * the same process-wide pools, so most queries are narrowed to a temp path or an image id. Two
 * tests instead open a pool on a database of their own, because they need to control how many
 * connections exist while db::Batch changes and restores the page cache.
 */
#include <gexiv2/gexiv2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "db/db.hpp"
#include "db/exif.hpp"
#include "db/insert_batch.hpp"
#include "intake/insert.hpp"
#include "db/library_files.hpp"
#include "support/files_test_support.hpp"
#include "support/catalog_environment.hpp"
#include "support/test_support.hpp"
#include "semantic_search/vector_index.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

const auto* const catalog = testing_support::add_catalog_environment("korvel-files-catalog");

// Every bind goes in as text, so callers pass an id through std::to_string. A failed query records
// a test failure and yields an empty vector, which is why callers assert the size before they
// index a row.
std::vector<db::Row> rows(const std::string& sql, const std::vector<std::string>& binds = {}) {
  db::Query q(sql);
  for (const auto& b : binds) q.bind(b);
  auto r = db::get_read_pool().fetch_all(q);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display);
  return r.ok() ? *r : std::vector<db::Row>{};
}
// -1 stands for a query that gave no row; count(*) itself is never negative, so the two cannot be
// mixed up.
int64_t count(const std::string& sql, const std::vector<std::string>& binds = {}) {
  auto r = rows(sql, binds);
  return r.empty() ? -1 : *r[0].i64_at(0);
}

fs_helpers::LibraryFile record(const fs::path& p) {
  auto f = fs_helpers::dir_entry_to_library_file({p, false, 1});
  EXPECT_TRUE(f.ok()) << p;
  return *f;
}

// Edits the file in place and returns the same path. The tags must be written before the file is
// inserted, or the insert would read the old metadata.
fs::path tagged(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& tags) {
  db::init_metadata_reader();
  GExiv2Metadata* m = gexiv2_metadata_new();
  EXPECT_TRUE(gexiv2_metadata_open_path(m, p.c_str(), nullptr));
  // This changes only the metadata held in memory; the file gets it from the save below.
  for (const auto& [k, v] : tags) gexiv2_metadata_try_set_tag_string(m, k.c_str(), v.c_str(), nullptr);
  EXPECT_TRUE(gexiv2_metadata_save_file(m, p.c_str(), nullptr));
  g_object_unref(m);
  return p;
}

TEST(InsertImages, EverySampleGoesInWithItsMetadata) {
  TempDir dir;
  // A copy under a fresh temp path gives every file an image_path of its own, which the queries
  // below use to pick out this test's rows.
  fs::path photos = testing_support::copy_writable(testing_support::photos_dir(), dir.path());
  auto files = fs_helpers::get_dir_image_files(photos.string(), true);
  ASSERT_TRUE(files.ok());
  // Guards against a near-empty listing, with which the loop and the counts below would pass
  // without checking much.
  ASSERT_GT(files->size(), 25u);
  auto added = intake::insert_images(*files);
  ASSERT_TRUE(added.ok()) << added.error().display;
  ASSERT_EQ(added->size(), files->size());
  // Results keep the order of the input: entry i holds the image id first and the path of file i
  // second.
  for (std::size_t i = 0; i < files->size(); ++i) EXPECT_EQ((*added)[i].second, (*files)[i].image_path);
  // One exif and one iptc row per file.
  EXPECT_EQ(count("select count(*) from exif e join image i on e.image_id=i.id join library_file l on "
                  "i.library_file_id=l.id where l.image_path like ?",
                  {photos.string() + "/%"}),
            static_cast<int64_t>(files->size()));
  // The inner joins drop an image that has no iptc row, so a file without IPTC data must still get
  // a row for this count to match.
  EXPECT_EQ(count("select count(*) from iptc e join image i on e.image_id=i.id join library_file l on "
                  "i.library_file_id=l.id where l.image_path like ?",
                  {photos.string() + "/%"}),
            static_cast<int64_t>(files->size()));

  auto canon = rows(
      "select i.capture_time, i.rating, e.camera_model, e.exposure_time, e.iso_speed, e.date_day, e.date_month, "
      "e.date_year from image i join library_file l on i.library_file_id=l.id join exif e on e.image_id=i.id "
      "where l.image_path=?",
      {(photos / "jpg/Canon_40D.jpg").string()});
  ASSERT_EQ(canon.size(), 1u);
  EXPECT_EQ(*canon[0].text("capture_time"), "2008:05:30 15:56:01");
  EXPECT_EQ(*canon[0].i64("rating"), 0);
  EXPECT_EQ(*canon[0].text("camera_model"), "Canon EOS 40D");
  EXPECT_EQ(*canon[0].text("exposure_time"), "1/160 s");
  EXPECT_EQ(*canon[0].text("iso_speed"), "100");
  // The date parts are stored as text without leading zeros: 2008:05:30 gives month "5", not "05".
  EXPECT_EQ(*canon[0].text("date_day"), "30");
  EXPECT_EQ(*canon[0].text("date_month"), "5");
  EXPECT_EQ(*canon[0].text("date_year"), "2008");
  auto blue = rows(
      "select t.title, t.caption from iptc t join image i on t.image_id=i.id join library_file l on "
      "i.library_file_id=l.id where l.image_path=?",
      {(photos / "xmp/BlueSquare.jpg").string()});
  ASSERT_EQ(blue.size(), 1u);
  EXPECT_EQ(*blue[0].text("title"), "Blue Square Test File - .jpg");

  // A second pass finds every file and writes nothing.
  int64_t before = count("select count(*) from image");
  auto again = intake::insert_images(*files);
  ASSERT_TRUE(again.ok());
  // Compares ids as well as paths, so the second pass must return the existing image ids in the
  // same order.
  EXPECT_EQ(*again, *added);
  EXPECT_EQ(count("select count(*) from image"), before);
}

// The exif and iptc rows of an image, each column by name with the value
// and the kind SQLite stores, but the row's own id, image and times.
std::map<std::string, db::Value> metadata_row(db::Connection& conn, const char* table, int64_t image_id) {
  // A table name cannot be a bound parameter in SQL, so it is joined into the text; callers pass
  // literals.
  auto row = conn.fetch_optional(db::Query(std::string("select * from ") + table + " where image_id=?").bind(image_id));
  EXPECT_TRUE(row.ok());
  std::map<std::string, db::Value> out;
  // The outer result tells whether the query ran, the inner optional whether a row was found. Both
  // cases return an empty map, so callers that need a row must check for it.
  if (!row.ok() || !*row) return out;
  for (size_t i = 0; i < (*row)->size(); ++i) {
    const std::string& name = (*row)->names()[i];
    if (name != "id" && name != "image_id" && name != "created_at" && name != "modified_at")
      out.emplace(name, (*row)->at(i));
  }
  return out;
}

TEST(InsertImages, BatchedRowsEqualTheRowsOfAFileWrittenAlone) {
  // The rows an add holds and writes many to a statement against the rows
  // the one-file path writes for the same file, for every sample.
  TempDir dir;
  fs::path photos = testing_support::copy_writable(testing_support::photos_dir(), dir.path());
  // Gives at least one sample known IPTC values, one with a non-ASCII letter, for the checks at
  // the end.
  tagged(photos / "jpg/Canon_40D.jpg", {{"Iptc.Application2.City", "Tromsø"}, {"Iptc.Application2.Headline", "Nord"}});
  auto files = fs_helpers::get_dir_image_files(photos.string(), true);
  ASSERT_TRUE(files.ok());
  auto added = intake::insert_images(*files);
  ASSERT_TRUE(added.ok()) << added.error().display;
  ASSERT_EQ(added->size(), files->size());

  // Begun only after insert_images has returned, since both need the write connection. The
  // comparisons read through this transaction too, because its uncommitted rows are not visible to
  // other connections.
  auto tx = db::get_write_pool().begin().value();
  size_t with_iptc = 0;
  for (size_t i = 0; i < files->size(); ++i) {
    const auto& file = (*files)[i];
    SCOPED_TRACE(file.image_path);
    // The same file again, alone, under an image of its own in a
    // transaction that is taken back.
    auto lib = tx.execute(
        db::Query("INSERT INTO library_file (image_path) values (?)").bind(file.image_path + "#alone"));
    ASSERT_TRUE(lib.ok());
    // last_insert_rowid() is the library_file id here and the image id after this statement, so it
    // has to be read between the inserts in just this order.
    ASSERT_TRUE(
        tx.execute(db::Query("INSERT INTO image (library_file_id) values (?)").bind(tx->last_insert_rowid())).ok());
    const int64_t alone = tx->last_insert_rowid();
    // Only the library_file row carries the "#alone" suffix; the record passed here keeps the real
    // path, so the metadata comes from the actual file.
    ASSERT_TRUE(db::insert_exif_and_iptc_to_db(tx, alone, file).ok());
    const int64_t batched = (*added)[i].first;
    auto exif = metadata_row(tx.conn(), "exif", batched);
    // Two missing rows would compare as equal empty maps, so presence is checked on its own.
    EXPECT_FALSE(exif.empty());
    EXPECT_EQ(exif, metadata_row(tx.conn(), "exif", alone));
    auto iptc = metadata_row(tx.conn(), "iptc", batched);
    if (!iptc.empty()) ++with_iptc;
    EXPECT_EQ(iptc, metadata_row(tx.conn(), "iptc", alone));
  }
  EXPECT_GT(with_iptc, 0u);
  ASSERT_TRUE(tx.rollback().ok());
  // Equal rows would also result if both paths lost the same tag, so the written values are
  // checked directly.
  auto canon = rows(
      "select p.city, p.headline from iptc p join image i on p.image_id=i.id join library_file l on "
      "i.library_file_id=l.id where l.image_path=?",
      {(photos / "jpg/Canon_40D.jpg").string()});
  ASSERT_EQ(canon.size(), 1u);
  EXPECT_EQ(*canon[0].text("city"), "Tromsø");
  EXPECT_EQ(*canon[0].text("headline"), "Nord");
}

TEST(InsertImages, FolderChainAndDuplicatesInOneList) {
  TempDir dir;
  fs::path folder = dir / "Photos/2024/Trip";
  testing_support::write_file(folder / "a.png", "not really a png");
  testing_support::write_file(folder / "b.png", "not really a png");
  auto a = record(folder / "a.png");
  auto b = record(folder / "b.png");
  auto added = intake::insert_images({a, a, b});
  ASSERT_TRUE(added.ok()) << added.error().display;
  ASSERT_EQ(added->size(), 3u);
  EXPECT_EQ((*added)[0], (*added)[1]);
  EXPECT_NE((*added)[0].first, (*added)[2].first);
  // One folder row per level, each pointing at the one above; "/" is the root.
  std::string p = folder.string();
  std::vector<std::string> chain;
  // parent_path() of "/" is "/" again, which ends the loop. Inserting at the front puts the root
  // first: /tmp/x becomes "/", "/tmp", "/tmp/x".
  for (fs::path f = folder;; f = f.parent_path()) {
    chain.insert(chain.begin(), f.string());
    if (f == f.parent_path()) break;
  }
  // Empty at first, so the root must have a null parent_id; after that it holds the id of the
  // level just checked.
  std::optional<int64_t> parent;
  for (const auto& path : chain) {
    auto r = rows("select id, name, parent_id from folder where path=?", {path});
    ASSERT_EQ(r.size(), 1u) << path;
    EXPECT_EQ(*r[0].opt_i64("parent_id"), parent) << path;
    // filename() of "/" is empty, so the root needs its own expected name.
    EXPECT_EQ(*r[0].text("name"), path == "/" ? "/" : fs::path(path).filename().string());
    parent = *r[0].i64("id");
  }
  // An unopenable file: capture time from the file, rating 0, exif with the
  // creation time only, iptc with nothing but its image id.
  auto img = rows(
      "select i.capture_time, i.rating, e.datetime_original, e.camera_make, e.date_year, t.image_id as tid, "
      "t.title from image i join exif e on e.image_id=i.id join iptc t on t.image_id=i.id where i.id=?",
      {std::to_string((*added)[0].first)});
  ASSERT_EQ(img.size(), 1u);
  EXPECT_EQ(*img[0].text("capture_time"), a.file_created_time);
  EXPECT_EQ(*img[0].i64("rating"), 0);
  EXPECT_EQ(*img[0].text("datetime_original"), a.file_created_time);
  EXPECT_EQ(*img[0].opt_text("camera_make"), std::nullopt);
  EXPECT_EQ(*img[0].text("date_year"), a.file_created_time.substr(0, 4));
  EXPECT_EQ(*img[0].opt_text("title"), std::nullopt);
  EXPECT_TRUE(intake::insert_images({}).ok());
}

// A larger page cache while the files go in, and the write connection's own
// back afterwards: it is not kept for the life of the process.
TEST(InsertImages, TheWriteConnectionGetsItsPageCacheBack) {
  TempDir dir;
  fs::path photos = testing_support::copy_writable(testing_support::photos_dir() / "jpg", dir.path());
  auto cache_size = [] {
    auto row = db::get_write_pool().fetch_one(db::Query("PRAGMA cache_size"));
    return row.ok() ? *row->i64_at(0) : 0;
  };
  const int64_t before = cache_size();
  auto files = fs_helpers::get_dir_image_files(photos.string(), false);
  ASSERT_TRUE(files.ok());
  intake::InsertOptions options;
  options.cache_kib = 8192;
  auto added = intake::insert_images(*files, options);
  ASSERT_TRUE(added.ok()) << added.error().display;
  EXPECT_EQ(added->size(), files->size());
  EXPECT_EQ(cache_size(), before);
}

// The connection whose page cache a batch enlarged gets its size back, not
// whichever the pool lends next: another connection keeps its own.
TEST(InsertImages, ABatchGivesThePageCacheBackToTheConnectionItEnlarged) {
  TempDir dir;
  db::ConnectOptions c;
  c.path = (dir.path() / "t.db").string();
  c.create_if_missing = true;
  c.journal_mode = "WAL";
  db::PoolOptions p;
  // Two connections are needed for the pool to be able to lend the wrong one.
  p.max_connections = 2;
  auto pool = db::Pool::connect(c, p).value();
  auto cache_size = [](db::PooledConnection& conn) {
    return conn->fetch_one(db::Query("PRAGMA cache_size")).value().i64_at(0).value();
  };
  // The inner scope returns the connection before the batch begins, so this is the size of an
  // untouched connection.
  const int64_t plain = [&] {
    auto conn = pool.acquire().value();
    return cache_size(conn);
  }();
  db::BatchOptions options;
  options.cache_kib = 8192;
  db::Batch batch(pool, options);
  ASSERT_TRUE(batch.begin().ok());
  ASSERT_TRUE(batch.commit().ok());
  {
    // The enlarged connection, then another with a size of its own, which
    // goes back last: the pool lends it first.
    auto enlarged = pool.acquire().value();
    // SQLite reports a cache size set in KiB as a negative number, so 8192 KiB reads back as
    // -8192. The commit has left the enlarged size in place.
    ASSERT_EQ(cache_size(enlarged), -8192);
    auto other = pool.acquire().value();
    // The move into an inner block returns the enlarged connection first; this one follows when
    // the outer scope ends.
    ASSERT_TRUE(other->execute_script("PRAGMA cache_size = -1234;").ok());
    { auto back = std::move(enlarged); }
  }
  batch.restore_cache();
  auto a = pool.acquire().value();
  auto b = pool.acquire().value();
  // Both connections are held at once so that each is measured, and a multiset ignores the order
  // in which they are lent. Restoring the wrong one would leave -8192 and lose -1234.
  std::multiset<int64_t> sizes{cache_size(a), cache_size(b)};
  EXPECT_EQ(sizes, (std::multiset<int64_t>{plain, -1234}));
}

// A batch that begins while an earlier one still has the connection
// enlarged gives back the size the connection was opened with, not the
// enlarged one it finds; so does the earlier batch after it.
TEST(InsertImages, BatchesOneAfterAnotherGiveTheConnectionItsOwnPageCacheBack) {
  TempDir dir;
  db::ConnectOptions c;
  c.path = (dir.path() / "t.db").string();
  c.create_if_missing = true;
  c.journal_mode = "WAL";
  db::PoolOptions p;
  // With one connection, both batches and every cache_size() call work on the same one.
  p.max_connections = 1;
  auto pool = db::Pool::connect(c, p).value();
  auto cache_size = [&] { return pool.fetch_one(db::Query("PRAGMA cache_size")).value().i64_at(0).value(); };
  const int64_t plain = cache_size();
  db::BatchOptions large, larger;
  large.cache_kib = 4096;
  larger.cache_kib = 8192;
  db::Batch first(pool, larger);
  ASSERT_TRUE(first.begin().ok());
  ASSERT_TRUE(first.commit().ok());
  ASSERT_EQ(cache_size(), -8192);
  {
    db::Batch second(pool, large);
    // On the second round begin() finds the -4096 this batch set itself, which must not become the
    // size it gives back.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(second.begin().ok());
      ASSERT_TRUE(second.commit().ok());
      ASSERT_EQ(cache_size(), -4096);
    }
    second.restore_cache();
    EXPECT_EQ(cache_size(), plain) << "the batch gave back the size another batch had set";
  }
  // The size is already back to normal here, and the earlier batch must leave it so.
  first.restore_cache();
  EXPECT_EQ(cache_size(), plain);
}

TEST(InsertImages, RatingsAndBrokenDates) {
  TempDir dir;
  // The untouched sample has the original date 2008:05:30 15:56:01, so a result of 2008:07:31
  // 10:38:11 shows that the unusable tag was passed over for DateTime. A rating of "+2" reads as
  // 2, and "x" falls back to 0.
  const struct {
    const char* rating;
    const char* original;
    int64_t want_rating;
    const char* want_capture;  // null: the file's creation time
  } cases[] = {
      {"4", "2023:07:04 18:30:05", 4, "2023:07:04 18:30:05"},
      {"+2", "0000:00:00 00:00:00", 2, "2008:07:31 10:38:11"},  // placeholder: DateTime is used
      {"x", "garbage", 0, "2008:07:31 10:38:11"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own folder (r0, r1, r2) because all copies share one file name.
    fs::path sub = dir / ("r" + std::to_string(n++));
    fs::path p = testing_support::copy_writable(testing_support::photos_dir() / "jpg/Canon_40D.jpg", sub);
    tagged(p, {{"Exif.Image.Rating", c.rating}, {"Exif.Photo.DateTimeOriginal", c.original}});
    auto added = intake::insert_images({record(p)});
    ASSERT_TRUE(added.ok()) << c.original;
    ASSERT_EQ(added->size(), 1u);
    auto r = rows("select rating, capture_time from image where id=?", {std::to_string((*added)[0].first)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(*r[0].i64("rating"), c.want_rating) << c.rating;
    EXPECT_EQ(*r[0].text("capture_time"), c.want_capture) << c.original;
  }
}

TEST(InsertImages, ParallelCallsOnOneNewFolder) {
  // Callers that overlap (ingest workers, two listings of one new folder)
  // take turns on the write connection: every file and folder once.
  TempDir dir;
  std::vector<fs_helpers::LibraryFile> files;
  for (int i = 0; i < 20; ++i) {
    fs::path p = dir / ("par/deep/f" + std::to_string(i) + ".png");
    testing_support::write_file(p, "x");
    files.push_back(record(p));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      if (!intake::insert_images(files).ok()) ++failures;
    });
  // The threads use files and failures by reference, so they must end before the checks and before
  // those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("select count(*) from library_file where image_path like ?", {(dir / "par").string() + "/%"}), 20);
  // The pattern has no slash before the %, so it matches par itself as well as par/deep: two
  // folders.
  EXPECT_EQ(count("select count(*) from folder where path like ?", {(dir / "par").string() + "%"}), 2);
}

TEST(LibraryFiles, OfOneFolderExactly) {
  TempDir dir;
  testing_support::write_file(dir / "f/a.jpg", "x");
  testing_support::write_file(dir / "f/sub/b.jpg", "x");
  // The listing takes in f/sub/b.jpg too, so the single result below shows that the lookup leaves
  // out subfolders.
  auto files = fs_helpers::get_dir_image_files((dir / "f").string(), true);
  ASSERT_TRUE(files.ok());
  ASSERT_TRUE(intake::insert_images(*files).ok());
  auto lib = db::get_library_files((dir / "f").string());
  ASSERT_TRUE(lib.ok());
  ASSERT_EQ(lib->size(), 1u);
  // Compares the whole record, so a file read from the catalog must equal one built afresh from
  // disk.
  EXPECT_EQ((*lib)[0], record(dir / "f/a.jpg"));
  // An unknown folder is a success with an empty list, not an error.
  auto none = db::get_library_files((dir / "nothing").string());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
