// The vector-index file: every image embedding of the catalog under its
// image id, in faiss's own file format (an id map over a flat
// inner-product index of dimension 512).
//
// Every load-change-save runs under one process-wide lock, and saving
// writes a temporary file beside the index, flushes it to disk and renames
// it over the old one, so overlapping changes keep each other's work and a
// reader never meets a half-written file.
#pragma once

#include <faiss/IndexIDMap.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace semantic_search {

inline constexpr int kEmbeddingDimension = 512;
inline constexpr const char* kIndexFileName = "korvel_semantic_search_index.faiss";

using IndexPtr = std::unique_ptr<faiss::IndexIDMap>;

// The folder of the index file (the application data folder), set once at
// start-up; a later call moves the index to another folder.
void set_index_folder(const std::filesystem::path& folder);

// The index folder followed by "/korvel_semantic_search_index.faiss"; an
// error when no folder is set.
utils::Result<std::string> get_index_file_path();

// The lock that every load-change-save of the index file holds.
std::mutex& index_file_lock();

// A new empty id map over a flat inner-product index of dimension 512.
IndexPtr new_empty_index();

// Loads the index file: an empty index when the file's metadata cannot be
// read (no file yet); an error when the file cannot be read or holds
// another kind of index. Takes no lock (reads are safe against the atomic
// replace of saving).
utils::Result<IndexPtr> load_index();
utils::Result<IndexPtr> load_index_from(const std::string& path);

// Writes a new file at `path`: `write` fills a temporary file beside it
// (given its descriptor, at offset 0), which is then flushed to disk and
// renamed over the old file. Temporaries that killed writers left there go
// first; a failure removes the temporary and leaves the old file as it was.
utils::Status replace_file_with(const std::string& path, const std::function<utils::Status(int fd)>& write);

// Writes all `size` bytes at the descriptor's offset; false with errno set
// when the file takes no more.
bool write_all(int fd, const void* data, std::size_t size);

// Writes the whole index (temp file, fsync, rename) and releases it. The
// caller holds `index_file_lock()` when the index came from a load.
utils::Status save_index(IndexPtr index);
utils::Status save_index_to(IndexPtr index, const std::string& path);

// The embeddings one after the other, for faiss; "Error reshaping embeddings
// Tensor" when one is not 512 floats long.
utils::Result<std::vector<float>> flat_embeddings(const std::vector<std::vector<float>>& embeddings);

// "[1, 2, 3]", as the index operations log their ids.
std::string ids_text(const std::vector<int64_t>& ids);

// Adds one embedding (512 floats) per id, in order. An index that rejects
// the vectors (another dimension) is logged and left unchanged; success is
// returned then.
utils::Status add_embeddings_to_index(const std::vector<std::vector<float>>& embeddings,
                                      const std::vector<int64_t>& ids);

// Removes every entry labelled with one of the ids and writes the index
// back (also when nothing matched).
utils::Status remove_images_from_index(const std::vector<uint32_t>& ids);

// The `k` best inner products of `query` (512 floats): pairs of image id and
// score, best first, without the empty slots of a small index.
struct SearchHit {
  int64_t id;
  float score;
};
utils::Result<std::vector<SearchHit>> search_index(const std::vector<float>& query, int k);

}  // namespace semantic_search
