// The whole cost of indexing one image through add_folder_to_semantic_search
// (existence check, decode, preprocessing, model, row, index file) against
// our own image-feature time measured in the same run, on a folder of
// camera-sized JPEG files; once with an empty index and once with an index
// that already holds 100,000 vectors.
//   bench_semantic_indexing [images] [work folder]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "image_helpers/encode.hpp"
#include "image_helpers/image_helpers.hpp"
#include "semantic_search/clip.hpp"
#include "semantic_search/index_store.hpp"
#include "semantic_search/indexing.hpp"
#include "semantic_search/preprocess.hpp"
#include "semantic_search/vector_index.hpp"
#include "bench_common.hpp"
#include "support/machine_load.hpp"

namespace fs = std::filesystem;
using namespace semantic_search;
using namespace bench_semantic;

namespace {

template <class R>
void check(const R& r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display.c_str());
    std::exit(1);
  }
}

// A 12-megapixel photo-like picture: smooth gradients with some detail.
std::vector<uint8_t> camera_jpeg(int seed) {
  image_helpers::RgbImage img;
  img.width = 4000;
  img.height = 3000;
  img.pixels.resize(size_t(img.width) * img.height * 3);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * img.width + x) * 3];
      int v = noise(rng);
      p[0] = uint8_t(std::clamp(int(x * 255 / img.width) + v + seed * 20, 0, 255));
      p[1] = uint8_t(std::clamp(int(y * 255 / img.height) + v, 0, 255));
      p[2] = uint8_t(std::clamp(int((x / 64 + y / 64) % 2) * 120 + 60 + v, 0, 255));
    }
  auto jpeg = image_helpers::encode_jpeg(img, 90);
  check(jpeg, "encode");
  return *jpeg;
}

void add_folder(const std::string& folder, int folder_id, int first_id, int n) {
  auto conn = db::get_write_pool().acquire();
  check(conn, "connection");
  auto& c = **conn;
  db::Query qf("insert into folder (id, name, path, parent_id) values (?, ?, ?, null)");
  qf.bind(int64_t{folder_id}).bind(fs::path(folder).filename().string()).bind(folder);
  check(c.execute(qf), "folder");
  for (int k = 0; k < n; ++k) {
    int64_t id = first_id + k;
    std::string file = "IMG_" + std::to_string(k) + ".jpg";
    db::Query ql(
        "insert into library_file (id, original_file_name, base_name, extension, image_path, source_image_path, "
        "folder_id) values (?, ?, ?, 'jpg', ?, ?, ?)");
    ql.bind(id).bind(file).bind(file).bind(folder + "/" + file).bind(folder + "/" + file).bind(int64_t{folder_id});
    check(c.execute(ql), "file");
    db::Query qi("insert into image (id, library_file_id) values (?, ?)");
    qi.bind(id).bind(id);
    check(c.execute(qi), "image");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 12;
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "korvel-bench-semantic-indexing";
  fs::remove_all(work);
  fs::create_directories(work);
  bench::print_load_average("start");

  MemoryTempDir weights;
  install_model_cache(work, weights.path());

  db::init(work / "data");
  IndexingEnv env;
  env.data_folder = (work / "data").string();
  const std::string index_path = index_file_in(env.data_folder);

  // The photos: two folders of the same files, one per scenario.
  std::vector<std::vector<uint8_t>> photos;
  for (int k = 0; k < 3; ++k) photos.push_back(camera_jpeg(k));
  for (const char* name : {"empty-index", "large-index"}) {
    fs::create_directories(work / "photos" / name);
    for (int k = 0; k < n; ++k) {
      std::ofstream out(work / "photos" / name / ("IMG_" + std::to_string(k) + ".jpg"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(photos[k % 3].data()), std::streamsize(photos[k % 3].size()));
    }
  }
  std::printf("%d JPEG files of 4000 x 3000 (%.1f MB each)\n", n, photos[0].size() / 1e6);
  const std::string first_photo = (work / "photos/empty-index/IMG_0.jpg").string();

  // Our own feature time, the model kept as the runs keep it.
  // The model as the runs get it, through the cache (built once per process).
  auto model = clip_from_hub(HubClient());
  check(model, "model");
  auto pixels = load_image(first_photo);
  check(pixels, "preprocess");
  auto batch = *Tensor::stack({*pixels});
  double features = best_ms(5, [&] { (void)(*model)->image_features(batch); });
  // The runs below take the mean over the folder: so does this one, for a
  // ratio of like with like on a busy machine.
  auto mean_features = [&] {
    auto a = Clock::now();
    for (int k = 0; k < n; ++k) (void)(*model)->image_features(batch);
    return ms_since(a) / n;
  };
  double decode = best_ms(3, [&] { (void)image_helpers::load_image(first_photo); });
  double preprocess = best_ms(3, [&] { (void)load_image(first_photo); });
  std::printf(
      "ours, per image: image features %.1f ms; full-size decode %.1f ms; decode at reduced scale + "
      "preprocessing %.1f ms (on a thread beside the model during runs)\n",
      features, decode, preprocess);

  struct Scenario {
    const char* name;
    int64_t entries;
  };
  int folder_id = 1;
  for (Scenario s : {Scenario{"empty-index", 0}, Scenario{"large-index", 100000}}) {
    if (s.entries) {
      std::vector<std::vector<float>> vs(size_t(s.entries), std::vector<float>(kEmbeddingDimension, 0.01f));
      std::vector<int64_t> ids(size_t(s.entries));
      for (int64_t k = 0; k < s.entries; ++k) ids[size_t(k)] = 1000000 + k;
      check(put_embeddings_in_index(index_path, vs, ids), "index");
    }
    std::string folder = (work / "photos" / s.name).string();
    add_folder(folder, folder_id, folder_id * 1000, n);
    ++folder_id;
    auto a = Clock::now();
    check(add_folder_to_semantic_search(folder, env), "run");
    double per = ms_since(a) / n;
    double mean = mean_features();
    auto count = index_entry_count(index_path);
    std::printf(
        "indexing per image, %s (%lld entries before, %lld after): %.1f ms | our image features %.1f ms "
        "best, %.1f ms mean of %d right after | ratio %.2f to the best, %.2f to the mean\n",
        s.name, static_cast<long long>(s.entries), static_cast<long long>(count.ok() ? *count : -1), per, features,
        mean, n, per / features, per / mean);
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %.0f MiB\n", ru.ru_maxrss / 1024.0);
  bench::print_load_average("end");
  if (!std::getenv("KORVEL_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
