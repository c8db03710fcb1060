// Adding files: metadata read once and outside write transactions, batched
// commits, the date columns of the capture time, special files.
#include <gexiv2/gexiv2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "db/db.hpp"
#include "db/exif.hpp"
#include "intake/insert.hpp"
#include "image_helpers/codec.hpp"
#include "support/catalog_environment.hpp"
#include "support/test_support.hpp"
#include "semantic_search/vector_index.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using namespace std::chrono_literals;

namespace {

// Adds small generated JPEGs to a real catalog through intake::insert_images and
// intake::InsertStream, then checks the outcomes and the rows with SQL. A test writes its files
// into its own temporary folder, turns them into records with record(), inserts them and reads
// back through one(). The tests share the catalog and its write connection, so row counts are
// limited to the test's folder by path. Refusals are staged with temporary triggers, which have to
// be dropped again, and a changed checkpoint threshold has to be put back.
const auto* const catalog = testing_support::add_catalog_environment("korvel-insert-batches");

// A small real JPEG with the given tags.
void write_jpeg(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& tags) {
  image_helpers::RgbImage im;
  im.width = 16;
  im.height = 8;
  // Three bytes a pixel: 16 * 8 * 3 = 384 bytes of one even grey.
  im.pixels.assign(16 * 8 * 3, 128);
  auto bytes = image_helpers::encode_jpeg(im).value();
  testing_support::write_file(p, std::string(bytes.begin(), bytes.end()));
  // Without tags the file stays just as the encoder wrote it, which gives the tests a picture with
  // no capture date.
  if (tags.empty()) return;
  db::init_metadata_reader();
  GExiv2Metadata* m = gexiv2_metadata_new();
  // A failing ASSERT leaves only this helper, not the test that called it, so the test goes on and
  // shows further failures.
  ASSERT_TRUE(gexiv2_metadata_open_path(m, p.c_str(), nullptr));
  for (const auto& [k, v] : tags) gexiv2_metadata_try_set_tag_string(m, k.c_str(), v.c_str(), nullptr);
  ASSERT_TRUE(gexiv2_metadata_save_file(m, p.c_str(), nullptr));
  g_object_unref(m);
}

// Gives the record that the inserts take. The tests call it once the file is on disk, since it
// also carries the file's creation time.
fs_helpers::LibraryFile record(const fs::path& p) {
  return fs_helpers::dir_entry_to_library_file({p, false, 1}).value();
}

// Reads through the read pool, so it sees only what the write connection has committed. The query
// must have exactly one parameter and has to find a row, as the result is unwrapped without a
// check.
db::Row one(const std::string& sql, const std::string& bind) {
  return db::get_read_pool().fetch_one(db::Query(sql).bind(bind)).value();
}

// The capture time is the first usable one of DateTimeOriginal, DateTime and the file's creation
// time, and the day, month and year columns must be cut from that same value.
TEST(InsertBatches, DateColumnsTakeTheCaptureTimesDate) {
  TempDir dir;
  // Only the first directory's date: the capture time and its parts agree.
  write_jpeg(dir / "datetime.jpg", {{"Exif.Image.DateTime", "2014:11:24 10:00:00"}});
  // A placeholder capture date beside a real DateTime.
  write_jpeg(dir / "placeholder.jpg",
             {{"Exif.Photo.DateTimeOriginal", "0000:00:00 00:00:00"}, {"Exif.Image.DateTime", "2019:02:03 04:05:06"}});
  // The two dates differ in year, month and day, so a column taken from the wrong tag shows up.
  write_jpeg(dir / "original.jpg",
             {{"Exif.Photo.DateTimeOriginal", "2023:07:04 18:30:05"}, {"Exif.Image.DateTime", "2024:01:01 00:00:00"}});
  write_jpeg(dir / "none.jpg", {});
  struct Case {
    const char* file;
    std::string capture, day, month, year;
  };
  auto none = record(dir / "none.jpg");
  std::string y = none.file_created_time.substr(0, 4);
  // Going through a number drops the leading zero, as the columns do: "07" becomes "7". The month
  // stands at offset 5 and the day at offset 8 of the creation time.
  std::string m = std::to_string(std::stoi(none.file_created_time.substr(5, 2)));
  std::string d = std::to_string(std::stoi(none.file_created_time.substr(8, 2)));
  const Case cases[] = {
      {"datetime.jpg", "2014:11:24 10:00:00", "24", "11", "2014"},
      {"placeholder.jpg", "2019:02:03 04:05:06", "3", "2", "2019"},
      {"original.jpg", "2023:07:04 18:30:05", "4", "7", "2023"},
      {"none.jpg", none.file_created_time, d, m, y},
  };
  std::vector<fs_helpers::LibraryFile> files;
  for (const auto& c : cases) files.push_back(record(dir / c.file));
  ASSERT_TRUE(intake::insert_images(files).ok());
  for (const auto& c : cases) {
    // The inner join also proves that none.jpg, which has no tags at all, still got an exif row;
    // without one the query would find nothing.
    auto row =
        one("select i.capture_time, e.date_day, e.date_month, e.date_year, e.datetime_original from image i join "
            "library_file l on i.library_file_id=l.id join exif e on e.image_id=i.id where l.image_path=?",
            (dir / c.file).string());
    EXPECT_EQ(row.text("capture_time").value(), c.capture) << c.file;
    EXPECT_EQ(row.text("date_day").value(), c.day) << c.file;
    EXPECT_EQ(row.text("date_month").value(), c.month) << c.file;
    EXPECT_EQ(row.text("date_year").value(), c.year) << c.file;
  }
  // A file without a capture date keeps its creation time as datetime_original.
  EXPECT_EQ(one("select e.datetime_original from exif e join image i on e.image_id=i.id join library_file l on "
                "i.library_file_id=l.id where l.image_path=?",
                (dir / "datetime.jpg").string())
                .text("datetime_original")
                .value(),
            record(dir / "datetime.jpg").file_created_time);
}

TEST(InsertBatches, ManyFilesInSmallBatchesKeepOrderAndEveryRow) {
  TempDir dir;
  write_jpeg(dir / "seed.jpg",
             {{"Exif.Image.Make", "Korvel"}, {"Exif.Image.Rating", "4"}, {"Iptc.Application2.City", "Bergen"}});
  std::vector<fs_helpers::LibraryFile> files;
  for (int i = 0; i < 300; ++i) {
    // Neighbouring files go to different folders, d0, d1, d2 and round again, so batches keep
    // coming back to folders that already have their rows.
    fs::path p = dir / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".jpg");
    fs::create_directories(p.parent_path());
    fs::copy_file(dir / "seed.jpg", p);
    files.push_back(record(p));
  }
  files.push_back(files[7]);  // the same path twice
  intake::InsertOptions small;
  // With the repeated path there are 301 files, which at 64 a batch need at least five batches:
  // four full ones and one of 45.
  small.batch_files = 64;
  small.reader_threads = 3;
  auto added = intake::insert_images(files, small);
  ASSERT_TRUE(added.ok()) << added.error().display;
  ASSERT_EQ(added->size(), files.size());
  // Results are pairs of image id and path, in the order of the input even though three threads
  // read the metadata.
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ((*added)[i].second, files[i].image_path);
  // The repeated path gets an entry of its own, with the id of the image that is already there.
  EXPECT_EQ(added->back().first, (*added)[7].first);
  std::string like = dir.path().string() + "/%";
  // Each comparison gives 1 or 0, so the sums count matching rows. The total is 300 and not 301
  // because the repeated path adds no row, and the distinct ids show that the joins did not double
  // one.
  auto counts = one(
      "select count(*) as n, count(distinct i.id) as ids, sum(i.rating = 4) as rated, sum(e.camera_make = 'Korvel') "
      "as made, sum(p.city = 'Bergen') as city from library_file l join image i on i.library_file_id=l.id join exif e "
      "on e.image_id=i.id join iptc p on p.image_id=i.id where l.image_path like ?",
      like);
  for (const char* col : {"n", "ids", "rated", "made", "city"}) EXPECT_EQ(counts.i64(col).value(), 300) << col;
  // The pattern needs a slash after the temporary folder's path, so the folder itself is not
  // counted, only d0, d1 and d2.
  EXPECT_EQ(one("select count(*) from folder where path like ?", like).i64_at(0).value(), 3);

