// Index-file operations for the indexing runs and the search, on an index
// file named by its path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace semantic_search {

// "<data folder>/korvel_semantic_search_index.faiss".
std::string index_file_in(const std::string& data_folder);

// Puts one embedding (512 floats) per id into the index file, replacing any
// entries those ids already have, in one load-change-save under the index
// file lock. Unlike `add_embeddings_to_index`, an index that cannot take the
// vectors is an error: the caller must know whether they are in the file.
utils::Status put_embeddings_in_index(const std::string& index_path, const std::vector<std::vector<float>>& embeddings,
                                      const std::vector<int64_t>& ids);

// Takes the entries labelled with one of `ids` out of the index file, in one
// load-change-save under the index file lock; a file without them is left
// as it is.
utils::Status remove_from_index_at(const std::string& index_path, const std::vector<int64_t>& ids);

// The `k` best inner products with `query`, best first: every position the
// index answers, with label -1 where it has no further entry. The index read
// from the file is kept for the next search while the file stays the same
// (same inode, size and times: every save renames a new file into place).
struct RawHits {
  std::vector<float> scores;
  std::vector<int64_t> labels;
};
utils::Result<RawHits> search_index_at(const std::string& index_path, const std::vector<float>& query, int k);

// Drops the index kept for the searches (it is read again when needed).
void forget_index_read_for_search();

// The number of entries of the index file (0 when there is no file).
utils::Result<int64_t> index_entry_count(const std::string& index_path);

}  // namespace semantic_search
