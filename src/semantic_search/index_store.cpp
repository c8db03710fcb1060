#include "semantic_search/index_store.hpp"

#include <faiss/impl/IDSelector.h>
#include <sys/stat.h>

#include <exception>
#include <memory>
#include <mutex>

#include "platform/log.hpp"
#include "utils/exception_text.hpp"
#include "utils/file_identity.hpp"
#include "semantic_search/vector_index.hpp"

namespace semantic_search {

namespace {

constexpr const char* kLog = "Korvel::semantic_search";

// The index as the searches last read it, with the identity of the file it
// came from. Saving writes a new file and renames it over the old one, so a
// changed index is a file of another inode (or size, or time): the searches
// read it again. Reading 200 MB for every search of a large catalog would
// cost far more than the search itself.
struct ReadIndex {
  utils::FileIdentity file;
  std::shared_ptr<const faiss::IndexIDMap> index;
};

std::mutex read_index_mu;
ReadIndex read_index;

utils::Result<std::shared_ptr<const faiss::IndexIDMap>> index_for_search(const std::string& path) {
  auto file = utils::file_identity(path);
  if (!file) {
    // No file yet: the empty index, as a load gives it.
    auto loaded = load_index_from(path);
    if (!loaded.ok()) return loaded.error();
    return std::shared_ptr<const faiss::IndexIDMap>(std::move(*loaded));
  }
  std::lock_guard<std::mutex> lock(read_index_mu);
  if (read_index.index && read_index.file == *file) return read_index.index;
  read_index.index.reset();  // not two copies in memory while reading
  auto loaded = load_index_from(path);
  if (!loaded.ok()) return loaded.error();
  read_index.file = *file;
  read_index.index = std::shared_ptr<const faiss::IndexIDMap>(std::move(*loaded));
  return read_index.index;
}

}  // namespace

void forget_index_read_for_search() {
  std::lock_guard<std::mutex> lock(read_index_mu);
  read_index = ReadIndex{};
}

std::string index_file_in(const std::string& data_folder) { return data_folder + "/" + kIndexFileName; }

utils::Status put_embeddings_in_index(const std::string& index_path, const std::vector<std::vector<float>>& embeddings,
                                      const std::vector<int64_t>& ids) {
  if (embeddings.size() != ids.size())
    return utils::Error::text(std::to_string(embeddings.size()) + " embeddings for " + std::to_string(ids.size()) +
                              " ids");
  for (int64_t id : ids)
    if (id < 0) return utils::Error::text("negative image id " + std::to_string(id));
  std::vector<faiss::Index::idx_t> labels(ids.begin(), ids.end());
  logging::info(kLog, "add_embeddings_to_index: " + ids_text(ids));
  auto flattened = flat_embeddings(embeddings);
  if (!flattened.ok()) return flattened.error();
  const std::vector<float>& flat = *flattened;
  std::lock_guard<std::mutex> lock(index_file_lock());
  // The searches' copy is about to be out of date; it is read again by the
  // next search, and is not kept in memory beside this run's copy meanwhile.
  forget_index_read_for_search();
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
    return utils::Error::text("Error adding embeddings to index: " + utils::exception_text(std::current_exception()));
  }
  return save_index_to(std::move(index), index_path);
}

utils::Result<RawHits> search_index_at(const std::string& index_path, const std::vector<float>& query, int k) {
  auto loaded = index_for_search(index_path);
  if (!loaded.ok()) return loaded.error();
  std::shared_ptr<const faiss::IndexIDMap> index = std::move(*loaded);
  if (index->d != static_cast<int>(query.size()))
    return utils::Error::text("query of dimension " + std::to_string(query.size()) + " for an index of dimension " +
                              std::to_string(index->d));
  RawHits hits;
  hits.scores.resize(static_cast<std::size_t>(k));
  std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(k));
  try {
    index->search(1, query.data(), k, hits.scores.data(), labels.data());
  } catch (...) {
    return utils::Error::text("Error searching index: " + utils::exception_text(std::current_exception()));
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
