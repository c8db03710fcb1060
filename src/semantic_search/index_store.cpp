#include "semantic_search/index_store.hpp"

#include <faiss/impl/IDSelector.h>

#include <exception>
#include <mutex>

#include "platform/log.hpp"
#include "semantic_search/vector_index.hpp"

namespace semantic_search {

namespace {

constexpr const char* kLog = "Korvel::semantic_search";

std::string what_of(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::string index_file_in(const std::string& data_folder) { return data_folder + "/" + kIndexFileName; }

utils::Status put_embeddings_in_index(const std::string& index_path, const std::vector<std::vector<float>>& embeddings,
                                      const std::vector<int64_t>& ids) {
  if (embeddings.size() != ids.size())
    return utils::Error::text(std::to_string(embeddings.size()) + " embeddings for " + std::to_string(ids.size()) +
                              " ids");
  std::vector<faiss::Index::idx_t> labels;
  std::string list = "[";
  for (int64_t id : ids) {
    if (id < 0) return utils::Error::text("negative image id " + std::to_string(id));
    if (labels.size()) list += ", ";
    list += std::to_string(id);
    labels.push_back(id);
  }
  logging::info(kLog, "add_embeddings_to_index: " + list + "]");
  std::vector<float> flat;
  flat.reserve(embeddings.size() * kEmbeddingDimension);
  for (const auto& e : embeddings) {
    if (e.size() != static_cast<std::size_t>(kEmbeddingDimension))
      return utils::Error::text("Error reshaping embeddings Tensor");
    flat.insert(flat.end(), e.begin(), e.end());
  }
  std::lock_guard<std::mutex> lock(index_file_lock());
  auto loaded = load_index_from(index_path);
  if (!loaded.ok()) return loaded.error();
  IndexPtr index = std::move(*loaded);
  if (index->d != kEmbeddingDimension)
    return utils::Error::text("Error adding embeddings to index: the index has dimension " + std::to_string(index->d));
  try {
    // Entries an earlier, unfinished run left for these ids go first, so
    // that an image never has two entries.
    if (!labels.empty()) {
      faiss::IDSelectorBatch stale(labels.size(), labels.data());
      index->remove_ids(stale);
    }
    index->add_with_ids(static_cast<faiss::Index::idx_t>(labels.size()), flat.data(), labels.data());
  } catch (...) {
    return utils::Error::text("Error adding embeddings to index: " + what_of(std::current_exception()));
  }
  return save_index_to(std::move(index), index_path);
}

utils::Result<RawHits> search_index_at(const std::string& index_path, const std::vector<float>& query, int k) {
  auto loaded = load_index_from(index_path);
  if (!loaded.ok()) return loaded.error();
  IndexPtr index = std::move(*loaded);
  if (index->d != static_cast<int>(query.size()))
    return utils::Error::text("query of dimension " + std::to_string(query.size()) + " for an index of dimension " +
                              std::to_string(index->d));
  RawHits hits;
  hits.scores.resize(static_cast<std::size_t>(k));
  std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(k));
  try {
    index->search(1, query.data(), k, hits.scores.data(), labels.data());
  } catch (...) {
    return utils::Error::text("Error searching index: " + what_of(std::current_exception()));
  }
  hits.labels.assign(labels.begin(), labels.end());
  return hits;
}

utils::Result<int64_t> index_entry_count(const std::string& index_path) {
  auto loaded = load_index_from(index_path);
  if (!loaded.ok()) return loaded.error();
  return static_cast<int64_t>((*loaded)->ntotal);
}

}  // namespace semantic_search
