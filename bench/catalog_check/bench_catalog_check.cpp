// Times the start check on a catalog of synthetic images: SQLite's quick
// check (pages only, the reference) beside the check that the start runs
// after an unclean end (pages, and every index's entries counted against
// its table's rows) and SQLite's whole integrity check, each run in turn
// on the same file, warm (the file in the page cache).
//   bench_catalog_check [images=100000] [thumbnail bytes=4096] [runs=3]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/catalog_check.hpp"
#include "db/db.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes a copy, so the caller's order stays. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 gives 3. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes all rows in one transaction and returns false when a library_file insert or the commit
// fails.
bool fill(long images, long thumb_bytes) {
  auto tx = db::get_write_pool().begin().value();
  // Every image gets the same filler bytes; their number sets how much thumbnail data the checks
  // have to go through.
  const std::string thumb(static_cast<size_t>(thumb_bytes), 'x');
  // The bound is inclusive because image i goes to folder i / 500: 1,000 images need folder0,
  // folder1 and folder2.
  for (long f = 0; f <= images / 500; ++f)
    (void)tx.execute(db::Query("INSERT INTO folder (name, path) VALUES (?, ?)")
                         .bind("folder" + std::to_string(f))
                         .bind("/library/folder" + std::to_string(f)));
  for (long i = 1; i <= images; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".JPG";
    const std::string path = "/library/folder" + std::to_string(i / 500) + "/" + name;
    auto lf = tx.execute(db::Query("INSERT INTO library_file (original_file_name, base_name, extension, image_path, "
                                   "source_image_path, folder_id) VALUES (?, ?, 'JPG', ?, ?, ?)")
                             .bind(name)
                             .bind("IMG_" + std::to_string(i))
                             .bind(path)
                             .bind(path)
                             .bind(int64_t{i / 500 + 1}));
    if (!lf.ok()) {
      std::fprintf(stderr, "%s\n", lf.error().display.c_str());
      return false;
    }
    // Has to be read before the image insert below, which replaces the connection's last row id.
    const int64_t lf_id = tx->last_insert_rowid();
    (void)tx.execute(db::Query("INSERT INTO image (library_file_id, capture_time, file_width, file_height, rating) "
                               "VALUES (?, '2024-05-01 10:00:00', 6000, 4000, ?)")
                         .bind(lf_id)
                         .bind(int64_t{i % 6}));
    const int64_t image_id = tx->last_insert_rowid();
    (void)tx.execute(
        db::Query("INSERT INTO exif (image_id, camera_make, camera_model, exposure_time, f_number, iso_speed) "
                  "VALUES (?, 'Nikon', 'Z6', '1/250', 'f/4', '200')")
            .bind(image_id));
    (void)tx.execute(
        db::Query("INSERT INTO iptc (image_id, title, city) VALUES (?, ?, 'Oslo')").bind(image_id).bind(name));
    (void)tx.execute(db::Query("INSERT INTO tag (image_id, tag_name) VALUES (?, 'holiday')").bind(image_id));
    // A size of 0 leaves the thumbnail table without rows from this fill, for timing a catalog of
    // small records only.
    if (thumb_bytes > 0)
      (void)tx.execute(
          db::Query("INSERT INTO thumbnail (image_id, path, height, width, imagedata) VALUES (?, ?, 160, 240, ?)")
              .bind(image_id)
              .bind(path)
              .bind(db::Value(db::Blob{std::vector<uint8_t>(thumb.begin(), thumb.end())})));
  }
  return tx.commit().ok();
}

}  // namespace

int main(int argc, char** argv) {
  const long images = argc > 1 ? std::atol(argv[1]) : 100000;
  const long thumb_bytes = argc > 2 ? std::atol(argv[2]) : 4096;
  // At least one run, so that median never gets an empty vector.
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("korvel-check-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  db::init(dir / "data");
  auto fill_start = Clock::now();
  if (!fill(images, thumb_bytes)) return 1;
  // The path is asked for while the catalog is open. After the close, the size and the checks work
  // from the path alone.
  const std::string catalog = db::get_db_path();
  db::close_catalog();
  // The clock is read after close_catalog, so the fill time includes the commit and the close.
  std::printf("filled %ld images (%ld-byte thumbnails) in %.0f ms; catalog %.1f MB\n", images, thumb_bytes,
              ms_since(fill_start), static_cast<double>(fs::file_size(catalog)) / 1e6);

  // `depths`, `names` and `times` share one index. Pages has to stay first, since times[0] is what
  // the ratios divide by.
  const db::CheckDepth depths[] = {db::CheckDepth::Pages, db::CheckDepth::IndexCounts, db::CheckDepth::Whole};
  const char* names[] = {"PRAGMA quick_check (reference)", "start check: pages and index counts",
                         "PRAGMA integrity_check (every row in every index)"};
  std::vector<double> times[3];
  // One round more than asked for: with 3 runs there are 4 rounds, and round 0 is not recorded.
  for (int r = 0; r < runs + 1; ++r) {
    // The three depths take turns within a round, so a slow spell of the machine does not fall on
    // one depth's runs alone.
    for (int d = 0; d < 3; ++d) {
      auto t = Clock::now();
      // A true result means damage. The catalog was just filled, so this ends the benchmark
      // instead of timing a check that may have stopped early.
      if (db::catalog_damage(catalog, depths[d])) {
        std::fprintf(stderr, "the check found damage in a sound catalog\n");
        return 1;
      }
      // The first round reads the file into the page cache.
      if (r > 0) times[d].push_back(ms_since(t));
    }
  }
  // Each median is divided by that of the quick check, so the first row shows 1.00x and the others
  // show how many times longer they take.
  for (int d = 0; d < 3; ++d)
    std::printf("%-52s median %6.0f ms of %d (%.2fx)\n", names[d], median(times[d]), runs,
                median(times[d]) / median(times[0]));
  std::error_code ec;
  // The error code overload does not throw, so leftovers in the temporary folder do not change the
  // exit code.
  fs::remove_all(dir, ec);
  return 0;
}
