// Fills a catalog with synthetic images and times get_metadata and
// update_image_attribute on 1,000 ids.
//   catalog_bench [images=100000] [ids=1000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "db/db.hpp"
#include "main/commands.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int main(int argc, char** argv) {
  long images = argc > 1 ? std::atol(argv[1]) : 100000;
  long sample = argc > 2 ? std::atol(argv[2]) : 1000;
  fs::path dir = fs::temp_directory_path() / ("korvel-catalog-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  db::init(dir / "data");

  auto fill_start = Clock::now();
  {
    auto tx = db::get_write_pool().begin().value();
    long folders = images / 500 + 1;
    for (long f = 0; f < folders; ++f) {
      std::string path = "/library/folder" + std::to_string(f);
      (void)tx.execute(db::Query("INSERT INTO folder (name, path) VALUES (?, ?)").bind("folder" + std::to_string(f)).bind(path));
    }
    for (long i = 1; i <= images; ++i) {
      std::string name = "IMG_" + std::to_string(i) + ".JPG";
      std::string path = "/library/folder" + std::to_string(i / 500) + "/" + name;
      auto lf = tx.execute(db::Query("INSERT INTO library_file (original_file_name, base_name, extension, image_path, "
                                     "source_image_path, folder_id) VALUES (?, ?, 'JPG', ?, ?, ?)")
                               .bind(name).bind("IMG_" + std::to_string(i)).bind(path).bind(path)
                               .bind(int64_t{i / 500 + 1}));
      if (!lf.ok()) { std::fprintf(stderr, "%s\n", lf.error().display.c_str()); return 1; }
      int64_t lf_id = tx->last_insert_rowid();
      (void)tx.execute(db::Query("INSERT INTO image (library_file_id, capture_time, file_width, file_height) VALUES (?, ?, 6000, 4000)")
                           .bind(lf_id).bind("2024-05-01 10:00:00"));
      int64_t image_id = tx->last_insert_rowid();
      (void)tx.execute(db::Query("INSERT INTO exif (image_id, camera_make, camera_model, exposure_time, f_number, iso_speed, "
                                 "focal_length, lens_model, datetime_original) VALUES (?, 'Nikon', 'Z6', '1/250', 'f/4', '200', "
                                 "'50 mm', 'NIKKOR Z 50mm', '2024:05:01 10:00:00')").bind(image_id));
      (void)tx.execute(db::Query("INSERT INTO iptc (image_id, title, caption, city, creator) VALUES (?, ?, 'A caption', 'Oslo', 'Me')")
                           .bind(image_id).bind(name));
    }
    if (!tx.commit().ok()) return 1;
  }
  std::printf("filled %ld images in %.0f ms\n", images, ms_since(fill_start));

  std::mt19937 rng(42);
  std::uniform_int_distribution<long> pick(1, images);
  std::vector<uint32_t> ids;
  for (long i = 0; i < sample; ++i) ids.push_back(static_cast<uint32_t>(pick(rng)));

  auto t = Clock::now();
  for (uint32_t id : ids) {
    auto r = commands::get_metadata(id);
    if (!r.ok()) { std::fprintf(stderr, "%s\n", r.message().c_str()); return 1; }
  }
  double get_ms = ms_since(t);
  std::printf("get_metadata: %ld calls in %.1f ms (%.1f us/call)\n", sample, get_ms, get_ms * 1000 / sample);

  t = Clock::now();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto r = commands::update_image_attribute({ids[i]}, "rating", std::to_string(i % 6));
    if (!r.ok()) { std::fprintf(stderr, "%s\n", r.message().c_str()); return 1; }
  }
  double one_ms = ms_since(t);
  std::printf("update_image_attribute, one id per call: %ld calls in %.1f ms (%.1f us/call)\n", sample, one_ms,
              one_ms * 1000 / sample);

  t = Clock::now();
  auto r = commands::update_image_attribute(ids, "color_label", "red");
  double all_ms = ms_since(t);
  if (!r.ok()) { std::fprintf(stderr, "%s\n", r.message().c_str()); return 1; }
  std::printf("update_image_attribute, %ld ids in one call: %.1f ms\n", sample, all_ms);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
