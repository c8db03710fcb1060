// Serving the page from the compiled-in asset table.
#pragma once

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

// The raw table entry for an exact key ("/index.html"); none on a miss.
std::optional<std::string> decompress_entry(std::string_view key);

// The keys of every entry (for tests and diagnostics).
std::vector<std::string> keys();

// The content type for a path's extension; `head` is used to recognise
// content of an unknown extension.
std::string content_type_for(std::string_view path, std::string_view head);

}  // namespace platform::assets
