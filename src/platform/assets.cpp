/*
 * Turns a request path into a Brotli entry of the compiled-in table, and that entry into
 * decompressed bytes with a content type. The path is reduced to a key and tried with a series of
 * fallbacks, each try being one perfect-hash probe. Callers can take the entry still compressed,
 * or decompress it into a copy of their own or one shared with other holders. The table is only
 * read; the cache of shared copies is the one mutable state and has its own mutex.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/asset_hash.hpp"
#include "platform/assets_table.hpp"
#include "base/log.hpp"

namespace platform::assets {

namespace {

// Hashes the key once: g picks a displacement pair, and that pair with f1 and f2 gives the only
// slot the key can occupy. With f1 = 10, f2 = 3, d1 = 2, d2 = 1 and 7 entries, the slot is (10 + 2
// * 3 + 1) % 7 = 3.
const assets_table::Entry* entry(std::string_view key) {
  const auto& t = assets_table::table();
  // Both counts are divisors below, so an empty table has to miss here.
  if (t.count == 0 || t.disp_count == 0) return nullptr;
  auto h = asset_hash::hash(key, t.seed);
  const auto& d = t.disps[h.g % t.disp_count];
  const auto& e = t.entries[asset_hash::slot(h, d.d1, d.d2, static_cast<uint32_t>(t.count))];
  // A key outside the table also hashes to some slot, so only this comparison tells a hit from a
  // miss.
  if (std::string_view(e.key) != key) return nullptr;
  return &e;
}

std::optional<std::string> decompress(const assets_table::Entry& e) {
  std::string out(e.raw_size, '\0');
  size_t out_size = e.raw_size;
  // out_size goes in as the buffer's capacity and comes back as the bytes written; a result
  // shorter than the table records counts as a failure.
  auto rc = BrotliDecoderDecompress(e.size, e.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != e.raw_size) return std::nullopt;
  return out;
}

std::string lower_ext(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching only after the last slash ignores dots in directory names: "/v1.2/App.JS" gives
  // "js", "/v1.2/app" gives an empty extension.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::string content_type_for(std::string_view path, std::string_view head) {
  static const std::pair<const char*, const char*> types[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"map", "application/json"},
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
  const auto* e = entry(key);
  if (!e) return std::nullopt;
  return decompress(*e);
}

std::vector<std::string> keys() {
  const auto& t = assets_table::table();
  std::vector<std::string> out;
  for (size_t i = 0; i < t.count; ++i) out.emplace_back(t.entries[i].key);
  return out;
}

namespace {

// Leaves the key without its leading slash, which `find` puts back: "/settings?tab=1" becomes
// "settings", and "/" becomes "index.html".
std::string request_key(std::string_view request_path) {
  std::string path(request_path);
  // Only the path is looked up: drop a query or fragment.
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

// The first bytes of an entry, for recognising content of an unknown
// extension without decompressing all of it.
std::string head_of(const assets_table::Entry& e, size_t n) {
  std::string out(std::min(n, e.raw_size), '\0');
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return {};
  size_t in_left = e.size, out_left = out.size();
  const uint8_t* in = e.data;
  uint8_t* o = reinterpret_cast<uint8_t*>(out.data());
  while (out_left > 0) {
    auto rc = BrotliDecoderDecompressStream(s, &in_left, &in, &out_left, &o, nullptr);
    // Any other result means the stream ended or failed; what was written until then is kept by
    // the resize below.
    if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
  }
  BrotliDecoderDestroyInstance(s);
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

std::optional<Stored> find(std::string_view request_path) {
  const std::string path = request_key(request_path);
  // "/settings" tries "/settings", "/settings.html", "/settings/index.html" and then
  // "/index.html", so an unknown path still gets the start page if the table holds one.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    if (const auto* e = entry("/" + candidates[i])) {
      Stored s;
      s.key = e->key;
      s.brotli = std::string_view(reinterpret_cast<const char*>(e->data), e->size);
      s.raw_size = e->raw_size;
      s.content_type = content_type_for(path, head_of(*e, 64));
      return s;
    }
    if (i + 1 < std::size(candidates))
      logging::debug("Korvel", "Asset `" + path + "` not found; fallback to " + candidates[i + 1]);
  }
  return std::nullopt;
}

std::string not_found_text(std::string_view request_path) {
  return "failed to get response: asset `" + request_key(request_path) + "` not found";
}

std::shared_ptr<const std::string> shared_bytes(const Stored& stored) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::weak_ptr<const std::string>> held;
  // Held through the decompression too, so a second caller for the same key waits and then finds
  // the first one's copy.
  std::lock_guard lock(mu);
  auto& slot = held[stored.key];
  if (auto bytes = slot.lock()) return bytes;
  const auto* e = entry(stored.key);
  if (!e) return nullptr;
  auto bytes = decompress(*e);
  if (!bytes) return nullptr;
  auto shared = std::make_shared<const std::string>(std::move(*bytes));
  slot = shared;
  return shared;
}

Asset lookup(std::string_view request_path) {
  Asset a;
  auto stored = find(request_path);
  // An entry that is found but does not decompress ends in the same 500 answer as a miss.
  auto bytes = stored ? decompress_entry(stored->key) : std::nullopt;
  if (!bytes) {
    a.status = 500;
    a.content_type = "text/plain";
    a.bytes = not_found_text(request_path);
    return a;
  }
  a.content_type = stored->content_type;
  a.bytes = std::move(*bytes);
  return a;
}

}  // namespace platform::assets