  // Again: every file is found, nothing is written.
  auto again = intake::insert_images(files, small);
  ASSERT_TRUE(again.ok());
  // Comparing the ids too shows that the rows were found again: files inserted anew would have got
  // other ids.
  EXPECT_EQ(*again, *added);
}

TEST(InsertBatches, SpecialFilesAreNeitherListedNorRead) {
  TempDir dir;
  write_jpeg(dir / "real.jpg", {{"Exif.Image.Make", "Real"}});
  // The FIFO, the links and the folder all end in .jpg, so the extension can't be what sorts them
  // out; a link is judged by what it points to.
  ASSERT_EQ(::mkfifo((dir / "p.jpg").c_str(), 0600), 0);
  fs::create_symlink(dir / "p.jpg", dir / "to_fifo.jpg");
  fs::create_symlink(dir / "real.jpg", dir / "to_real.jpg");
  fs::create_directory(dir / "folder.jpg");

  auto listed = fs_helpers::get_dir_image_files(dir.path().string(), true).value();
  std::vector<std::string> names;
  for (const auto& f : listed) names.push_back(f.original_file_name);
  // Sorted because the order of the listing is not what is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"real.jpg", "to_real.jpg"}));

  // Handed a FIFO anyway, the insert neither blocks nor holds up writers.
  auto fifo = record(dir / "p.jpg");
  auto done = std::async(std::launch::async, [&] { return intake::insert_images({fifo, record(dir / "real.jpg")}); });
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. An
  // insert that tried to read its tags would not be ready within the ten seconds.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto added = done.get();
  ASSERT_TRUE(added.ok()) << added.error().display;
  // The FIFO still gets its place in the result; it is only its content that is left unread.
  EXPECT_EQ(added->size(), 2u);
  EXPECT_TRUE(db::read_file_metadata((dir / "p.jpg").string()).exif == std::nullopt);
  EXPECT_EQ(one("select e.camera_make from exif e join image i on e.image_id=i.id join library_file l on "
                "i.library_file_id=l.id where l.image_path=?",
                (dir / "real.jpg").string())
                .text("camera_make")
                .value(),
            "Real");
  // A write transaction left open by the insert would stand in the way of this one. It sets the
  // rating of every image in the shared catalog, so a test that checks ratings has to insert its
  // own files afterwards.
  EXPECT_TRUE(db::get_write_pool().execute(db::Query("UPDATE image SET rating=1")).ok());
}

