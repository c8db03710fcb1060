// Indexing runs over a real catalog and a real index file, with an embedder
// of the test's own (the model itself is tested on its own and end to end).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "db/db.hpp"
#include "db/embeddings.hpp"
#include "semantic_search/index_store.hpp"
#include "semantic_search/indexing.hpp"
#include "semantic_search/vector_index.hpp"

#include <faiss/IndexFlat.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <random>
#include "support/catalog_environment.hpp"
#include "support/test_support.hpp"
#include "semantic_search/vector_index.hpp"

namespace semantic_search {
namespace {

const auto* const catalog = testing_support::add_catalog_environment("korvel-indexing");

void run_sql(const std::string& sql) {
  auto conn = db::get_write_pool().acquire();
  ASSERT_TRUE(conn.ok());
  auto st = (*conn)->execute_script(sql);
  ASSERT_TRUE(st.ok()) << st.error().display;
}

struct Sent {
  uint64_t total, current;
  StatusRoute route;
  std::string error = {};  // the status's error messages, joined
  bool operator==(const Sent&) const = default;
};

class Indexing : public ::testing::Test {
 protected:
  void SetUp() override {
    run_sql("delete from image_embedding; delete from image; delete from library_file; delete from folder;");
    data = std::make_unique<testing_support::TempDir>("korvel-index-data");
    env.data_folder = data->path().string();
    env.on_status = [this](const utils::JobStatus& s, StatusRoute r) {
      std::lock_guard lock(mu);
      EXPECT_EQ(s.job_name, "Indexing");
      EXPECT_TRUE(s.affected_images.empty());
      std::string error;
      for (const auto& e : s.errors) error += e.message;
      sent.push_back({s.total, s.current, r, error});
    };
    env.embedder = [this](const std::string& path) -> utils::Result<std::vector<float>> {
      std::lock_guard lock(mu);
      embedded.push_back(path);
      if (failing.count(path)) return utils::Error::text("cannot decode " + path);
      std::vector<float> v(512, 0.0f);
      v[embedded.size() % 512] = 1.0f;
      return v;
    };
  }
  // A folder /f<folder> (below /f<parent> when given) with `n` images;
  // image ids start at `first_id`.
  void add_images(int folder, int n, int first_id, int parent = 0) {
    std::string p = parent ? "/f" + std::to_string(parent) + "/f" + std::to_string(folder)
                           : "/f" + std::to_string(folder);
    std::string sql = "insert into folder (id, name, path, parent_id) values (" + std::to_string(folder) + ", 'f', '" +
                      p + "', " + (parent ? std::to_string(parent) : "null") + ");";
    for (int i = 0; i < n; ++i) {
      std::string id = std::to_string(first_id + i);
      std::string file = p + "/img" + id + ".jpg";
      sql +=
          "insert into library_file (id, original_file_name, base_name, extension, image_path, source_image_path, "
          "folder_id) values (" +
          id + ", 'img.jpg', 'img', 'jpg', '" + file + "', '" + file + "', " + std::to_string(folder) + ");";
      sql += "insert into image (id, library_file_id, rating, flag, color_label) values (" + id + ", " + id +
             ", 0, 'unpicked', 'none');";
    }
    run_sql(sql);
  }
  std::set<int64_t> rows() {
    auto all = db::get_read_pool().fetch_all(db::Query("select image_id, embedding from image_embedding"));
    EXPECT_TRUE(all.ok());
    std::set<int64_t> ids;
    for (const auto& r : *all) {
      ids.insert(*r.i64("image_id"));
      auto text = *r.text("embedding");
      EXPECT_NE(text.find("\nTensor[[1, 512], f32]"), std::string::npos);
    }
    return ids;
  }
  std::vector<int64_t> index_labels() {
    auto idx = load_index_from(index_file_in(env.data_folder));
    EXPECT_TRUE(idx.ok());
    return std::vector<int64_t>((*idx)->id_map.begin(), (*idx)->id_map.end());
  }
  std::string index_path() const { return index_file_in(env.data_folder); }

