#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <faiss/IndexFlat.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "semantic_search/index_store.hpp"
#include "semantic_search/inner_products.hpp"
#include "semantic_search/vector_index.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using semantic_search::kEmbeddingDimension;

namespace {

class IndexEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing_support::TempDir>("korvel-index");
    fs::create_directories(dir_->path() / "data");
    semantic_search::set_index_folder(dir_->path() / "data");
  }
  std::unique_ptr<testing_support::TempDir> dir_;
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new IndexEnvironment);

std::string index_path() { return *semantic_search::get_index_file_path(); }

std::vector<float> vec(float seed) {
  std::vector<float> v(kEmbeddingDimension, 0.0f);
  v[static_cast<std::size_t>(seed) % kEmbeddingDimension] = 1.0f;
  v[0] += seed / 1000.0f;
  return v;
}

// The labels of the index file, in storage order.
std::vector<int64_t> labels_in_file() {
  auto index = semantic_search::load_index();
  EXPECT_TRUE(index.ok());
  if (!index.ok()) return {};
  return std::vector<int64_t>((*index)->id_map.begin(), (*index)->id_map.end());
}

class VectorIndex : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(index_path()); }
};

TEST_F(VectorIndex, PathAndEmptyLoad) {
  EXPECT_EQ(fs::path(index_path()).filename(), "korvel_semantic_search_index.faiss");
  auto index = semantic_search::load_index();
  ASSERT_TRUE(index.ok());
  EXPECT_EQ((*index)->d, kEmbeddingDimension);
  EXPECT_EQ((*index)->ntotal, 0);
  EXPECT_EQ((*index)->metric_type, faiss::METRIC_INNER_PRODUCT);
  EXPECT_FALSE(fs::exists(index_path()));  // loading creates nothing
}

TEST_F(VectorIndex, AddRemoveRoundTripThroughTheFile) {
  ASSERT_TRUE(semantic_search::add_embeddings_to_index({vec(5), vec(6), vec(7)}, {5, 6, 7}).ok());
  ASSERT_TRUE(fs::exists(index_path()));
  EXPECT_EQ(labels_in_file(), (std::vector<int64_t>{5, 6, 7}));
  ASSERT_TRUE(semantic_search::add_embeddings_to_index({vec(6)}, {6}).ok());
  EXPECT_EQ(labels_in_file(), (std::vector<int64_t>{5, 6, 7, 6}));
  // Both entries of an id added twice go; an unknown id changes nothing.
  ASSERT_TRUE(semantic_search::remove_images_from_index({6, 99}).ok());
  EXPECT_EQ(labels_in_file(), (std::vector<int64_t>{5, 7}));
  auto hits = semantic_search::search_index(vec(7), 20);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, 7);
  // An empty removal still writes the file back.
  struct stat before {};
  ::stat(index_path().c_str(), &before);
  ASSERT_TRUE(semantic_search::remove_images_from_index({}).ok());
  struct stat after {};
  ::stat(index_path().c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);  // replaced by a new file
  EXPECT_EQ(labels_in_file(), (std::vector<int64_t>{5, 7}));
  // No temporary files are left beside it.
  int files = 0;
  for (auto& e : fs::directory_iterator(fs::path(index_path()).parent_path()))
    if (e.path().filename().string().rfind("korvel_semantic_search_index", 0) == 0) ++files;
  EXPECT_EQ(files, 1);
}

