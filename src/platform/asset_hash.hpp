// The keyed hash of the asset table's perfect-hash map, shared by the
// build-time generator and the run-time lookup.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::asset_hash {

struct Hashes {
  uint32_t g, f1, f2;
};

inline uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline Hashes hash(std::string_view key, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  uint64_t a = mix(h ^ seed);
  uint64_t b = mix(a + 0x9e3779b97f4a7c15ULL);
  return Hashes{static_cast<uint32_t>(a >> 32), static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
}

// The slot of a key whose bucket has displacement (d1, d2).
inline uint32_t slot(const Hashes& h, uint32_t d1, uint32_t d2, uint32_t n) {
  return static_cast<uint32_t>((static_cast<uint64_t>(h.f1) + static_cast<uint64_t>(d1) * h.f2 + d2) % n);
}

}  // namespace platform::asset_hash
