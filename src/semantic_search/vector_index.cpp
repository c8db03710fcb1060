/*
 * Keeps image embeddings in one faiss file that is loaded whole, changed in memory and written
 * back whole. Adding and removing take the file lock, load, alter the loaded copy and save it
 * before the lock is released. Saving streams the index through a buffering writer into a
 * temporary file, which then takes the old file's name. Searching loads the file as well but
 * without the lock, relying on that rename to see either the old index or the new one.
 */
#include "semantic_search/vector_index.hpp"

#include <faiss/IndexFlat.h>
#include <faiss/impl/IDSelector.h>
#include <faiss/impl/io.h>
#include <faiss/index_io.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>

#include "fs_helpers/fs_helpers.hpp"
#include "base/log.hpp"
#include "utils/exception_text.hpp"
#include "semantic_search/index_store.hpp"

namespace semantic_search {

namespace {

using idx_t = faiss::Index::idx_t;

constexpr const char* kLog = "Korvel::semantic_search";

utils::Error faiss_error(const std::string& what, const std::exception_ptr& ep) {
  return utils::Error::text(what + utils::exception_text(ep));
}

}  // namespace

std::mutex& index_file_lock() {
  static std::mutex m;
  return m;
}

namespace {
// Guards the folder alone. Adding and removing reach it while they hold the index file lock, so
// code holding this one must not wait for the file lock.
std::mutex index_folder_mu;
std::optional<std::filesystem::path> index_folder;
}  // namespace

void set_index_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(index_folder_mu);
  index_folder = folder;
}

utils::Result<std::string> get_index_file_path() {
  std::lock_guard lock(index_folder_mu);
  if (!index_folder) return utils::Error::text("the index folder is not set");
  return fs_helpers::path_to_string(*index_folder) + "/" + kIndexFileName;
}

IndexPtr new_empty_index() {
  auto* flat = new faiss::IndexFlatIP(kEmbeddingDimension);
  auto map = std::make_unique<faiss::IndexIDMap>(flat);
  // The map deletes the flat index along with itself; without this flag the flat index would leak.
  map->own_fields = true;
  return map;
}

utils::Result<IndexPtr> load_index_from(const std::string& path) {
  logging::info(kLog, "Load index from path: " + utils::debug_quoted(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return new_empty_index();
  faiss::Index* raw = nullptr;
  try {
    raw = faiss::read_index(path.c_str());
  } catch (...) {
    return faiss_error("Error reading index: ", std::current_exception());
  }
  // Owns the index until its type is known, so one of another kind is freed on the error return.
  std::unique_ptr<faiss::Index> owned(raw);
  auto* map = dynamic_cast<faiss::IndexIDMap*>(owned.get());
  if (!map) return utils::Error::text("Error reading index: the file does not hold an id-mapped index");
  owned.release();
  logging::info(kLog, "semantic_search: load_index: finish");
  return IndexPtr(map);
}

utils::Result<IndexPtr> load_index() {
  logging::info(kLog, "semantic_search: load_index: start");
  auto path = get_index_file_path();
  if (!path.ok()) return path.error();
  return load_index_from(*path);
}

namespace {

// Removes the temporaries "<name>.tmp-<pid>-XXXXXX" that programs killed
// while saving left in `dir`; those of running programs stay.
void remove_stale_temporaries(const std::filesystem::path& dir, const std::string& name) {
  // For the name "a", the file "a.tmp-1234-AbCdEf" leaves "1234-AbCdEf": the dash is at 4 and the
  // length is 11, the dash position plus 7 for the dash and mkstemp's six characters. Names of any
  // other shape are left alone.
  const std::string prefix = name + ".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().native();
    if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = file.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 10 || rest.size() != dash + 7) continue;
    if (rest.find_first_not_of("0123456789") != dash) continue;
    const long pid = std::atol(rest.substr(0, dash).c_str());
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone proves it
    // gone; a refusal such as EPERM means it is running under another user. This process's own
    // files stay too, as another thread may be writing one.
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    if (it->is_regular_file(rm) && std::filesystem::remove(it->path(), rm))
      logging::info(kLog, "Removed the stale temporary " + utils::debug_quoted(it->path().string()));
  }
}

// faiss's writer on a file descriptor: the small header fields gather in a
// buffer, the large vectors go to the file in one call each.
class FdWriter : public faiss::IOWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) { name = "index temporary"; }
  // Follows fwrite's contract: returns the number of items taken, and faiss treats a smaller count
  // as a failed write.
  size_t operator()(const void* ptr, size_t size, size_t nitems) override {
    const std::size_t bytes = size * nitems;
    // Buffered bytes must reach the file before a block that bypasses the buffer, or the file
    // would be out of order. With 100 bytes waiting, a block of 65,500 exceeds 65,536, so the 100
    // are written first and the block is then buffered.
    if (buf_.size() + bytes > kBuffer && !flush()) return 0;
    if (bytes >= kBuffer) return write_all(fd_, ptr, bytes) ? nitems : 0;
    const auto* p = static_cast<const char*>(ptr);
    buf_.insert(buf_.end(), p, p + bytes);
    return nitems;
  }
  // No destructor does this, so the owner must call it after the last write or the tail of the
  // file is lost. The buffer is emptied on failure too.
  bool flush() {
    if (buf_.empty()) return true;
    bool ok = write_all(fd_, buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t kBuffer = 1 << 16;
  int fd_;
  std::vector<char> buf_;
};

}  // namespace

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    // A signal that interrupts the call before anything was written is no failure; a short write
    // simply continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

