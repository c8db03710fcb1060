#include "utils/base64.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVEL_BASE64_SSSE3 1
#endif

namespace utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, so that three input bytes
// take two table reads.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs() {
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

#ifdef KORVEL_BASE64_SSSE3
// Twelve bytes into sixteen characters at a time, for as long as sixteen
// bytes can be loaded; returns how many bytes were encoded (a multiple of
// three). Each step loads its bytes before it stores its characters.
__attribute__((target("ssse3"))) size_t encode_ssse3(const uint8_t* bytes, size_t size, char* out) {
  // Each 32-bit lane gets the bytes b, a, c, b of its group a, b, c, so
  // that every 6-bit value lies whole in one 16-bit half.
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i high_mask = _mm_set1_epi32(0x0fc0fc00), high_mul = _mm_set1_epi32(0x04000040);
  const __m128i low_mask = _mm_set1_epi32(0x003f03f0), low_mul = _mm_set1_epi32(0x01000010);
  // The offset from a 6-bit value to its character, by range: 26-51 (0),
  // 52-61 (1-10), 62 (11), 63 (12), 0-25 (13).
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= size; i += 12, out += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, high_mask), high_mul);
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, low_mask), low_mul);
    const __m128i values = _mm_or_si128(high, low);
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i text = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
  }
  return i;
}

const bool kHasSsse3 = __builtin_cpu_supports("ssse3");
#endif

}  // namespace

char* base64_encode_to(const uint8_t* bytes, size_t size, char* out) {
  size_t i = 0;
#ifdef KORVEL_BASE64_SSSE3
  if (kHasSsse3) {
    i = encode_ssse3(bytes, size, out);
    out += i / 3 * 4;
  }
#endif
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    std::memcpy(out, kPairs.pairs[v >> 12], 2);
    std::memcpy(out + 2, kPairs.pairs[v & 4095], 2);
    out += 4;
  }
  if (i < size) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (i + 1 < size) v |= uint32_t(bytes[i + 1]) << 8;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  return out;
}

std::string base64_encode(const uint8_t* bytes, size_t size) {
  std::string out(base64_size(size), '\0');
  base64_encode_to(bytes, size, out.data());
  return out;
}

}  // namespace utils
