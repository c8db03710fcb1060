// A text search over a catalog of 100,000 images, all with a stored vector
// (random unit vectors written through our own row and index code), end to
// end through `get_catalog_dir_images` over `korvel --serve`; the full-size
// model has random weights. Reference: bench/semantic/search_reference.py
// (PyTorch's text tower, an exhaustive inner product over the vectors held
// in memory, sqlite3 reading the best images' rows), started once.
//   bench_semantic_search [runs] [work folder]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "semantic_search/clip.hpp"
#include "semantic_search/index_store.hpp"
#include "semantic_search/search.hpp"
#include "semantic_search/tensor.hpp"
#include "semantic_search/tokenizer.hpp"
#include "semantic_search/vector_index.hpp"
#include "support/korvel_server.hpp"
#include "support/machine_load.hpp"
#include "support/loopback_client.hpp"
#include "utils/json.hpp"
#include "bench_common.hpp"

namespace fs = std::filesystem;
using namespace semantic_search;
using namespace bench_semantic;

namespace {

constexpr int kFolders = 100;
constexpr int kPerFolder = 1000;
constexpr int kImages = kFolders * kPerFolder;

template <class R>
void check(const R& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().display.c_str());
    std::exit(1);
  }
}

// Folders, files and images; every image with its `image_embedding` row and
// its vector in the index file.
void fill(const std::string& index_path, std::vector<float>& flat, std::vector<int64_t>& ids) {
  auto conn = db::get_write_pool().acquire();
  if (!conn.ok()) std::exit(1);
  auto& c = **conn;
  check(c.execute_script("BEGIN"), "begin");
  check(c.execute(db::Query("insert into folder (id, name, path, parent_id) values (1, 'lib', '/lib', null)")), "root");
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> vectors;
  int64_t id = 0;
  for (int f = 0; f < kFolders; ++f) {
    std::string name = "f" + std::to_string(f);
    std::string path = "/lib/" + name;
    db::Query qf("insert into folder (id, name, path, parent_id) values (?, ?, ?, 1)");
    qf.bind(int64_t{f + 2}).bind(name).bind(path);
    check(c.execute(qf), "folder");
    for (int k = 0; k < kPerFolder; ++k) {
      ++id;
      std::string file = "IMG_" + std::to_string(id) + ".jpg";
      db::Query ql(
          "insert into library_file (id, original_file_name, base_name, extension, file_created_time, "
          "file_modified_time, image_path, source_image_path, folder_id) values (?, ?, ?, 'jpg', "
          "'2024-03-05T14:07:09.120Z', '2024-03-05T14:07:09.120Z', ?, ?, ?)");
      ql.bind(id)
          .bind(file)
          .bind("IMG_" + std::to_string(id))
          .bind(path + "/" + file)
          .bind("/src/" + file)
          .bind(int64_t{f + 2});
      check(c.execute(ql), "file");
      db::Query qi("insert into image (id, library_file_id, file_width, file_height) values (?, ?, 6000, 4000)");
      qi.bind(id).bind(id);
      check(c.execute(qi), "image");
      std::vector<float> v(kEmbeddingDimension);
      double norm = 0;
      for (float& x : v) {
        x = g(rng);
        norm += double(x) * x;
      }
      for (float& x : v) x = float(x / std::sqrt(norm));
      auto row = Tensor::from_f32(v, {1, int64_t{kEmbeddingDimension}});
      db::Query qe("INSERT INTO image_embedding (image_id, embedding) VALUES (?, ?)");
      qe.bind(id).bind(row->to_string());
      check(c.execute(qe), "row");
      flat.insert(flat.end(), v.begin(), v.end());
      ids.push_back(id);
      vectors.push_back(std::move(v));
    }
  }
  check(c.execute_script("COMMIT; ANALYZE"), "commit");
  check(put_embeddings_in_index(index_path, vectors, ids), "index");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 11;
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "korvel-bench-semantic-search";
  fs::remove_all(work);
  fs::create_directories(work);
  bench::print_load_average("start");

  // The model cache: random full-size weights and CLIP's tokenizer.
  MemoryTempDir weights;
  install_model_cache(work, weights.path(), KORVEL_TOKENIZER_FILE);

  const fs::path xdg = work / "xdg";
  const fs::path data = xdg / "in.dravel.korvel";
  db::init(data);
  const std::string index_path = index_file_in(data.string());
  std::vector<float> flat;
  std::vector<int64_t> ids;
  auto t0 = Clock::now();
  fill(index_path, flat, ids);
  std::printf("catalog of %d images with rows and index entries in %.1f s (catalog %.0f MiB, index %.0f MiB)\n",
              kImages, ms_since(t0) / 1000, fs::file_size(db::get_db_path()) / 1048576.0,
              fs::file_size(index_path) / 1048576.0);
  {
    std::FILE* f = std::fopen((work / "vectors.f32").c_str(), "wb");
    std::fwrite(flat.data(), 4, flat.size(), f);
    std::fclose(f);
  }
  {
    std::FILE* f = std::fopen((work / "ids.i64").c_str(), "wb");
    std::fwrite(ids.data(), 8, ids.size(), f);
    std::fclose(f);
  }
  flat = {};

  const char* texts[] = {"a photo of a dog",
                         "sunset over the sea",
                         "two children playing in the snow",
                         "a red car parked in a narrow street",
                         "mountains",
                         "a bowl of fruit on a table"};
  auto tokenizer = Tokenizer::from_file(KORVEL_TOKENIZER_FILE);
  if (!tokenizer.ok()) return 1;

  // In process, the steps of one search (the model kept, as the binary does).
  {
    HubClient hub;
    auto a = Clock::now();
    auto q = text_embedding(texts[0], hub);
    double first_text = ms_since(a);
    std::vector<double> text_ms, load_ms, search_ms;
    for (int r = 0; r < 5; ++r) {
      a = Clock::now();
      q = text_embedding(texts[r % 6], hub);
      text_ms.push_back(ms_since(a));
      a = Clock::now();
      auto hits = search_index_at(index_path, *q, kSearchResults);
      search_ms.push_back(ms_since(a));
      if (!hits.ok()) return std::fprintf(stderr, "%s\n", hits.error().display.c_str()), 1;
    }
    std::printf(
        "in process: first query text %.1f ms (model mapped and built); then per search: text %.1f ms, "
        "index read + search %.1f ms\n",
        first_text, median(text_ms), median(search_ms));
  }

  std::vector<double> ours, theirs;
  size_t our_bytes = 0, their_bytes = 0, shown = 0;
  double first = 0, rss = 0;
  {
    bench::KorvelServer server(KORVEL_BINARY, xdg.string());
    if (!server.ok()) return 1;
    // The start-up indexing job visits every image once; let it finish.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Timed through a client of its own that sends each request in one
    // piece with Nagle's algorithm off: the general client writes the head
    // and the body apart, and the body then waits for the server's delayed
    // acknowledgement of the head (40 ms), which has nothing to do with the
    // search.
    bench::LoopbackClient client(server.port(), server.token());
    PythonReference ref(KORVEL_SEARCH_REFERENCE,
                        {(work / "vectors.f32").string(), (work / "ids.i64").string(), db::get_db_path()});
    if (!ref.ok()) return std::fprintf(stderr, "the reference did not start\n"), 1;
    for (int r = 0; r <= runs; ++r) {
      const char* text = texts[r % 6];
      Json args = {{"dirPath", "/lib"},
                   {"sortOption", "name"},
                   {"sortOrder", "asc"},
                   {"filters",
                    {{"attributeFilter", Json::object()},
                     {"textFilter", nullptr},
                     {"metadataFilters", Json::array()},
                     {"semanticSearchText", text}}}};
      auto a = Clock::now();
      std::string reply = client.call("get_catalog_dir_images", args.dump());
      double ms = ms_since(a);
      auto j = Json::parse(reply, nullptr, false);
      if (!j.is_object() || !j.contains("ok")) return std::fprintf(stderr, "reply: %.200s\n", reply.c_str()), 1;
      if (r == 0) {
        first = ms;
        shown = j["ok"].size();
        continue;
      }
      ours.push_back(ms);
      our_bytes = reply.size();
      std::string tokens;
      for (uint32_t t : *tokenizer->encode(text)) tokens += std::to_string(t) + " ";
      a = Clock::now();
      their_bytes = std::strtoul(ref.ask(tokens).c_str(), nullptr, 10);
      theirs.push_back(ms_since(a));
    }
    rss = server.peak_rss_mib();
    std::printf("reference peak RSS %s MiB\n", ref.ask("rss").c_str());
  }
  std::printf("first search after start (model built, index read): %.1f ms, %zu images shown\n", first, shown);
  std::printf(
      "text search over %d vectors, median of %d: ours (korvel --serve) %.1f ms, %zu bytes | reference "
      "(PyTorch + numpy in memory + sqlite3) %.1f ms, %zu bytes | ratio %.2f\n",
      kImages, runs, median(ours), our_bytes, median(theirs), their_bytes, median(theirs) / median(ours));
  std::printf("korvel peak RSS %.0f MiB\n", rss);
  bench::print_load_average("end");
  if (!std::getenv("KORVEL_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