// A refused image row makes the whole call fail, unlike a refused library_file row in the next
// test, but what came before it is committed and not thrown away.
TEST(InsertBatches, FailingImageRowKeepsTheFilesBeforeIt) {
  TempDir dir;
  std::vector<fs_helpers::LibraryFile> files;
  for (int i = 0; i < 5; ++i) {
    write_jpeg(dir / ("f" + std::to_string(i) + ".jpg"), {});
    files.push_back(record(dir / ("f" + std::to_string(i) + ".jpg")));
  }
  // The third file's image row is refused.
  auto conn = db::get_write_pool().acquire().value();
  // A temporary trigger exists only on the connection that made it, so it works because the
  // inserts write through this same connection. The connection goes back to the pool in the braces
  // below, before the insert asks for it. A new image row holds only the id of its file, hence the
  // look-up of the path.
  ASSERT_TRUE(
      conn->execute_script(
              "CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON image WHEN (SELECT image_path FROM library_file "
              "WHERE id = NEW.library_file_id) LIKE '%/f2.jpg' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
          .ok());
  { auto released = std::move(conn); }
  intake::InsertOptions one_batch;  // all five would fit one batch
  auto r = intake::insert_images(files, one_batch);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display.find("refused"), std::string::npos) << r.error().display;
  for (int i = 0; i < 5; ++i) {
    int64_t n = one("select count(*) from library_file where image_path=?", files[i].image_path).i64_at(0).value();
    // Files 0 and 1 stay. File 2 already had its library_file row when its image was refused, and
    // that row must be gone too; files 3 and 4 are not added.
    EXPECT_EQ(n, i < 2 ? 1 : 0) << i;
  }
  (void)db::get_write_pool().acquire().value()->execute_script("DROP TRIGGER temp.refuse_third");
}