// Additions written straight from the old file's bytes must give the very
// file faiss writes for the same index: into no file, onto entries faiss
// wrote, onto a file of our own writing, and again for an id the file
// already holds (which replaces its entry).
TEST_F(VectorIndex, AdditionsWriteTheFileFaissWrites) {
  using semantic_search::put_embeddings_in_index;
  auto faiss_bytes = [](const std::vector<std::pair<int64_t, float>>& entries) {
    auto idx = semantic_search::new_empty_index();
    for (auto [id, seed] : entries) {
      std::vector<float> v = vec(seed);
      faiss::Index::idx_t label = id;
      idx->add_with_ids(1, v.data(), &label);
    }
    faiss::VectorIOWriter w;
    faiss::write_index(idx.get(), &w);
    return std::string(w.data.begin(), w.data.end());
  };
  const std::string path = index_path();
  ASSERT_TRUE(put_embeddings_in_index(path, {vec(11)}, {11}).ok());
  EXPECT_EQ(testing_support::read_file(path), faiss_bytes({{11, 11}}));
  // A file faiss wrote itself, with several entries.
  testing_support::write_file(path, faiss_bytes({{1, 1}, {2, 2}, {3, 3}}));
  ASSERT_TRUE(put_embeddings_in_index(path, {vec(40), vec(41)}, {40, 41}).ok());
  EXPECT_EQ(testing_support::read_file(path), faiss_bytes({{1, 1}, {2, 2}, {3, 3}, {40, 40}, {41, 41}}));
  ASSERT_TRUE(put_embeddings_in_index(path, {vec(50)}, {50}).ok());
  EXPECT_EQ(testing_support::read_file(path), faiss_bytes({{1, 1}, {2, 2}, {3, 3}, {40, 40}, {41, 41}, {50, 50}}));
  // Id 2 again, with another vector: its old entry goes.
  ASSERT_TRUE(put_embeddings_in_index(path, {vec(60), vec(61)}, {61, 2}).ok());
  EXPECT_EQ(testing_support::read_file(path),
            faiss_bytes({{1, 1}, {3, 3}, {40, 40}, {41, 41}, {50, 50}, {61, 60}, {2, 61}}));
  // An empty file of faiss's: the entries alone.
  testing_support::write_file(path, faiss_bytes({}));
  ASSERT_TRUE(put_embeddings_in_index(path, {vec(7)}, {7}).ok());
  EXPECT_EQ(testing_support::read_file(path), faiss_bytes({{7, 7}}));
  // The searches find what was appended.
  auto hits = semantic_search::search_index_at(path, vec(7), 2);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->labels[0], 7);
}

// The searches compute the scores themselves, several vectors at a time and
// on several threads: scores, ranks and the order of ties must be exactly
// those of the library's own search of the same file.
TEST_F(VectorIndex, SearchesRankExactlyAsTheLibrary) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  auto random_vector = [&] {
    std::vector<float> v(kEmbeddingDimension);
    for (float& x : v) x = g(rng);
    return v;
  };
  // Each product on its own first, for blocks full and partly filled.
  {
    const std::vector<float> q = random_vector();
    std::vector<float> ys;
    for (int j = 0; j < 37; ++j) {
      auto v = random_vector();
      ys.insert(ys.end(), v.begin(), v.end());
    }
    using Kernel = semantic_search::InterleavedVectors::Kernel;
    for (Kernel kernel : {Kernel::Best, Kernel::Avx2, Kernel::Plain}) {
      if (!semantic_search::InterleavedVectors::use_kernel(kernel)) continue;  // not on this processor
      for (int64_t count : {1, 15, 16, 17, 37}) {
        semantic_search::InterleavedVectors vs(kEmbeddingDimension, count);
        for (int64_t j = 0; j < count; ++j) vs.set(j, ys.data() + j * kEmbeddingDimension);
        std::vector<float> out(static_cast<std::size_t>(count));
        vs.inner_products(q.data(), out.data(), 4);
        for (int64_t j = 0; j < count; ++j) {
          const float want = faiss::fvec_inner_product(q.data(), ys.data() + j * kEmbeddingDimension,
                                                       kEmbeddingDimension);
          EXPECT_EQ(std::memcmp(&out[j], &want, sizeof want), 0)
              << "kernel " << int(kernel) << ", " << count << " vectors, #" << j << ": " << out[j] << " vs " << want;
        }
      }
    }
    semantic_search::InterleavedVectors::use_kernel(Kernel::Best);
  }

  struct Case {
    const char* what;
    int entries;  // random vectors
    int copies;   // then one vector under this many ids, spread over the index
    bool zero;    // all vectors zero: every score ties
  };
  const Case cases[] = {
      {"fewer entries than asked for", 5, 0, false},
      {"one entry", 1, 0, false},
      {"several threads, a count no block divides", 20011, 0, false},
      {"copies tie at the top", 9000, 30, false},
      {"every score ties", 9001, 0, true},
  };
  for (const auto& c : cases) {
    auto idx = semantic_search::new_empty_index();
    const std::vector<float> twin = random_vector();
    int64_t next_id = 1000;
    for (int j = 0; j < c.entries; ++j) {
      std::vector<float> v = c.zero ? std::vector<float>(kEmbeddingDimension, 0.0f) : random_vector();
      if (c.copies && j % (c.entries / c.copies) == 0) v = twin;
      faiss::Index::idx_t label = next_id++;
      idx->add_with_ids(1, v.data(), &label);
    }
    faiss::write_index(idx.get(), index_path().c_str());
    std::unique_ptr<faiss::Index> theirs(faiss::read_index(index_path().c_str()));
    for (const std::vector<float>& q : {twin, random_vector()}) {
      auto ours = semantic_search::search_index_at(index_path(), q, 20);
      ASSERT_TRUE(ours.ok()) << c.what;
      std::vector<float> scores(20);
      std::vector<faiss::Index::idx_t> labels(20);
      theirs->search(1, q.data(), 20, scores.data(), labels.data());
      EXPECT_EQ(ours->labels, std::vector<int64_t>(labels.begin(), labels.end())) << c.what;
      EXPECT_EQ(std::memcmp(ours->scores.data(), scores.data(), 20 * sizeof(float)), 0) << c.what;
    }
  }
}

