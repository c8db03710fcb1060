/*
 * Answers a text query from the vector index in the catalog's own folder, worked out anew on each
 * call: a catalog at /data/a.db makes /data the folder searched for the index.
 */
#include "main/catalog_search.hpp"

#include <filesystem>

#include "db/db.hpp"
#include "semantic_search/index_store.hpp"
#include "semantic_search/search.hpp"

namespace commands {

utils::Result<std::vector<int64_t>> catalog_similar_images(const std::string& text) {
  // The index file lives beside the catalog file.
  const std::string data_folder = std::filesystem::path(db::get_db_path()).parent_path().string();
  return semantic_search::search_similar_images(text, semantic_search::index_file_in(data_folder),
                                                semantic_search::HubClient());
}

}  // namespace commands
