#include "semantic_search/index_store.hpp"

#include <faiss/IndexFlat.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/ResultHandler.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/log.hpp"
#include "utils/exception_text.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "utils/file_identity.hpp"
#include "semantic_search/inner_products.hpp"
#include "semantic_search/vector_index.hpp"

namespace semantic_search {

namespace {

constexpr const char* kLog = "Korvel::semantic_search";

// The index file as faiss writes an id map over a flat inner-product index
// of dimension 512, byte for byte:
//   "IxMp", d (int32), ntotal (int64), two unused int64 (1 << 20),
//   is_trained (1 byte), metric (int32, 0 = inner product);
//   "IxFI" and the same header fields for the flat index;
//   the number of floats (uint64), the vectors (ntotal x 512 float32);
//   the number of labels (uint64), the labels (ntotal x int64).
// Adding entries with new labels to such a file changes the two counts and
// appends to both arrays, so the new file is written from the old one's
// bytes and the new entries, without building the index in memory: a
// catalog of 100,000 images has a 200 MB file, and faiss's way (read it into
// fresh memory, grow the array, write it out again) took several seconds
// per batch.
namespace flat_file {

constexpr std::size_t kHeader = 4 + 4 + 8 + 8 + 8 + 1 + 4;
constexpr std::size_t kVectorsAt = 2 * kHeader + 8;
constexpr std::size_t kVectorBytes = std::size_t(kEmbeddingDimension) * sizeof(float);
constexpr int64_t kUnused = int64_t{1} << 20;

template <class T>
T read_at(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void put_header(std::string& out, const char* fourcc, int64_t ntotal, bool trained) {
  out.append(fourcc, 4);
  put<int32_t>(out, kEmbeddingDimension);
  put<int64_t>(out, ntotal);
  put<int64_t>(out, kUnused);
  put<int64_t>(out, kUnused);
  put<uint8_t>(out, trained ? 1 : 0);
  put<int32_t>(out, 0);
}

// What the file holds when it has exactly that layout.
struct Layout {
  int64_t ntotal = 0;
  bool trained = true;
  std::size_t vectors_bytes() const { return std::size_t(ntotal) * kVectorBytes; }
  std::size_t labels_at() const { return kVectorsAt + vectors_bytes() + 8; }
};

bool read_exact(int fd, void* data, std::size_t size, off_t at) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
    at += n;
  }
  return true;
}

std::optional<Layout> layout_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char h[kVectorsAt];
  if (std::size_t(st.st_size) < kVectorsAt + 8 || !read_exact(fd, h, sizeof h, 0)) return std::nullopt;
  Layout l;
  auto header_ok = [&](const unsigned char* p, const char* fourcc) {
    if (std::memcmp(p, fourcc, 4) != 0 || read_at<int32_t>(p + 4) != kEmbeddingDimension) return false;
    if (read_at<int64_t>(p + 8) != l.ntotal || p[32] > 1 || read_at<int32_t>(p + 33) != 0) return false;
    return true;
  };
  l.ntotal = read_at<int64_t>(h + 8);
  l.trained = h[32] == 1;
  if (l.ntotal < 0 || l.ntotal > (int64_t{1} << 31)) return std::nullopt;
  if (!header_ok(h, "IxMp") || !header_ok(h + kHeader, "IxFI") || h[kHeader + 32] != h[32]) return std::nullopt;
  if (read_at<uint64_t>(h + 2 * kHeader) != uint64_t(l.ntotal) * kEmbeddingDimension) return std::nullopt;
  if (std::size_t(st.st_size) != l.labels_at() + std::size_t(l.ntotal) * 8) return std::nullopt;
  uint64_t labels = 0;
  if (!read_exact(fd, &labels, 8, off_t(l.labels_at() - 8)) || labels != uint64_t(l.ntotal)) return std::nullopt;
  return l;
}

// Copies `size` bytes at `from` of `in` to the end of `out`, in the kernel
// where it can.
bool copy_range(int in, off_t from, int out, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::copy_file_range(in, &from, out, nullptr, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size -= std::size_t(n);
  }
  if (size == 0) return true;
  // Not on this file system (or cut short): plain reads and writes.
  std::vector<char> buf(std::min<std::size_t>(size, 8 << 20));
  while (size > 0) {
    std::size_t step = std::min(size, buf.size());
    if (!read_exact(in, buf.data(), step, from) || !write_all(out, buf.data(), step)) return false;
    from += off_t(step);
    size -= step;
  }
  return true;
}

// Writes the file of `old` (a descriptor of a file with layout `l`, or -1
// for no entries yet) with the entries appended.
utils::Status write_appended(int out, int old, const Layout& l, const std::vector<float>& flat,
                             const std::vector<int64_t>& ids) {
  const int64_t n = l.ntotal + int64_t(ids.size());
  std::string head;
  head.reserve(kVectorsAt);
  put_header(head, "IxMp", n, l.trained);
  put_header(head, "IxFI", n, l.trained);
  put<uint64_t>(head, uint64_t(n) * kEmbeddingDimension);
  auto os_error = [] { return utils::Status(fs_helpers::os_error(errno ? errno : EIO)); };
  if (!write_all(out, head.data(), head.size())) return os_error();
  if (l.ntotal > 0 && !copy_range(old, off_t(kVectorsAt), out, l.vectors_bytes())) return os_error();
  std::string tail;
  tail.reserve(flat.size() * sizeof(float) + 8);
  tail.append(reinterpret_cast<const char*>(flat.data()), flat.size() * sizeof(float));
  put<uint64_t>(tail, uint64_t(n));
  if (!write_all(out, tail.data(), tail.size())) return os_error();
  if (l.ntotal > 0 && !copy_range(old, off_t(l.labels_at()), out, std::size_t(l.ntotal) * 8)) return os_error();
  if (!write_all(out, ids.data(), ids.size() * sizeof(int64_t))) return os_error();
  return utils::ok_status();
}

}  // namespace flat_file