TEST(InsertBatches, RefusedFileLeavesNoRowsAndTheOthersGoIn) {
  // The only file of a new folder is refused its library_file row: neither
  // it nor the folder rows made for it stay; the files around it are added
  // in the same batch.
  TempDir dir;
  std::vector<fs_helpers::LibraryFile> files;
  // The refused file stands between two good ones, so undoing it must neither take back the file
  // before it nor stop the one after it.
  for (const char* name : {"a/1.jpg", "lonely/deep/bad.jpg", "a/2.jpg"}) {
    fs::create_directories((dir / name).parent_path());
    write_jpeg(dir / name, {{"Exif.Image.Make", "Korvel"}});
    files.push_back(record(dir / name));
  }
  auto conn = db::get_write_pool().acquire().value();
  ASSERT_TRUE(conn->execute_script("CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON library_file WHEN NEW.image_path "
                                   "LIKE '%/bad.jpg' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());
  { auto released = std::move(conn); }
  auto r = intake::insert_images(files);
  (void)db::get_write_pool().acquire().value()->execute_script("DROP TRIGGER temp.refuse_bad");
  // Checked only after the trigger is dropped, so that a failure here doesn't leave it in place
  // for the tests that follow.
  ASSERT_TRUE(r.ok()) << r.error().display;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].second, files[0].image_path);
  // A skipped file leaves no gap: the result is shorter than the input, and its entry 1 belongs to
  // input 2. Callers have to match by path, not by position.
  EXPECT_EQ((*r)[1].second, files[2].image_path);
  std::string like = dir.path().string() + "/%";
  // Covers both rows made on the way down, lonely and lonely/deep.
  EXPECT_EQ(one("select count(*) from folder where path like ? and path like '%lonely%'", like).i64_at(0).value(), 0);
  EXPECT_EQ(one("select count(*) from library_file l join image i on i.library_file_id=l.id join exif e on "
                "e.image_id=i.id join iptc p on p.image_id=i.id where l.image_path like ?",
                like)
                .i64_at(0)
                .value(),
            2);
  // The folder can still be added later.
  auto again = intake::insert_images({files[1]});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);
}