  std::unique_ptr<testing_support::TempDir> data;
  IndexingEnv env;
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<std::string> embedded;
  std::set<std::string> failing;
};

TEST_F(Indexing, FiveNewImagesInBatchesWithProgressAndADirectLastStatus) {
  add_images(1, 5, 100);
  ASSERT_TRUE(add_folder_to_semantic_search("/f1", env).ok());
  EXPECT_EQ(rows(), (std::set<int64_t>{100, 101, 102, 103, 104}));
  EXPECT_EQ(index_labels(), (std::vector<int64_t>{100, 101, 102, 103, 104}));
  EXPECT_EQ(sent, (std::vector<Sent>{{5, 1, StatusRoute::Throttled},
                                     {5, 4, StatusRoute::Throttled},
                                     {5, 5, StatusRoute::Direct}}));

  // A second run finds everything embedded: no model call, no status, the
  // index file untouched.
  sent.clear();
  embedded.clear();
  auto before = std::filesystem::last_write_time(index_path());
  ASSERT_TRUE(add_folder_to_semantic_search("/f1", env).ok());
  EXPECT_TRUE(embedded.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(std::filesystem::last_write_time(index_path()), before);
}

TEST_F(Indexing, SubfoldersAreCoveredAndFailedImagesAreRetried) {
  add_images(1, 2, 200);
  add_images(2, 2, 210, 1);
  failing = {"/f1/f2/img210.jpg"};
  ASSERT_TRUE(add_folder_to_semantic_search("/f1", env).ok());
  EXPECT_EQ(rows(), (std::set<int64_t>{200, 201, 211}));
  EXPECT_EQ(sent.back(), (Sent{4, 4, StatusRoute::Direct}));

  failing.clear();
  embedded.clear();
  ASSERT_TRUE(add_folder_to_semantic_search("/f1/f2", env).ok());
  EXPECT_EQ(embedded, (std::vector<std::string>{"/f1/f2/img210.jpg"}));
  EXPECT_EQ(rows(), (std::set<int64_t>{200, 201, 210, 211}));
  auto labels = index_labels();
  EXPECT_EQ(std::set<int64_t>(labels.begin(), labels.end()).size(), labels.size()) << "an image indexed twice";
  EXPECT_EQ(labels.size(), 4u);
}

TEST_F(Indexing, AnIndexThatRejectsTheVectorsLeavesTheImagesUnmarked) {
  add_images(1, 2, 300);
  // An index of another dimension takes no vectors of 512.
  auto other = std::make_unique<faiss::IndexIDMap>(new faiss::IndexFlatIP(8));
  other->own_fields = true;
  ASSERT_TRUE(save_index_to(std::move(other), index_path()).ok());
  ASSERT_TRUE(add_folder_to_semantic_search("/f1", env).ok());
  EXPECT_TRUE(rows().empty()) << "images marked as embedded without an index entry";

  // Once the index file is usable again, the next run adds them.
  std::filesystem::remove(index_path());
  ASSERT_TRUE(add_folder_to_semantic_search("/f1", env).ok());
  EXPECT_EQ(rows(), (std::set<int64_t>{300, 301}));
  EXPECT_EQ(index_labels().size(), 2u);
}

// A folder removed (or its images deleted) while it is being indexed: the
// vectors made for its images cannot get their rows and go out of the
// index again in the same run, so no dead entry stays behind and a second
// add of the folder gives one entry per image.
TEST_F(Indexing, VectorsOfImagesDeletedDuringTheRunLeaveTheIndex) {
  add_images(2, 3, 500);
  ASSERT_TRUE(add_folder_to_semantic_search("/f2", env).ok());
  add_images(1, 7, 400);
  auto embed = env.embedder;
  bool removed = false;
  env.embedder = [&](const std::string& path) {
    if (!removed) {
      removed = true;
      run_sql("delete from folder where id = 1;");
    }
    return embed(path);
  };
  ASSERT_TRUE(add_folder_to_semantic_search("/f1", env).ok());
  EXPECT_EQ(rows(), (std::set<int64_t>{500, 501, 502}));
  EXPECT_EQ(index_labels(), (std::vector<int64_t>{500, 501, 502}));

  env.embedder = embed;
  add_images(1, 7, 410);
  ASSERT_TRUE(add_folder_to_semantic_search("/f1", env).ok());
  auto labels = index_labels();
  EXPECT_EQ(std::multiset<int64_t>(labels.begin(), labels.end()),
            (std::multiset<int64_t>{410, 411, 412, 413, 414, 415, 416, 500, 501, 502}));
}

// Runs write the index file batch by batch, appending to the file of the
// run before or replacing the entry an interrupted run left. Whatever the
// way, the file must be the one faiss writes for an index holding the same
// vectors under the same ids in the same order, and faiss must read it.
TEST_F(Indexing, RunsLeaveTheIndexFileFaissWrites) {
  std::vector<std::pair<int64_t, std::vector<float>>> entries;  // what the file must hold, in order
  uint32_t calls = 0;
  env.embedder = [&](const std::string& path) -> utils::Result<std::vector<float>> {
    if (failing.count(path)) return utils::Error::text("cannot decode " + path);
    const std::size_t at = path.rfind("img") + 3;
    const int64_t id = std::stoll(path.substr(at, path.find('.', at) - at));
    std::mt19937 rng(++calls);
    std::normal_distribution<float> g;
    std::vector<float> v(512);
    for (float& x : v) x = g(rng);
    // A new vector replaces the one the image had, at the end of the file.
    std::erase_if(entries, [&](const auto& e) { return e.first == id; });
    entries.emplace_back(id, v);
    return v;
  };
  auto faiss_file = [&] {
    auto idx = new_empty_index();
    for (const auto& [id, v] : entries) {
      faiss::Index::idx_t label = id;
      idx->add_with_ids(1, v.data(), &label);
    }
    faiss::VectorIOWriter w;
    faiss::write_index(idx.get(), &w);
    return std::string(w.data.begin(), w.data.end());
  };

  // Where our file first differs from faiss's, or nothing when they agree
  // (the files are far too long to print).
  auto difference = [&] {
    const std::string ours = testing_support::read_file(index_path()), theirs = faiss_file();
    std::size_t at = 0;
    while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
    if (at == ours.size() && at == theirs.size()) return std::string();
    return "ours (" + std::to_string(ours.size()) + " bytes) differs from faiss's (" + std::to_string(theirs.size()) +
           " bytes) at byte " + std::to_string(at);
  };

  add_images(1, 8, 100);
  ASSERT_TRUE(add_folder_to_semantic_search("/f1", env).ok());
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(difference(), "") << "a run into no file";

  add_images(2, 5, 200);
  failing = {"/f2/img202.jpg"};
  ASSERT_TRUE(add_folder_to_semantic_search("/f2", env).ok());
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(difference(), "") << "a run onto a file of ours";

  // Vectors in the file without their rows, as an interrupted run leaves
  // them: the next run embeds those images again and replaces the entries.
  failing.clear();
  run_sql("delete from image_embedding where image_id in (101, 203);");
  ASSERT_TRUE(add_folder_to_semantic_search("/f1", env).ok());
  ASSERT_TRUE(add_folder_to_semantic_search("/f2", env).ok());
  ASSERT_EQ(entries.size(), 13u);
  EXPECT_EQ(difference(), "") << "entries replaced";
  EXPECT_EQ(rows().size(), 13u);

  std::unique_ptr<faiss::Index> read(faiss::read_index(index_path().c_str()));
  auto* map = dynamic_cast<faiss::IndexIDMap*>(read.get());
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->ntotal, 13);
  for (const auto& [id, v] : entries) {
    float score = 0;
    faiss::Index::idx_t label = -1;
    map->search(1, v.data(), 1, &score, &label);
    EXPECT_EQ(label, id);
  }
}

TEST_F(Indexing, FoldersWithNothingToEmbedSendNoStatus) {
  for (const char* path : {"/nowhere", "/f1"}) {
    if (std::string(path) == "/f1") add_images(1, 0, 0);
    ASSERT_TRUE(add_folder_to_semantic_search(path, env).ok());
    EXPECT_TRUE(sent.empty()) << path;
    EXPECT_FALSE(std::filesystem::exists(index_path())) << path;
  }
}

TEST_F(Indexing, StartUpAndPostIngestJobsEndWithTheDirectJobStatus) {
  create_faiss_index_if_not_done(env);  // empty catalog
  EXPECT_EQ(sent, (std::vector<Sent>{{10, 10, StatusRoute::Direct}}));

  // Both folders hold files; the run over /f1 covers /f1/f2, so the start-up
  // job goes over each image once (an image that fails is tried once).
  add_images(1, 1, 400);
  add_images(2, 2, 410, 1);
  failing = {"/f1/f2/img411.jpg"};
  sent.clear();
  create_faiss_index_if_not_done(env);
  EXPECT_EQ(rows(), (std::set<int64_t>{400, 410}));
  std::multiset<std::string> tried(embedded.begin(), embedded.end());
  EXPECT_EQ(tried, (std::multiset<std::string>{"/f1/img400.jpg", "/f1/f2/img410.jpg", "/f1/f2/img411.jpg"}));
  EXPECT_EQ(sent.back(), (Sent{10, 10, StatusRoute::Direct}));
  failing.clear();

  add_images(3, 1, 420);
  sent.clear();
  index_folders_after_ingest({"/f3", "/nowhere"}, env);
  EXPECT_EQ(rows(), (std::set<int64_t>{400, 410, 420}));
  EXPECT_EQ(sent, (std::vector<Sent>{{1, 1, StatusRoute::Throttled},
                                     {1, 1, StatusRoute::Direct},
                                     {10, 10, StatusRoute::Direct}}));
}

TEST_F(Indexing, AnUnreadableCatalogFailsTheRunWithTheDatabaseText) {
  add_images(1, 1, 500);
  run_sql("alter table image rename to image_gone;");
  auto st = add_folder_to_semantic_search("/f1", env);
  run_sql("alter table image_gone rename to image;");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display.rfind("Error getting images from database ", 0), 0u) << st.error().display;
  EXPECT_TRUE(sent.empty());
}

// Without the model a run that has images to embed ends before it looks at
// any of them, and its last status says it failed and why; the jobs stop at
// that run instead of closing with a status that says they are done.
TEST_F(Indexing, WithoutTheModelRunsEndAtOnceAsFailed) {
  int checks = 0;
  env.model_check = [&]() -> utils::Status {
    ++checks;
    return utils::Error::text("Error downloading model.safetensors: no network");
  };
  const std::string why = std::string(kModelMissingText) + "Error downloading model.safetensors: no network";
  add_images(1, 4, 600);
  add_images(2, 1, 610);

  auto st = add_folder_to_semantic_search("/f1", env);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display, why);
  EXPECT_TRUE(embedded.empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(std::filesystem::exists(index_path()));
  EXPECT_EQ(sent, (std::vector<Sent>{{4, 0, StatusRoute::Direct, why}}));

  struct Job {
    const char* name;
    std::function<void()> run;
  } jobs[] = {{"start-up", [&] { create_faiss_index_if_not_done(env); }},
              {"post-ingest", [&] {
                 index_folders_after_ingest({"/f1", "/f2"}, env);
               }}};
  for (const auto& job : jobs) {
    sent.clear();
    checks = 0;
    job.run();
    EXPECT_EQ(checks, 1) << job.name;  // stops at the first folder
    EXPECT_TRUE(embedded.empty()) << job.name;
    ASSERT_FALSE(sent.empty()) << job.name;
    // (The start-up job meets the folders in the catalog's order.)
    EXPECT_EQ(sent.back().error, why) << job.name;
    EXPECT_EQ(sent.back().current, 0u) << job.name;
    EXPECT_EQ(sent.back().route, StatusRoute::Direct) << job.name;
    for (const auto& s : sent) EXPECT_NE(s.current, 10u) << job.name;
  }

  // Nothing to embed: the model is not asked for, and the job is done.
  run_sql("delete from image;");
  sent.clear();
  checks = 0;
  create_faiss_index_if_not_done(env);
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(sent, (std::vector<Sent>{{10, 10, StatusRoute::Direct}}));
}

// Every run asks once per image whether it is embedded, and deleting an
// image cascades to its rows: with 100,000 embedded images a scan of the
// table per question makes a run over a large catalog take hours.
TEST_F(Indexing, EmbeddedRowsAreFoundByImageIdWithoutAScan) {
  for (const char* sql : {"SELECT EXISTS(SELECT 1 FROM image_embedding WHERE image_id = 7)",
                          "DELETE FROM image_embedding WHERE image_id = 7"}) {
    auto plan = db::get_read_pool().fetch_all(db::Query(std::string("EXPLAIN QUERY PLAN ") + sql));
    ASSERT_TRUE(plan.ok());
    std::string text;
    for (const auto& r : *plan) text += *r.text("detail") + "\n";
    EXPECT_NE(text.find("USING COVERING INDEX image_embedding_image_id"), std::string::npos) << sql << "\n" << text;
  }
}

}  // namespace
}  // namespace semantic_search
