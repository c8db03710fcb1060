#include "semantic_search/indexing.hpp"

#include "db/embeddings.hpp"
#include "db/filters.hpp"
#include "db/queries.hpp"
#include "platform/log.hpp"
#include "semantic_search/clip.hpp"
#include "semantic_search/index_store.hpp"
#include "semantic_search/tensor.hpp"

namespace semantic_search {

namespace {

constexpr const char* kLog = "Korvel";
constexpr const char* kJobName = "Indexing";

void send(const IndexingEnv& env, uint64_t total, uint64_t current, StatusRoute route) {
  if (!env.on_status) return;
  utils::JobStatus s;
  s.job_name = kJobName;
  s.total = total;
  s.current = current;
  env.on_status(s, route);
}

utils::Result<std::vector<float>> default_embedder(const std::string& path) {
  auto t = create_embedding(path);
  if (!t.ok()) return t.error();
  return t->to_vec_f32();
}

struct Pending {
  std::vector<int64_t> ids;
  std::vector<std::vector<float>> embeddings;
};

// Puts the batch into the index file and only then marks its images as
// embedded, so an image whose vector did not reach the file is tried again
// by the next run.
void flush(Pending& batch, const std::string& index_path) {
  if (batch.ids.empty()) return;
  logging::info(kLog, "Adding remaining embeddings to faiss index");
  auto st = put_embeddings_in_index(index_path, batch.embeddings, batch.ids);
  if (!st.ok()) {
    logging::warn(kLog, "Error adding embeddings to index: " + st.error().debug);
  } else {
    for (std::size_t k = 0; k < batch.ids.size(); ++k) {
      const auto& e = batch.embeddings[k];
      auto t = Tensor::from_f32(e, {1, static_cast<int64_t>(e.size())});
      auto ins = db::insert_image_embedding(batch.ids[k], t.ok() ? t->to_string() : std::string());
      if (!ins.ok()) logging::warn(kLog, "Error inserting embedding for image " + ins.error().debug);
    }
  }
  batch.ids.clear();
  batch.embeddings.clear();
}

void finish_job(const IndexingEnv& env) { send(env, 10, 10, StatusRoute::Direct); }

}  // namespace

utils::Status add_folder_to_semantic_search(const std::string& folder_path, const IndexingEnv& env) {
  logging::info(kLog, "Adding folder to semantic search: " + folder_path);
  auto images = db::get_images_in_path(folder_path, db::Filters{}, "default", "");
  if (!images.ok()) {
    std::string text = "Error getting images from database " + images.error().debug;
    logging::warn(kLog, text);
    return utils::Error::text(text);
  }
  const uint64_t n = images->size();

  // Existence first: a run with nothing to embed touches nothing and sends
  // no status.
  std::vector<bool> todo(n, false);
  bool any = false;
  for (uint64_t i = 0; i < n; ++i) {
    auto has = db::image_has_embedding((*images)[i].id);
    if (!has.ok()) {
      logging::warn(kLog, "Error creating embedding for image " + has.error().debug);
      continue;
    }
    todo[i] = !*has;
    any = any || todo[i];
  }
  if (!any) return utils::ok_status();

  const std::string index_path = index_file_in(env.data_folder);
  const ImageEmbedder embedder = env.embedder ? env.embedder : ImageEmbedder(default_embedder);
  Pending batch;
  for (uint64_t i = 0; i < n; ++i) {
    if (todo[i]) {
      const db::Image& image = (*images)[i];
      auto e = embedder(image.image_path);
      if (!e.ok()) {
        logging::warn(kLog, "Error creating embedding for image " + e.error().debug);
      } else {
        batch.ids.push_back(image.id);
        batch.embeddings.push_back(std::move(*e));
      }
    }
    if (i % 3 == 0) {
      flush(batch, index_path);
      send(env, n, i + 1, StatusRoute::Throttled);
    }
  }
  flush(batch, index_path);
  // The last status goes past the rate limit, so the progress row ends.
  send(env, n, n, StatusRoute::Direct);
  return utils::ok_status();
}

void create_faiss_index_if_not_done(const IndexingEnv& env) {
  logging::info(kLog, "create_faiss_index_if_not_done");
  auto folders = db::get_catalog_folders();
  if (!folders.ok()) return;
  for (const auto& path : *folders) {
    logging::info(kLog, "add folder path to semantic search: " + path);
    (void)add_folder_to_semantic_search(path, env);
  }
  finish_job(env);
}

void index_folders_after_ingest(const std::vector<std::string>& folder_paths, const IndexingEnv& env) {
  for (const auto& path : folder_paths) (void)add_folder_to_semantic_search(path, env);
  finish_job(env);
}

}  // namespace semantic_search