TEST(InsertBatches, RefusedMetadataRowsLeaveOutOnlyTheirOwnFilesTags) {
  // More files than one statement writes, each with its own tags: every
  // file's exif and iptc rows carry its own values, and a file whose exif
  // row is refused keeps its image row but has neither an exif nor an iptc
  // row, while the files around it keep theirs.
  TempDir dir;
  const int n = 90;
  std::vector<fs_helpers::LibraryFile> files;
  for (int i = 0; i < n; ++i) {
    fs::path p = dir / ("m" + std::to_string(i) + ".jpg");
    // File 70 has a city like the others, so its missing iptc row below comes from the refusal and
    // not from a lack of tags.
    write_jpeg(p, {{"Exif.Image.Model", i == 70 ? "refuse" : "model " + std::to_string(i)},
                   {"Iptc.Application2.City", "city " + std::to_string(i)}});
    files.push_back(record(p));
  }
  auto conn = db::get_write_pool().acquire().value();
  ASSERT_TRUE(conn->execute_script("CREATE TEMP TRIGGER refuse_model BEFORE INSERT ON exif WHEN NEW.camera_model = "
                                   "'refuse' BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());
  { auto released = std::move(conn); }
  auto r = intake::insert_images(files);
  (void)db::get_write_pool().acquire().value()->execute_script("DROP TRIGGER temp.refuse_model");
  // Refused metadata is no error for the call, and the file keeps its entry in the result, unlike
  // a file refused its library_file row.
  ASSERT_TRUE(r.ok()) << r.error().display;
  ASSERT_EQ(r->size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::string& path = files[i].image_path;
    // The left joins keep a row for file 70 with nulls in place of its tags; inner joins would
    // find nothing for it.
    auto row = db::get_read_pool()
                   .fetch_one(db::Query("select i.id as image, e.camera_model as model, p.city as city from "
                                        "library_file l join image i on i.library_file_id=l.id left join exif e on "
                                        "e.image_id=i.id left join iptc p on p.image_id=i.id where l.image_path=?")
                                  .bind(path))
                   .value();
    // Ties each row to the entry at the same position, so ids mixed up between files of a batch
    // would be noticed.
    EXPECT_EQ(row.i64("image").value(), (*r)[i].first) << i;
    if (i == 70) {
      EXPECT_FALSE(row.opt_text("model").value()) << i;
      EXPECT_FALSE(row.opt_text("city").value()) << i;
    } else {
      EXPECT_EQ(row.opt_text("model").value(), std::optional<std::string>("model " + std::to_string(i))) << i;
      EXPECT_EQ(row.opt_text("city").value(), std::optional<std::string>("city " + std::to_string(i))) << i;
    }
  }
}

}  // namespace

namespace {

// Collects an InsertStream's outcomes as the writer hands them over.
struct Outcomes {
  // Guards both lists while the stream is at work. The tests read them without it, but only after
  // the stream has finished and no more calls can come.
  std::mutex mu;
  std::vector<intake::InsertDone> all;
  // One entry for each call of the callback, so a test can check how many outcomes came at once.
  std::vector<size_t> group_sizes;
  // The callback keeps a pointer to this object, so the object has to outlive the stream; the
  // tests declare it before the stream for that reason.
  intake::InsertStream::OnDone on_done() {
    return [this](std::vector<intake::InsertDone> done) {
      std::lock_guard lock(mu);
      group_sizes.push_back(done.size());
      for (auto& d : done) all.push_back(std::move(d));
    };
  }
};

TEST(InsertStream, FilesFromManyThreadsComeOutOnceWithTheirRowsOrTheirFailure) {
  TempDir dir;
  write_jpeg(dir / "seed.jpg", {{"Exif.Image.Make", "Stream"}, {"Iptc.Application2.City", "Oslo"}});
  // Each thread's files: good ones, one refused its library_file row
  // (skipped), one refused its image row (failed), a pass, and a path that
  // another thread adds too.
  // Small enough to take seconds, not minutes, in a sanitizer build on a
  // busy machine; still several batches, each with files of every thread.
  const int threads = 4, per_thread = 30;
  std::vector<std::vector<fs_helpers::LibraryFile>> work(threads);
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i) {
      // The names choose the fate of the files, as the triggers below match on them: bad7.jpg is
      // refused its library_file row and noimage11.jpg its image row.
      std::string name = i == 7 ? "bad" : i == 11 ? "noimage" : "f";
      fs::path p = dir / ("t" + std::to_string(t)) / (name + std::to_string(i) + ".jpg");
      fs::create_directories(p.parent_path());
      fs::copy_file(dir / "seed.jpg", p);
      work[t].push_back(record(p));
    }
  fs::create_directories(dir / "shared");
  fs::copy_file(dir / "seed.jpg", dir / "shared" / "both.jpg");
  auto conn = db::get_write_pool().acquire().value();
  ASSERT_TRUE(
      conn->execute_script("CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON library_file WHEN NEW.image_path LIKE "
                           "'%/bad%' BEGIN SELECT RAISE(ABORT, 'refused file'); END;"
                           "CREATE TEMP TRIGGER refuse_image BEFORE INSERT ON image WHEN (SELECT image_path FROM "
                           "library_file WHERE id = NEW.library_file_id) LIKE '%/noimage%' BEGIN SELECT RAISE(ABORT, "
                           "'refused image'); END;")
          .ok());
  { auto released = std::move(conn); }

  Outcomes out;
  intake::InsertOptions small;
  small.batch_files = 16;
  {
    intake::InsertStream stream(out.on_done(), small);
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t)
      producers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          // Makes a tag unique over all threads: file 7 of thread 2 is 2007. The number 999 is
          // kept for the shared file, so a thread must have fewer than 1000 files, and none with
          // that index.
          size_t tag = size_t(t) * 1000 + size_t(i);
          // A passed tag comes out among the other outcomes although nothing is written for it, so
          // file 3 has no rows in the end.
          if (i == 3) stream.pass(tag);
          else stream.insert(tag, work[t][size_t(i)]);
        }
        // All threads add this path, so whichever comes first creates the image and the others
        // have to find it.
        stream.insert(size_t(t) * 1000 + 999, record(dir / "shared" / "both.jpg"));
      });
    // The producers must be done before finish(), so that no insert comes after it.
    for (auto& p : producers) p.join();
    stream.finish();
  }
  (void)db::get_write_pool().acquire().value()->execute_script(
      "DROP TRIGGER temp.refuse_bad; DROP TRIGGER temp.refuse_image;");

  // Each thread hands in 30 files of its own and the shared one: 4 * 31 = 124 outcomes.
  const size_t n = size_t(threads) * (per_thread + 1);
  ASSERT_EQ(out.all.size(), n);
  for (size_t g : out.group_sizes) EXPECT_LE(g, small.batch_files);
  std::map<size_t, const intake::InsertDone*> by_tag;
  // A tag seen twice is not stored again and fails the check; together with the total this means
  // one outcome for each tag. The map points into out.all, which no longer grows.
  for (const auto& d : out.all) EXPECT_TRUE(by_tag.emplace(d.tag, &d).second) << "twice: " << d.tag;
  std::set<int64_t> shared_ids;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      const intake::InsertDone& d = *by_tag.at(size_t(t) * 1000 + size_t(i));
      SCOPED_TRACE(std::to_string(t) + "/" + std::to_string(i));
      using Kind = intake::InsertDone::Kind;
      if (i == 3) {
        EXPECT_EQ(d.kind, Kind::Passed);
      } else if (i == 7) {
        EXPECT_EQ(d.kind, Kind::Skipped);
      } else if (i == 11) {
        // Here a refused image row fails just its own file, while insert_images gives up the whole
        // call.
        ASSERT_EQ(d.kind, Kind::Failed);
        EXPECT_NE(d.error->display.find("refused image"), std::string::npos) << d.error->display;
      } else {
        ASSERT_EQ(d.kind, Kind::Added);
        EXPECT_EQ(d.image.second, work[t][size_t(i)].image_path);
      }
    }
    const intake::InsertDone& both = *by_tag.at(size_t(t) * 1000 + 999);
    ASSERT_EQ(both.kind, intake::InsertDone::Kind::Added);
    shared_ids.insert(both.image.first);
  }
  EXPECT_EQ(shared_ids.size(), 1u);  // one image, found by the later threads

  // Every added file has all its rows, and the refused ones have none.
  const std::string like = dir.path().string() + "/%";
  // Three files of each thread have no rows: the passed one, the one refused its library_file row
  // and the one refused its image row. With the shared file counted once that is 4 * 27 + 1 = 109.
  const int64_t added = int64_t(threads) * (per_thread - 3) + 1;
  // Counts library_file alone, so a row left behind by a file whose image was refused would make
  // it too large; the joined count below could not show that.
  EXPECT_EQ(one("select count(*) from library_file where image_path like ?", like).i64_at(0).value(), added);
  EXPECT_EQ(one("select count(*) from library_file l join image i on i.library_file_id=l.id join exif e on "
                "e.image_id=i.id join iptc p on p.image_id=i.id where e.camera_make='Stream' and p.city='Oslo' and "
                "l.image_path like ?",
                like)
                .i64_at(0)
                .value(),
            added);
}

