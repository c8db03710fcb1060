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
// base64_size(size) characters; returns the end of what was written. The
// bytes of each step are read before its characters are written, so the
// bytes may lie in the same buffer at the end of the text's own room (at
// `out + base64_size(size) - size`) or further on: the writing, four
// characters for three bytes, never overtakes the reading.
char* base64_encode_to(const uint8_t* bytes, size_t size, char* out);

std::string base64_encode(const uint8_t* bytes, size_t size);
inline std::string base64_encode(const std::vector<uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

}  // namespace utils
