#include "semantic_search/indexing.hpp"

namespace semantic_search {

utils::Status add_folder_to_semantic_search(const std::string&, const IndexingEnv&) {
  return utils::Error::text("Error getting images from database ");
}

void create_faiss_index_if_not_done(const IndexingEnv&) {}

void index_folders_after_ingest(const std::vector<std::string>&, const IndexingEnv&) {}

}  // namespace semantic_search