// The write connection's own automatic checkpoint threshold.
int64_t write_autocheckpoint() {
  // SQLite keeps this setting for each connection, so it has to be asked of the write connection;
  // a read connection would report its own.
  return db::get_write_pool()
      .acquire()
      .value()
      ->fetch_one(db::Query("PRAGMA wal_autocheckpoint"))
      .value()
      .i64_at(0)
      .value();
}

// Library files under `dir` in the catalog file alone, as a copy of it
// without its write-ahead log shows them: the rows a checkpoint has copied.
int64_t files_in_catalog_file(const TempDir& scratch, const fs::path& dir) {
  const fs::path copy = scratch / "catalog-alone.db";
  // Only the main file is copied, so rows that are committed but still in the log are missing from
  // the copy. Call it when no checkpoint is running, or the copy may catch the file half changed.
  fs::copy_file(db::get_db_path(), copy, fs::copy_options::overwrite_existing);
  db::ConnectOptions options;
  options.path = copy.string();
  auto conn = db::Connection::open(options).value();
  return conn
      .fetch_one(db::Query("select count(*) from library_file where image_path like ?").bind(dir.string() + "/%"))
      .value()
      .i64_at(0)
      .value();
}

TEST(InsertStream, LogCheckpointedAsideEndsInTheCatalogFileAndTheWritersOwnCheckpointsAreBack) {
  TempDir dir, scratch;
  write_jpeg(dir / "seed.jpg", {{"Exif.Image.Make", "Aside"}, {"Iptc.Application2.City", "Bergen"}});
  std::vector<fs_helpers::LibraryFile> files;
  for (int i = 0; i < 300; ++i) {
    // Files 0 to 99 go to d0, the next hundred to d1 and the last to d2, so the stream moves on to
    // a new folder twice.
    fs::path p = dir / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".jpg");
    fs::create_directories(p.parent_path());
    fs::copy_file(dir / "seed.jpg", p);
    files.push_back(record(p));
  }
  // A low threshold: the stream's commits pass it many times over.
  ASSERT_TRUE(db::get_write_pool().acquire().value()->execute_script("PRAGMA wal_autocheckpoint = 20;").ok());
  Outcomes out;
  intake::InsertOptions aside;
  // 300 files at 16 a batch make at least 19 commits, enough for the log to be checkpointed and
  // started again on the way.
  aside.batch_files = 16;
  aside.checkpoint_aside = true;
  {
    intake::InsertStream stream(out.on_done(), aside);
    for (size_t i = 0; i < files.size(); ++i) stream.insert(i, files[i]);
    // Called by hand, so that the threshold is checked while the stream still exists: it has to be
    // back after finish() and not only after the destructor.
    stream.finish();
    // Between and after the batches the writer checkpoints by itself again.
    EXPECT_EQ(write_autocheckpoint(), 20);
  }
  ASSERT_EQ(out.all.size(), files.size());
  for (const auto& d : out.all) EXPECT_EQ(d.kind, intake::InsertDone::Kind::Added) << d.tag;
  // The copy lacks the log, so finding all 300 rows in it means that the stream's last checkpoint
  // had copied everything by the time finish() returned.
  EXPECT_EQ(files_in_catalog_file(scratch, dir.path()), 300);
  // The log started again from its beginning on the way: it holds a few
  // commits (each some 90 frames), not the stream's 2,000-odd frames.
  {
    db::ConnectOptions options;
    options.path = db::get_db_path();
    auto conn = db::Connection::open(options).value();
    // A passive checkpoint waits for nobody and reports the number of frames in the log, which
    // makes it a way to measure the log's length.
    auto log = conn.fetch_one(db::Query("PRAGMA wal_checkpoint(PASSIVE)")).value();
    EXPECT_EQ(log.i64("busy").value(), 0);
    EXPECT_LT(log.i64("log").value(), 600);
  }
  EXPECT_EQ(one("select count(*) from library_file l join image i on i.library_file_id=l.id join exif e on "
                "e.image_id=i.id join iptc p on p.image_id=i.id where e.camera_make='Aside' and p.city='Bergen' and "
                "l.image_path like ?",
                dir.path().string() + "/%")
                .i64_at(0)
                .value(),
            300);
  // The write connection is shared, so the low threshold would otherwise stay in force for the
  // tests that come after.
  ASSERT_TRUE(db::get_write_pool().acquire().value()->execute_script("PRAGMA wal_autocheckpoint = 1000;").ok());
}