// The index as the searches use it: for the usual file (an id map over a
// flat inner-product index) the vectors laid out for our inner products and
// the labels, read straight from the file; for any other index the
// library's own object.
struct SearchIndex {
  int64_t d = kEmbeddingDimension;
  InterleavedVectors vectors;
  std::vector<int64_t> labels;
  std::unique_ptr<const faiss::IndexIDMap> other;
};

// The vectors and labels of a file with the plain layout; nothing when the
// file has another layout (the library reads it then).
std::optional<SearchIndex> read_flat_for_search(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto layout = flat_file::layout_of(fd);
  if (!layout) return std::nullopt;
  SearchIndex out;
  out.vectors = InterleavedVectors(kEmbeddingDimension, layout->ntotal);
  constexpr int64_t kChunk = 1024;
  std::vector<float> chunk(static_cast<std::size_t>(kChunk * kEmbeddingDimension));
  for (int64_t j = 0; j < layout->ntotal; j += kChunk) {
    const int64_t n = std::min(kChunk, layout->ntotal - j);
    if (!flat_file::read_exact(fd, chunk.data(), std::size_t(n) * flat_file::kVectorBytes,
                               off_t(flat_file::kVectorsAt + std::size_t(j) * flat_file::kVectorBytes)))
      return std::nullopt;
    for (int64_t t = 0; t < n; ++t) out.vectors.set(j + t, chunk.data() + t * kEmbeddingDimension);
  }
  out.labels.resize(std::size_t(layout->ntotal));
  if (!flat_file::read_exact(fd, out.labels.data(), out.labels.size() * 8, off_t(layout->labels_at())))
    return std::nullopt;
  return out;
}

// What the library read: the flat index taken over into our layout, any
// other kind kept as it is.
SearchIndex search_index_from(IndexPtr index) {
  SearchIndex out;
  out.d = index->d;
  const auto* flat = dynamic_cast<const faiss::IndexFlat*>(index->index);
  if (flat && flat->metric_type == faiss::METRIC_INNER_PRODUCT &&
      index->id_map.size() == static_cast<std::size_t>(flat->ntotal)) {
    out.vectors = InterleavedVectors(flat->d, flat->ntotal);
    for (int64_t j = 0; j < flat->ntotal; ++j) out.vectors.set(j, flat->get_xb() + j * flat->d);
    out.labels.assign(index->id_map.begin(), index->id_map.end());
  } else {
    out.other = std::move(index);
  }
  return out;
}

utils::Result<std::shared_ptr<const SearchIndex>> read_for_search(const std::string& path) {
  logging::info(kLog, "Load index from path: " + utils::debug_quoted(path));
  if (auto flat = read_flat_for_search(path)) {
    logging::info(kLog, "semantic_search: load_index: finish");
    return std::make_shared<const SearchIndex>(std::move(*flat));
  }
  auto loaded = load_index_from(path);
  if (!loaded.ok()) return loaded.error();
  return std::make_shared<const SearchIndex>(search_index_from(std::move(*loaded)));
}

// The index as the searches last read it, with the identity of the file it
// came from. Saving writes a new file and renames it over the old one, so a
// changed index is a file of another inode (or size, or time): the searches
// read it again. Reading 200 MB for every search of a large catalog would
// cost far more than the search itself.
struct ReadIndex {
  utils::FileIdentity file;
  std::shared_ptr<const SearchIndex> index;
};

std::mutex read_index_mu;
ReadIndex read_index;

utils::Result<std::shared_ptr<const SearchIndex>> index_for_search(const std::string& path) {
  auto file = utils::file_identity(path);
  if (!file) {
    // No file yet: the empty index, as a load gives it.
    auto loaded = load_index_from(path);
    if (!loaded.ok()) return loaded.error();
    return std::make_shared<const SearchIndex>(search_index_from(std::move(*loaded)));
  }
  std::lock_guard<std::mutex> lock(read_index_mu);
  if (read_index.index && read_index.file == *file) return read_index.index;
  read_index.index.reset();  // not two copies in memory while reading
  auto loaded = read_for_search(path);
  if (!loaded.ok()) return loaded.error();
  read_index.file = *file;
  read_index.index = std::move(*loaded);
  return read_index.index;
}

