/*
 * Decodes one UTF-8 sequence at a time, and builds the validity check and both repairing
 * conversions on that single step. Each walk moves on by the length it is given, and the
 * conversions step over one byte when that length is 0, so they always reach the end.
 */
#include "utils/utf8.hpp"

#include <cstdint>
#include <cstdio>

#include "utils/result.hpp"

namespace utils {

std::size_t utf8_sequence_length(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else return 0;
  // A sequence cut off by the end of the text is refused here, before the loop reads past it.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms: C0 AF decodes to 0x2F, which fits in one byte.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(const std::string& s) {
  if (is_valid_utf8(s)) return s;
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so in E2 41 the 'A' after the broken lead byte survives.
      ++i;
    }
  }
  return out;
}

std::string quoted_with_byte_escapes(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 1) {
      const std::string quoted = debug_quoted(s.substr(i, 1));
      // Drops the quotes that debug_quoted puts around the single character.
      out.append(quoted, 1, quoted.size() - 2);
    } else if (n > 1) {
      out.append(s, i, n);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    }
    i += n ? n : 1;
  }
  out += '"';
  return out;
}

}  // namespace utils
