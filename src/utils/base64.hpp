// Base64 text: the standard alphabet, padded with "=", no line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace utils {

// The length of the text for `size` bytes.
constexpr size_t base64_size(size_t size) { return (size + 2) / 3 * 4; }

// Writes the text for `bytes` at `out`, which has room for
// base64_size(size) characters; returns the end of what was written. Each
// group of three bytes is read before its four characters are written, so
// `bytes` may lie in the same buffer at or after `out + size / 3 + 1`: the
// writing never overtakes the reading.
char* base64_encode_to(const uint8_t* bytes, size_t size, char* out);

std::string base64_encode(const uint8_t* bytes, size_t size);
inline std::string base64_encode(const std::vector<uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

}  // namespace utils
