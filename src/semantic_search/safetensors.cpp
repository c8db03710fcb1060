/*
 * Maps a weights file read-only, checks its header and hands out tensors that point into the
 * mapping. The layout is an 8-byte header length, a JSON header, then the raw data. Opening checks
 * each tensor entry's type, shape and byte range against the file size, so a later lookup only has
 * to compare type and shape and test alignment. The mapping is passed on with each tensor as a
 * shared owner.
 */
#include "semantic_search/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/json.hpp"

namespace semantic_search {

namespace {

// Unmaps when the last shared_ptr to it goes, even one held as shared_ptr<const void>, which
// remembers the original deleter.
struct Mapping {
  void* addr = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (addr) ::munmap(addr, size);
  }
};

// Returns 0 for an unknown type, which open turns into an error.
std::size_t size_of_dtype(const std::string& t) {
  if (t == "F32" || t == "I32" || t == "U32") return 4;
  if (t == "F64" || t == "I64" || t == "U64") return 8;
  if (t == "F16" || t == "BF16" || t == "I16" || t == "U16") return 2;
  if (t == "U8" || t == "I8" || t == "BOOL" || t == "F8_E4M3" || t == "F8_E5M2") return 1;
  return 0;
}

}  // namespace

utils::Result<SafeTensors> SafeTensors::open(const std::string& path) {
  auto fail = [&](const std::string& why) {
    return utils::Error::text("Error reading weights file " + path + ": " + why);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(std::strerror(e));
  }
  auto size = static_cast<std::size_t>(st.st_size);
  // Also keeps size - 8 below from wrapping around.
  if (size < 8) {
    ::close(fd);
    return fail("file too short");
  }
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping outlives the descriptor, so the file can be closed at once.
  int e = errno;
  ::close(fd);
  if (addr == MAP_FAILED) return fail(std::strerror(e));
  // From here on, every early return unmaps the file through this owner.
  auto mapping = std::make_shared<Mapping>();
  mapping->addr = addr;
  mapping->size = size;
  const auto* bytes = static_cast<const unsigned char*>(addr);

  uint64_t header_len = 0;
  // Little-endian, so the highest byte is taken first: bytes 0x10, 0x01 and six zeros give 0x110 =
  // 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | bytes[i];
  // Compared with size - 8 because 8 + header_len could overflow. The second limit is 100 MiB.
  if (header_len > size - 8 || header_len > (100u << 20)) return fail("header length out of range");
  // The final false makes bad JSON come back as a discarded value instead of an exception.
  Json header = Json::parse(bytes + 8, bytes + 8 + header_len, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return fail("header is not a JSON object");

  SafeTensors out;
  out.path_ = path;
  std::size_t data_size = size - 8 - static_cast<std::size_t>(header_len);
  for (auto it = header.begin(); it != header.end(); ++it) {
    if (it.key() == "__metadata__") continue;
    const Json& v = it.value();
    if (!v.is_object() || !v.contains("dtype") || !v["dtype"].is_string() || !v.contains("shape") ||
        !v["shape"].is_array() || !v.contains("data_offsets") || !v["data_offsets"].is_array() ||
        v["data_offsets"].size() != 2)
      return fail("malformed entry " + it.key());
    Entry entry;
    entry.dtype = v["dtype"].get<std::string>();
    std::size_t es = size_of_dtype(entry.dtype);
    if (!es) return fail("unknown element type " + entry.dtype + " of " + it.key());
    // An empty shape leaves the count at 1, a single value.
    uint64_t count = 1;
    for (const auto& d : v["shape"]) {
      if (!d.is_number_unsigned()) return fail("malformed shape of " + it.key());
      uint64_t n = d.get<uint64_t>();
      // Dividing before multiplying keeps count at or below 2^40, so count * es cannot overflow
      // either. A zero dimension skips the division.
      if (n && count > (uint64_t{1} << 40) / n) return fail("shape too large for " + it.key());
      count *= n;
      entry.shape.push_back(static_cast<int64_t>(n));
    }
    const Json& off = v["data_offsets"];
    if (!off[0].is_number_unsigned() || !off[1].is_number_unsigned()) return fail("malformed offsets of " + it.key());
    uint64_t b = off[0].get<uint64_t>(), en = off[1].get<uint64_t>();
    // The order b <= en must hold before the subtraction below, which is unsigned.
    if (b > en || en > data_size) return fail("data of " + it.key() + " lies outside the file");
    // An F32 tensor of shape 3 x 4 must span exactly 48 bytes.
    if (en - b != count * es) return fail("data size of " + it.key() + " does not match its shape");
    entry.begin = static_cast<std::size_t>(b);
    entry.end = static_cast<std::size_t>(en);
    out.tensors_.emplace(it.key(), std::move(entry));
  }
  out.data_ = bytes + 8 + header_len;
  out.mapping_ = std::move(mapping);
  return out;
}

utils::Result<Tensor> SafeTensors::f32(const std::string& name, const std::vector<int64_t>& expected_shape) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return utils::Error::text("weights file " + path_ + " has no tensor " + name);
  const Entry& e = it->second;
  if (e.dtype != "F32") return utils::Error::text("tensor " + name + " is " + e.dtype + ", not F32");
  if (e.shape != expected_shape)
    return utils::Error::text("tensor " + name + " has shape " + shape_text(e.shape) + ", expected " +
                              shape_text(expected_shape));
  const unsigned char* p = data_ + e.begin;
  // The mapping starts on a page boundary, so alignment depends on header length and offset: a
  // 102-byte header puts offset 0 at byte 110, which is refused.
  if (reinterpret_cast<uintptr_t>(p) % alignof(float) != 0)
    return utils::Error::text("tensor " + name + " is not aligned to 4 bytes in the file");
  return Tensor::borrow(p, e.shape, DType::F32, mapping_);
}

}  // namespace semantic_search
