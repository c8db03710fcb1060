#include "utils/json_text.hpp"

#include <charconv>

#include "utils/utf8.hpp"

namespace utils {

namespace {

// Which bytes need an escape: the control characters, '"' and '\\'.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

bool is_ascii_plain(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || needs_escape(c)) return false;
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
