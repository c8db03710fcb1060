#include "utils/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "utils/utf8.hpp"

namespace utils {

namespace {

// Which bytes need an escape: the control characters, '"' and '\\'.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Eight bytes at a time: whether any byte of `w` is zero, or below `n`
// (n <= 0x80). Both are exact, with no false answers either way.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr uint64_t any_zero(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr uint64_t any_below(uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighs; }

// True when every byte is ASCII and none needs an escape: the text is
// written as it stands. Paths and names are mostly such texts.
bool is_ascii_plain(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if ((w & kHighs) | any_below(w, 0x20) | any_zero(w ^ (kOnes * '"')) | any_zero(w ^ (kOnes * '\\'))) return false;
  }
  for (; n > 0; ++p, --n) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || needs_escape(c)) return false;
  }
  return true;
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text) {
  if (is_ascii_plain(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return true;
  }
  std::string owned(text);
  if (!is_valid_utf8(owned)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 8);
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
  return true;
}

void append_json_number(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_json_number(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace utils
