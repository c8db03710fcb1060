// Base64 text against a plain bit-by-bit reading of the alphabet, for every
// remainder of three, every byte value and texts long enough for the wide
// steps; and in place, with the bytes at the end of the buffer the text is
// written into, as a full image's reply is made.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "utils/base64.hpp"

namespace {

std::string by_bits(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t bits = 0, value = 0;
  for (unsigned char c : bytes) {
    value = value << 8 | c;
    bits += 8;
    while (bits >= 6) out.push_back(alphabet[(value >> (bits -= 6)) & 63]);
  }
  if (bits) out.push_back(alphabet[(value << (6 - bits)) & 63]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

std::string encoded(const std::string& bytes) {
  return utils::base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(Base64, MatchesTheAlphabetBitByBit) {
  std::mt19937 gen(3);
  for (size_t size = 0; size <= 100; ++size) {
    for (int round = 0; round < 8; ++round) {
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(gen());
      ASSERT_EQ(encoded(bytes), by_bits(bytes)) << size;
    }
  }
  std::string every;
  for (int i = 0; i < 3 * 256; ++i) every.push_back(static_cast<char>(i % 256 ^ i / 256 * 85));
  EXPECT_EQ(encoded(every), by_bits(every));
  std::string large((size_t{1} << 20) + 7, '\0');
  for (char& c : large) c = static_cast<char>(gen());
  EXPECT_TRUE(encoded(large) == by_bits(large));
}

TEST(Base64, InPlaceFromTheEndOfTheBuffer) {
  std::mt19937 gen(5);
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{15}, size_t{16}, size_t{17}, size_t{47}, size_t{48},
                      size_t{49}, size_t{1000}, size_t{65537}}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    std::string buffer(utils::base64_size(size), '\0');
    buffer.replace(buffer.size() - size, size, bytes);
    char* end = utils::base64_encode_to(reinterpret_cast<const uint8_t*>(buffer.data() + buffer.size() - size), size,
                                        buffer.data());
    EXPECT_EQ(end, buffer.data() + buffer.size()) << size;
    EXPECT_EQ(buffer, by_bits(bytes)) << size;
  }
}

}  // namespace