TEST_F(VectorIndex, BadEmbeddingsAndIds) {
  auto wrong = semantic_search::add_embeddings_to_index({std::vector<float>(10, 1.0f)}, {1});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display, "Error reshaping embeddings Tensor");
  EXPECT_FALSE(semantic_search::add_embeddings_to_index({vec(1)}, {-1}).ok());
  // More ids than vectors: rejected, success returned, nothing written.
  EXPECT_TRUE(semantic_search::add_embeddings_to_index({vec(1)}, {1, 2}).ok());
  EXPECT_FALSE(fs::exists(index_path()));
}

TEST_F(VectorIndex, CorruptOrForeignFilesGiveErrors) {
  const std::string full = [] {
    auto idx = semantic_search::new_empty_index();
    std::vector<float> v = vec(3);
    idx->add_with_ids(1, v.data(), std::vector<faiss::Index::idx_t>{3}.data());
    testing_support::TempDir tmp;
    std::string p = (tmp / "i.faiss").string();
    EXPECT_TRUE(semantic_search::save_index_to(std::move(idx), p).ok());
    return testing_support::read_file(p);
  }();
  const std::string flat_only = [] {
    testing_support::TempDir tmp;
    std::string p = (tmp / "f.faiss").string();
    faiss::IndexFlatIP flat(kEmbeddingDimension);
    faiss::write_index(&flat, p.c_str());
    return testing_support::read_file(p);
  }();
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", std::string("not an index at all, just text")},
      {"empty", std::string()},
      {"truncated", full.substr(0, full.size() / 2)},
      {"another kind", flat_only},
      {"a byte too few", full.substr(0, full.size() - 1)},
  };
  for (const auto& [what, bytes] : cases) {
    testing_support::write_file(index_path(), bytes);
    EXPECT_FALSE(semantic_search::load_index().ok()) << what;
    EXPECT_FALSE(semantic_search::remove_images_from_index({3}).ok()) << what;
    EXPECT_FALSE(semantic_search::add_embeddings_to_index({vec(3)}, {3}).ok()) << what;
    EXPECT_FALSE(semantic_search::put_embeddings_in_index(index_path(), {vec(4)}, {4}).ok()) << what;
    EXPECT_FALSE(semantic_search::search_index(vec(3), 5).ok()) << what;
    EXPECT_EQ(testing_support::read_file(index_path()), bytes) << what;  // never overwritten
  }
}

TEST_F(VectorIndex, WriteFailureKeepsOldFile) {
  ASSERT_TRUE(semantic_search::add_embeddings_to_index({vec(1)}, {1}).ok());
  std::string before = testing_support::read_file(index_path());
  // A folder that does not exist cannot take the temporary file.
  auto idx = semantic_search::new_empty_index();
  EXPECT_FALSE(semantic_search::save_index_to(std::move(idx), "/no/such/folder/x.faiss").ok());
  EXPECT_EQ(testing_support::read_file(index_path()), before);
}