utils::Status replace_file_with(const std::string& path, const std::function<utils::Status(int fd)>& write) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  remove_stale_temporaries(dir, target.filename().native());
  // The temporary lies in the target's own folder because rename cannot cross file systems.
  // mkstemp overwrites the X's in this string, which afterwards names the real file.
  std::string tmpl = (dir / (target.filename().native() + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX")).native();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fs_helpers::os_error(errno);
  // mkstemp makes the file private; the index is as readable as any file.
  ::fchmod(fd, 0644);
  // Callers build the error from errno before this runs, so close and unlink cannot disturb it.
  auto fail = [&](utils::Error e) -> utils::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  if (auto st = write(fd); !st.ok()) return fail(st.error());
  // The data must be on disk before the rename; otherwise a crash could leave the index's name on
  // an incomplete file.
  if (::fsync(fd) != 0) return fail(fs_helpers::os_error(errno));
  int closing = fd;
  // Cleared before closing, so that a failed close does not make the cleanup close the same number
  // again, which another thread might have reused.
  fd = -1;
  if (::close(closing) != 0) return fail(fs_helpers::os_error(errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(fs_helpers::os_error(errno));
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // The new file is already in place, so a folder that cannot be opened or flushed does not turn
  // the save into a failure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return utils::ok_status();
}

utils::Status save_index_to(IndexPtr index, const std::string& path) {
  logging::info(kLog, "semantic_search: save_index: start");
  forget_index_read_for_search();
  auto st = replace_file_with(path, [&](int fd) -> utils::Status {
    // Exceptions must stop here: one that escaped would skip the cleanup that closes and removes
    // the temporary.
    try {
      FdWriter writer(fd);
      faiss::write_index(index.get(), &writer);
      if (!writer.flush()) return fs_helpers::os_error(errno);
    } catch (...) {
      return faiss_error("Error writing index: ", std::current_exception());
    }
    // Frees the vectors before the flush and rename, which no longer need them.
    index.reset();
    return utils::ok_status();
  });
  if (!st.ok()) return st;
  logging::info(kLog, "semantic_search: save_index: finish");
  return utils::ok_status();
}

utils::Status save_index(IndexPtr index) {
  auto path = get_index_file_path();
  if (!path.ok()) return path.error();
  return save_index_to(std::move(index), *path);
}

std::string ids_text(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

utils::Result<std::vector<float>> flat_embeddings(const std::vector<std::vector<float>>& embeddings) {
  std::vector<float> flat;
  flat.reserve(embeddings.size() * kEmbeddingDimension);
  for (const auto& e : embeddings) {
    if (e.size() != static_cast<std::size_t>(kEmbeddingDimension))
      return utils::Error::text("Error reshaping embeddings Tensor");
    flat.insert(flat.end(), e.begin(), e.end());
  }
  return flat;
}

utils::Status add_embeddings_to_index(const std::vector<std::vector<float>>& embeddings,
                                      const std::vector<int64_t>& ids) {
  logging::info(kLog, "add_embeddings_to_index: " + ids_text(ids));
  // Held until the save returns, so two changes cannot load the same old index and lose one
  // another's entries.
  std::lock_guard<std::mutex> lock(index_file_lock());
  auto loaded = load_index();
  if (!loaded.ok()) return loaded.error();
  IndexPtr index = std::move(*loaded);

  auto flattened = flat_embeddings(embeddings);
  if (!flattened.ok()) return flattened.error();
  const std::vector<float>& flat = *flattened;
  // faiss marks empty result slots with the label -1 and searching drops negative labels, so an
  // entry under a negative id could never be found.
  for (int64_t id : ids) {
    if (id < 0) return utils::Error::text("negative image id " + std::to_string(id));
  }
  std::vector<idx_t> labels(ids.begin(), ids.end());
  std::size_t n = index->d > 0 ? flat.size() / static_cast<std::size_t>(index->d) : 0;
  std::string rejected;
  // Multiplying back catches a remainder: one embedding of 512 floats against dimension 500 gives
  // n = 1, matching one id, yet 500 is not 512. faiss gets bare pointers and cannot check the
  // lengths itself.
  if (index->d <= 0 || n != labels.size() || n * static_cast<std::size_t>(index->d) != flat.size()) {
    rejected = "the index of dimension " + std::to_string(index->d) + " cannot take " + std::to_string(labels.size()) +
               " vectors of dimension " + std::to_string(kEmbeddingDimension);
  } else {
    try {
      // Appends without looking for the id, so adding an id again leaves two entries under it;
      // removal by that id takes both.
      index->add_with_ids(static_cast<idx_t>(n), flat.data(), labels.data());
    } catch (...) {
      rejected = utils::exception_text(std::current_exception());
    }
  }
  if (!rejected.empty()) {
    logging::warn(kLog, "Error adding embeddings to index: " + rejected);
    return utils::ok_status();
  }
  return save_index(std::move(index));
}

utils::Status remove_images_from_index(const std::vector<uint32_t>& ids) {
  logging::info(kLog, "Remove images from index");
  std::lock_guard<std::mutex> lock(index_file_lock());
  auto loaded = load_index();
  if (!loaded.ok()) return loaded.error();
  IndexPtr index = std::move(*loaded);
  std::vector<idx_t> wide(ids.begin(), ids.end());
  std::unique_ptr<faiss::IDSelectorBatch> selector;
  try {
    selector = std::make_unique<faiss::IDSelectorBatch>(wide.size(), wide.data());
  } catch (...) {
    return faiss_error("Error building id selector: ", std::current_exception());
  }
  try {
    index->remove_ids(*selector);
  } catch (...) {
    logging::warn(kLog, "Error removing embeddings from index: " + utils::exception_text(std::current_exception()));
    // The altered copy is dropped unsaved, so the file keeps its old contents.
    return utils::ok_status();
  }
  return save_index(std::move(index));
}

utils::Result<std::vector<SearchHit>> search_index(const std::vector<float>& query, int k) {
  auto loaded = load_index();
  if (!loaded.ok()) return loaded.error();
  IndexPtr index = std::move(*loaded);
  if (k <= 0) return std::vector<SearchHit>{};
  // faiss reads as many floats as the index's dimension from the bare pointer, so a shorter query
  // would be read past its end.
  if (index->d != static_cast<int>(query.size()))
    return utils::Error::text("query of dimension " + std::to_string(query.size()) + " for an index of dimension " +
                              std::to_string(index->d));
  std::vector<float> distances(static_cast<std::size_t>(k));
  std::vector<idx_t> labels(static_cast<std::size_t>(k));
  try {
    index->search(1, query.data(), k, distances.data(), labels.data());
  } catch (...) {
    return faiss_error("Error searching index: ", std::current_exception());
  }
  std::vector<SearchHit> hits;
  for (int i = 0; i < k; ++i) {
    // faiss fills unused places with -1: k = 5 on an index of three entries yields three hits.
    if (labels[i] < 0) continue;
    hits.push_back({labels[i], distances[i]});
  }
  return hits;
}

}  // namespace semantic_search
