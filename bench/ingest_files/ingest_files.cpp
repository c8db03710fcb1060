// Adding small JPEGs with EXIF to a fresh catalog through get_dir_images:
// files per second, and where the time goes.
//
//   bench_ingest_files [count=10000] [work folder]
#include <cstdio>
#include <cstdlib>

#include <gexiv2/gexiv2.h>
#include <jpeglib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/exif.hpp"
#include "intake/insert.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "main/commands.hpp"
#include "platform/app.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A 32 x 32 grey JPEG.
std::vector<unsigned char> tiny_jpeg() {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The standard libjpeg handler ends the process on a fatal error, so none of the calls below is
  // checked.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // libjpeg allocates this buffer itself and may replace it as the output grows. buf and size are
  // final only after jpeg_finish_compress, and freeing the buffer is left to the caller.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = 32;
  c.image_height = 32;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  // One row serves all 32 scanlines. Every sample is 128, so the picture is an even grey although
  // it is encoded from RGB.
  std::vector<unsigned char> row(32 * 3, 128);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  // The copy has to be made between jpeg_finish_compress, which flushes the last bytes, and the
  // free of buf.
  std::vector<unsigned char> out(buf, buf + size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

// Rewrites the image at p in place, so p must already hold a complete JPEG.
void add_exif(const fs::path& p) {
  db::init_metadata_reader();
  GExiv2Metadata* m = gexiv2_metadata_new();
  gexiv2_metadata_open_path(m, p.c_str(), nullptr);
  // Rational values are given as numerator/denominator text: 28/10 is an aperture of f/2.8, 35/1 a
  // focal length of 35 mm.
  const char* tags[][2] = {{"Exif.Image.Make", "Benchcam"},
                           {"Exif.Image.Model", "BC-1"},
                           {"Exif.Photo.ExposureTime", "1/125"},
                           {"Exif.Photo.FNumber", "28/10"},
                           {"Exif.Photo.ISOSpeedRatings", "200"},
                           {"Exif.Photo.DateTimeOriginal", "2024:05:01 10:11:12"},
                           {"Exif.Image.DateTime", "2024:05:02 08:00:00"},
                           {"Exif.Image.Rating", "3"},
                           {"Exif.Photo.FocalLength", "35/1"},
                           {"Iptc.Application2.ObjectName", "Bench"},
                           {"Iptc.Application2.City", "Oslo"}};
  for (auto& t : tags) gexiv2_metadata_try_set_tag_string(m, t[0], t[1], nullptr);
  gexiv2_metadata_save_file(m, p.c_str(), nullptr);
  g_object_unref(m);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "korvel-bench-ingest";
  // The work folder is deleted here and again at the end, so the catalog starts empty on each run.
  // A folder named on the command line loses whatever it held.
  fs::remove_all(work);
  fs::path photos = work / "photos";
  fs::path data = work / "data";
  fs::create_directories(photos);
  fs::create_directories(data);

  // Kept beside the photos folder, not in it, so that the template is not counted among the files
  // to add.
  fs::path tmpl = work / "template.jpg";
  {
    auto bytes = tiny_jpeg();
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // out before add_exif opens the file.
    std::ofstream(tmpl, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  add_exif(tmpl);
  // Starting at 100000 keeps the names equally long: 0 gives IMG_100000.jpg and 9999 gives
  // IMG_109999.jpg, so name order is also number order.
  for (int i = 0; i < count; ++i) fs::copy_file(tmpl, photos / ("IMG_" + std::to_string(100000 + i) + ".jpg"));
  std::printf("files: %d of %ju bytes each\n", count, static_cast<uintmax_t>(fs::file_size(tmpl)));

  db::init(data);  // ends the process when the catalog cannot be made

  auto t0 = Clock::now();
  auto files = fs_helpers::get_dir_image_files(photos.string(), false);
  double walk = seconds_since(t0);

  // The four metadata reads that adding a file makes, alone.
  t0 = Clock::now();
  for (const auto& f : *files) {
    (void)db::get_created_time_from_meta(f.image_path);
    (void)db::get_rating_from_meta(f.image_path);
    (void)db::get_exif_from_path(f.image_path);
    (void)db::get_iptc_from_path(f.image_path);
  }
  double meta = seconds_since(t0);

  t0 = Clock::now();
  // Uncached case: no photo has been added to the catalog yet, so this time covers adding them as
  // well as listing them.
  auto reply = commands::get_dir_images(photos.string(), "default", "asc", db::Filters{}, false);
  double total = seconds_since(t0);
  if (!reply.ok()) {
    std::fprintf(stderr, "get_dir_images: %s\n", reply.message().c_str());
    return 1;
  }
  std::size_t listed = reply.value().size();

  // The same call with the same arguments, now that the catalog is filled. Its time stands in for
  // the listing share of the first call.
  t0 = Clock::now();
  auto again = commands::get_dir_images(photos.string(), "default", "asc", db::Filters{}, false);
  double second = seconds_since(t0);

  std::printf("get_dir_images, fresh catalog: %.2f s for %zu images = %.0f files/s\n", total, listed, listed / total);
  std::printf("  walk of the folder:            %.2f s (%.0f%%)\n", walk, 100 * walk / total);
  std::printf("  metadata reads (4 per file):   %.2f s (%.0f%%)\n", meta, 100 * meta / total);
  // The folder lookup that every added file makes opens a pool of its own.
  t0 = Clock::now();
  for (std::size_t i = 0; i < files->size(); ++i) (void)db::get_folder_id(photos.string());
  double lookups = seconds_since(t0);
  std::printf("  folder lookups (1 per file):   %.2f s (%.0f%%)\n", lookups, 100 * lookups / total);
  std::printf("  final listing query:           %.2f s (%.0f%%)\n", second, 100 * second / total);
  // A remainder, not a measurement: with a total of 2.0 s and parts of 0.1, 0.6, 0.4 and 0.1 s, it
  // is 0.8 s, or 40%. The parts were timed apart from the call, so it shifts with their noise and
  // can even fall below zero.
  double rest = total - walk - meta - lookups - second;
  std::printf("  transactions (inserts, commits): %.2f s (%.0f%%)\n", rest, 100 * rest / total);
  std::printf("get_dir_images again (catalog only): %.2f s%s\n", second, again.ok() ? "" : " (failed)");
  fs::remove_all(work);
  return 0;
}
