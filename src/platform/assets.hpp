// Serving the page from the compiled-in asset table.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::assets {

struct Asset {
  int status = 200;  // 500 when the path and all its fallbacks miss
  std::string content_type;
  std::string bytes;
};

// Answers a request path ("/", "/assets/x.js", "/settings", ...) with the
// asset's decompressed bytes and content type, trying "<path>.html",
// "<path>/index.html" and "index.html" on a miss.
Asset lookup(std::string_view request_path);

// The entry that answers a request path, as stored: its Brotli bytes, their
// size once decompressed and the content type (the fallbacks are those of
// `lookup`); none when the path and all its fallbacks miss.
struct Stored {
  std::string key;          // "/index.html"
  std::string_view brotli;  // static: lives as long as the process
  size_t raw_size = 0;
  std::string content_type;
};
std::optional<Stored> find(std::string_view request_path);
// The text of the 500 answer for a path that `find` misses.
std::string not_found_text(std::string_view request_path);

// The entry's bytes decompressed, one copy shared by every holder: an asset
// that many replies send at once is decompressed once, and freed when the
// last of them is done. Null when the bytes do not decompress.
std::shared_ptr<const std::string> shared_bytes(const Stored& stored);

// The raw table entry for an exact key ("/index.html"); none on a miss.
std::optional<std::string> decompress_entry(std::string_view key);

// The keys of every entry (for tests and diagnostics).
std::vector<std::string> keys();

// The content type for a path's extension; `head` is used to recognise
// content of an unknown extension.
std::string content_type_for(std::string_view path, std::string_view head);

}  // namespace platform::assets