TEST(InsertStream, BatchLostMidStreamLeavesTheOthersWholeAndTheWritersOwnCheckpointsBack) {
  TempDir dir, scratch;
  write_jpeg(dir / "seed.jpg", {{"Exif.Image.Make", "Lost"}});
  std::vector<fs_helpers::LibraryFile> files;
  // At 8 files a batch these make batches from 0, 8, 16, 24 and 32, and file 25 is the second one
  // of the batch that starts at 24.
  for (int i = 0; i < 40; ++i) {
    fs::copy_file(dir / "seed.jpg", dir / ("f" + std::to_string(i) + ".jpg"));
    files.push_back(record(dir / ("f" + std::to_string(i) + ".jpg")));
  }
  // A library_file row without its image row: the writer's look-up of
  // file 25 fails and takes the open batch (files 24 to 31) down with it.
  ASSERT_TRUE(db::get_write_pool()
                  .execute(db::Query("INSERT INTO library_file (image_path, source_image_path) values (?, ?)")
                               .bind(files[25].image_path)
                               .bind(files[25].image_path))
                  .ok());
  // A threshold that none of the stream's commits reaches: only the last
  // checkpoint puts their rows into the catalog file.
  ASSERT_TRUE(db::get_write_pool().acquire().value()->execute_script("PRAGMA wal_autocheckpoint = 100000;").ok());
  Outcomes out;
  intake::InsertOptions aside;
  aside.batch_files = 8;
  // A batch closed early by time could commit file 24 before file 25 fails, and the set of failed
  // files would then differ from run to run.
  aside.batch_time = std::chrono::hours(1);  // batches by count alone
  aside.checkpoint_aside = true;
  {
    intake::InsertStream stream(out.on_done(), aside);
    for (size_t i = 0; i < files.size(); ++i) stream.insert(i, files[i]);
  }
  // The stream was finished by its destructor alone, and the lost batch must not keep it from
  // putting the threshold back.
  EXPECT_EQ(write_autocheckpoint(), 100000);
  ASSERT_EQ(out.all.size(), files.size());
  std::set<size_t> failed;
  for (const auto& d : out.all)
    if (d.kind == intake::InsertDone::Kind::Failed) failed.insert(d.tag);
    else EXPECT_EQ(d.kind, intake::InsertDone::Kind::Added) << d.tag;
  // File 24 was in the open batch and is lost with it, file 25 is the cause. Files 26 to 31 come
  // after the failure and go into a new batch, so they are added.
  EXPECT_EQ(failed, (std::set<size_t>{24, 25}));
  // Every file but those two has all its rows, in the catalog file itself.
  const std::string like = dir.path().string() + "/%";
  EXPECT_EQ(one("select count(*) from library_file l join image i on i.library_file_id=l.id join exif e on "
                "e.image_id=i.id join iptc p on p.image_id=i.id where e.camera_make='Lost' and l.image_path like ?",
                like)
                .i64_at(0)
                .value(),
            38);
  // The same count without the metadata joins: an image row that had lost its exif or iptc row
  // would make this one larger than 38.
  EXPECT_EQ(one("select count(*) from image i join library_file l on i.library_file_id=l.id where l.image_path like ?",
                like)
                .i64_at(0)
                .value(),
            38);
  // The 38 added files and the planted row. No commit reaches the threshold, so the rows can be in
  // the file only through the checkpoint at the end.
  EXPECT_EQ(files_in_catalog_file(scratch, dir.path()), 39);  // with the planted row
  ASSERT_TRUE(db::get_write_pool().acquire().value()->execute_script("PRAGMA wal_autocheckpoint = 1000;").ok());
}

