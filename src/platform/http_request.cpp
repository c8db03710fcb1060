/*
 * Turns the text of a request head into a Request and answers questions about it. parse_head
 * splits the request line and the header fields, and hands back the body length and whether the
 * connection is kept, or a status to refuse with. The lookups work on what it stored: header names
 * are already in lower case and the path is decoded, while the query stays raw until param decodes
 * it.
 */
#include <algorithm>
#include <optional>

#include "platform/http_parse.hpp"

namespace platform::http {

namespace detail {

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An incomplete or invalid escape is kept as it stands: "a%20b" gives "a b", but "%4" and "%zz"
// stay unchanged.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

int parse_head(std::string_view head, Request& req, size_t& content_length, bool& keep_alive) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  // Exactly two spaces must split the line. With no space at all s2 is npos too, so one test
  // covers both cases.
  if (s1 == 0 || s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) return 400;
  req.method = std::string(line.substr(0, s1));
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string_view version = line.substr(s2 + 1);
  if (target.empty() || target[0] != '/') return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 400;
  keep_alive = version == "HTTP/1.1";
  size_t q = target.find('?');
  // The target is split at '?' before decoding, so an encoded %3F stays part of the path. A plus
  // sign is kept, since it means a space only in the query.
  req.path = percent_decode(target.substr(0, q), false);
  req.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));

  // Empty until a length is seen, which tells a missing field from a length of 0.
  std::optional<size_t> length;
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) continue;
    size_t colon = h.find(':');
    // A leading blank would continue the field before it; such folded lines are refused.
    if (colon == 0 || colon == std::string_view::npos || h[0] == ' ' || h[0] == '\t') return 400;
    std::string name = lower(std::string(h.substr(0, colon)));
    if (name.find_first_of(" \t") != std::string::npos) return 400;
    std::string value = trim(h.substr(colon + 1));
    if (name == "content-length") {
      // Eighteen digits at most keep the value below 10^18, so stoull can neither throw nor
      // overflow 64 bits.
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) return 400;
      size_t n = std::stoull(value);
      // Repeated equal lengths pass, but 5 followed by 6 is refused, because the end of the body
      // would be unclear.
      if (length && *length != n) return 400;
      length = n;
    } else if (name == "transfer-encoding") {
      return 501;
    } else if (name == "connection") {
      std::string v = lower(value);
      if (v.find("close") != std::string::npos) keep_alive = false;
      if (v.find("keep-alive") != std::string::npos) keep_alive = true;
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  content_length = length.value_or(0);
  return 0;
}

}  // namespace detail

using detail::percent_decode;

// The name must be given in lower case. The first of repeated fields wins, and the pointer holds
// only while the headers are unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

// The first match wins. For "a=1&b&a=2", "a" gives "1", "b" gives an empty text and "c" gives
// nothing.
std::optional<std::string> Request::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    if (percent_decode(part.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A coding named in the header outranks "*", wherever it stands: "gzip;q=0, *" refuses gzip but
// accepts br. The coding must be given in lower case.
bool Request::accepts(std::string_view coding) const {
  const std::string* h = header("accept-encoding");
  if (!h) return false;
  std::optional<bool> named, any;
  std::string_view list = *h;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string name = detail::lower(detail::trim(item.substr(0, semi)));
    // A quality of 0 (written "q=0", "q=0.0", "q=0.000") refuses the coding.
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string param = detail::lower(detail::trim(item.substr(semi + 1)));
      param.erase(std::remove(param.begin(), param.end(), ' '), param.end());
      if (param.rfind("q=", 0) == 0) {
        const std::string q = param.substr(2);
        // Only zeros and dots count as a refusal: "0.000" refuses, while "0.5" holds another digit
        // and does not.
        refused = !q.empty() && q.find_first_not_of("0.") == std::string::npos;
      }
    }
    if (name == coding) named = !refused;
    else if (name == "*") any = !refused;
  }
  if (named) return *named;
  return any.value_or(false);
}

Response Response::text(int status, std::string body, std::string type) {
  Response r;
  r.status = status;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

}  // namespace platform::http
