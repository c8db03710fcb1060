#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <cstring>

#include "platform/asset_hash.hpp"
#include "platform/assets_table.hpp"
#include "base/log.hpp"

namespace platform::assets {

namespace {

const assets_table::Entry* find(std::string_view key) {
  const auto& t = assets_table::table();
  if (t.count == 0 || t.disp_count == 0) return nullptr;
  auto h = asset_hash::hash(key, t.seed);
  const auto& d = t.disps[h.g % t.disp_count];
  const auto& e = t.entries[asset_hash::slot(h, d.d1, d.d2, static_cast<uint32_t>(t.count))];
  if (std::string_view(e.key) != key) return nullptr;
  return &e;
}

std::optional<std::string> decompress(const assets_table::Entry& e) {
  std::string out(e.raw_size, '\0');
  size_t out_size = e.raw_size;
  auto rc = BrotliDecoderDecompress(e.size, e.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != e.raw_size) return std::nullopt;
  return out;
}

std::string lower_ext(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::string content_type_for(std::string_view path, std::string_view head) {
  static const std::pair<const char*, const char*> types[] = {
      {"html", "text/html"}, {"htm", "text/html"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"}, {"svg", "image/svg+xml"}, {"json", "application/json"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"}, {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
      {"otf", "font/otf"}, {"txt", "text/plain"}, {"wasm", "application/wasm"}, {"map", "application/json"},
  };
  std::string ext = lower_ext(path);
  for (auto& [e, t] : types)
    if (ext == e) return t;
  auto starts = [&](std::string_view p) { return head.substr(0, p.size()) == p; };
  if (starts("\x89PNG")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF8")) return "image/gif";
  if (starts("<!DOCTYPE html") || starts("<!doctype html") || starts("<html")) return "text/html";
  if (starts("<svg") || starts("<?xml")) return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<std::string> decompress_entry(std::string_view key) {
  const auto* e = find(key);
  if (!e) return std::nullopt;
  return decompress(*e);
}

std::vector<std::string> keys() {
  const auto& t = assets_table::table();
  std::vector<std::string> out;
  for (size_t i = 0; i < t.count; ++i) out.emplace_back(t.entries[i].key);
  return out;
}

Asset lookup(std::string_view request_path) {
  std::string path(request_path);
  // Only the path is looked up: drop a query or fragment.
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    auto bytes = decompress_entry("/" + candidates[i]);
    if (bytes) {
      Asset a;
      a.content_type = content_type_for(path, std::string_view(*bytes).substr(0, 64));
      a.bytes = std::move(*bytes);
      return a;
    }
    if (i + 1 < std::size(candidates))
      logging::debug("Korvel", "Asset `" + path + "` not found; fallback to " + candidates[i + 1]);
  }
  Asset a;
  a.status = 500;
  a.content_type = "text/plain";
  a.bytes = "failed to get response: asset `" + path + "` not found";
  return a;
}

}  // namespace platform::assets