TEST(InsertStream, DroppedFilesLeaveNoOutcomeAndKeptOnesAllGoIn) {
  TempDir dir;
  write_jpeg(dir / "seed.jpg", {});
  std::vector<fs_helpers::LibraryFile> files;
  for (int i = 0; i < 40; ++i) {
    fs::copy_file(dir / "seed.jpg", dir / ("f" + std::to_string(i) + ".jpg"));
    files.push_back(record(dir / ("f" + std::to_string(i) + ".jpg")));
  }
  Outcomes out;
  // Set before the first insert, so the outcome doesn't depend on timing: each file that may be
  // dropped is dropped. Atomic because the stream may ask from another thread, and declared
  // outside the block so that it outlives the stream.
  std::atomic<bool> cancelled{true};
  {
    intake::InsertStream stream(out.on_done(), {}, [&] { return cancelled.load(); });
    // Even files may go; odd ones (already copied, say) must go in.
    for (size_t i = 0; i < files.size(); ++i) stream.insert(i, files[i], i % 2 == 0);
  }  // the destructor finishes
  // Dropped files get no outcome at all, not even a failed one, so with cancelling a caller can't
  // wait for as many outcomes as it made inserts.
  ASSERT_EQ(out.all.size(), files.size() / 2);
  for (const auto& d : out.all) {
    EXPECT_EQ(d.tag % 2, 1u);
    EXPECT_EQ(d.kind, intake::InsertDone::Kind::Added);
  }
  // The rows agree with the outcomes: the 20 odd files are in the catalog and the even ones left
  // no library_file row.
  EXPECT_EQ(
      one("select count(*) from library_file where image_path like ?", dir.path().string() + "/%").i64_at(0).value(),
      20);
}

}  // namespace
