// The compiled-in asset table of the page: Brotli-compressed entries behind
// a perfect-hash map (generated at build time by tools/embed_assets).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::assets_table {

struct Disp {
  uint32_t d1, d2;
};

struct Entry {
  const char* key;  // absolute path, e.g. "/index.html"
  const unsigned char* data;
  size_t size;      // compressed bytes
  size_t raw_size;  // bytes after decompression
};

struct Table {
  uint64_t seed;
  const Disp* disps;
  size_t disp_count;
  const Entry* entries;  // in slot order
  size_t count;
};

const Table& table();

}  // namespace platform::assets_table