// The library's flat search keeps the best k in a heap below this k (and
// in another structure from it on); ours does the same heap work.
constexpr int kReservoirFromK = 100;

// The flat index's own k-best search by inner product for one query: the
// scores of all vectors, handed in storage order to the heap the library's
// search fills, the positions then turned into labels (-1 where the index
// has fewer than k entries).
void search_flat(const SearchIndex& index, const float* query, int k, float* scores, faiss::Index::idx_t* labels) {
  const int64_t n = index.vectors.size();
  std::vector<float> all(static_cast<std::size_t>(n));
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  index.vectors.inner_products(query, all.data(), threads);
  using Heap = faiss::HeapResultHandler<faiss::CMin<float, faiss::Index::idx_t>>;
  Heap heap(1, scores, labels, static_cast<std::size_t>(k));
  Heap::SingleResultHandler best(heap);
  best.begin(0);
  for (int64_t j = 0; j < n; ++j) best.add_result(all[static_cast<std::size_t>(j)], j);
  best.end();
  for (int i = 0; i < k; ++i)
    if (labels[i] >= 0) labels[i] = index.labels[static_cast<std::size_t>(labels[i])];
}

// The addition without faiss when the file has the plain layout and holds
// none of the ids; nothing (and no change) when it must go through faiss.
std::optional<utils::Status> append_to_flat_file(const std::string& path, const std::vector<float>& flat,
                                                 const std::vector<int64_t>& ids) {
  int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (old < 0) {
    // No file yet (a load gives the empty index then): the file of the new
    // entries alone. A file that cannot be opened is faiss's to report.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return std::nullopt;
    return replace_file_with(path, [&](int out) { return flat_file::write_appended(out, -1, {}, flat, ids); });
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{old};
  auto layout = flat_file::layout_of(old);
  if (!layout) return std::nullopt;
  // Entries an earlier, unfinished run left for these ids: faiss removes them.
  std::vector<int64_t> labels(std::size_t(layout->ntotal));
  if (!flat_file::read_exact(old, labels.data(), labels.size() * 8, off_t(layout->labels_at()))) return std::nullopt;
  std::unordered_set<int64_t> fresh(ids.begin(), ids.end());
  for (int64_t label : labels)
    if (fresh.count(label)) return std::nullopt;
  logging::info(kLog, "Load index from path: " + utils::debug_quoted(path) + " (" + std::to_string(layout->ntotal) +
                          " entries, appended to)");
  return replace_file_with(path, [&](int out) { return flat_file::write_appended(out, old, *layout, flat, ids); });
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
  if (auto appended = append_to_flat_file(index_path, flat, ids)) {
    if (appended->ok()) logging::info(kLog, "semantic_search: save_index: finish");
    return *appended;
  }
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
  std::shared_ptr<const SearchIndex> index = std::move(*loaded);
  if (index->d != static_cast<int64_t>(query.size()))
    return utils::Error::text("query of dimension " + std::to_string(query.size()) + " for an index of dimension " +
                              std::to_string(index->d));
  if (k <= 0) return utils::Error::text("Error searching index: asked for " + std::to_string(k) + " results");
  RawHits hits;
  hits.scores.resize(static_cast<std::size_t>(k));
  std::vector<faiss::Index::idx_t> labels(static_cast<std::size_t>(k));
  try {
    if (index->other) {
      index->other->search(1, query.data(), k, hits.scores.data(), labels.data());
    } else if (k < kReservoirFromK) {
      search_flat(*index, query.data(), k, hits.scores.data(), labels.data());
    } else {
      return utils::Error::text("Error searching index: " + std::to_string(k) + " results asked of the search");
    }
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

utils::Status remove_from_index_at(const std::string& index_path, const std::vector<int64_t>& ids) {
  if (ids.empty()) return utils::ok_status();
  logging::info(kLog, "remove_from_index: " + ids_text(ids));
  std::vector<faiss::Index::idx_t> labels(ids.begin(), ids.end());
  std::lock_guard<std::mutex> lock(index_file_lock());
  forget_index_read_for_search();
  auto loaded = load_index_from(index_path);
  if (!loaded.ok()) return loaded.error();
  IndexPtr index = std::move(*loaded);
  try {
    faiss::IDSelectorBatch selector(labels.size(), labels.data());
    if (index->remove_ids(selector) == 0) return utils::ok_status();
  } catch (...) {
    return utils::Error::text("Error removing embeddings from index: " +
                              utils::exception_text(std::current_exception()));
  }
  return save_index_to(std::move(index), index_path);
}

}  // namespace semantic_search