// A program killed while it writes the index leaves its temporary file,
// as large as the index. The next save into that folder removes it, so
// kills never add up to gigabytes nobody removes.
TEST_F(VectorIndex, SaveKilledHalfwayLeavesNoTemporaryForGood) {
  testing_support::TempDir dir;
  const std::string path = (dir / "korvel_semantic_search_index.faiss").string();
  auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "korvel_semantic_search_index.faiss") out.push_back(e.path().filename().string());
    return out;
  };
  pid_t pid = ::fork();
  if (pid == 0) {
    // About 50 MB of vectors, and a file size limit of 8 MB: the kernel
    // kills the writer (SIGXFSZ) in the middle of its write, however fast
    // or slow the machine is.
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit cap{8 << 20, 8 << 20};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    auto index = semantic_search::new_empty_index();
    const std::size_t n = 25000;
    std::vector<float> flat(n * kEmbeddingDimension, 0.5f);
    std::vector<faiss::Index::idx_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<faiss::Index::idx_t>(i);
    index->add_with_ids(static_cast<faiss::Index::idx_t>(n), flat.data(), ids.data());
    (void)semantic_search::save_index_to(std::move(index), path);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer was not cut: status " << status;
  ASSERT_FALSE(fs::exists(path)) << "the save finished before the kill";
  ASSERT_FALSE(temporaries().empty()) << "the save never wrote its temporary";

  ASSERT_TRUE(semantic_search::save_index_to(semantic_search::new_empty_index(), path).ok());
  EXPECT_TRUE(temporaries().empty()) << temporaries().front();
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(VectorIndex, OverlappingChangesKeepEachOthersWork) {
  // Four writers add and remove at once; every addition that was not removed
  // must be in the file at the end.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        int64_t id = t * 100 + i;
        EXPECT_TRUE(semantic_search::add_embeddings_to_index({vec(static_cast<float>(id))}, {id}).ok());
        if (i % 2 == 1) {
          EXPECT_TRUE(semantic_search::remove_images_from_index({static_cast<uint32_t>(id)}).ok());
        }
        EXPECT_TRUE(semantic_search::search_index(vec(1), 3).ok());  // readers never meet a half-written file
      }
    });
  }
  for (auto& th : threads) th.join();
  auto labels = labels_in_file();
  std::sort(labels.begin(), labels.end());
  std::vector<int64_t> want;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; i += 2) want.push_back(t * 100 + i);
  EXPECT_EQ(labels, want);
}

// The searches keep the index they read while the file stays the same:
// every way the file can change must show in the next search.
TEST_F(VectorIndex, SearchesSeeEveryChangeOfTheFile) {
  using semantic_search::search_index_at;
  auto found = [](int k = 4) {
    auto hits = search_index_at(index_path(), vec(1), k);
    EXPECT_TRUE(hits.ok()) << hits.error().display;
    std::vector<int64_t> ids;
    if (hits.ok())
      for (int64_t l : hits->labels)
        if (l >= 0) ids.push_back(l);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(found(), std::vector<int64_t>{});
  ASSERT_TRUE(semantic_search::add_embeddings_to_index({vec(1)}, {1}).ok());
  EXPECT_EQ(found(), (std::vector<int64_t>{1}));
  ASSERT_TRUE(semantic_search::put_embeddings_in_index(index_path(), {vec(2)}, {2}).ok());
  EXPECT_EQ(found(), (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(semantic_search::remove_images_from_index({1}).ok());
  EXPECT_EQ(found(), (std::vector<int64_t>{2}));

  // Written over in place by another program, same size: other labels.
  {
    auto other = semantic_search::new_empty_index();
    std::vector<float> v = vec(3);
    faiss::Index::idx_t label = 3;
    other->add_with_ids(1, v.data(), &label);
    faiss::write_index(other.get(), index_path().c_str());
  }
  EXPECT_EQ(found(), (std::vector<int64_t>{3}));
  // Replaced by a damaged file: an error, not the index read before.
  testing_support::write_file(index_path(), "not an index");
  EXPECT_FALSE(search_index_at(index_path(), vec(1), 4).ok());
  // Gone: the empty index.
  fs::remove(index_path());
  EXPECT_EQ(found(), std::vector<int64_t>{});
}

}  // namespace
