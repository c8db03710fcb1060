#include "utils/page_json.hpp"

#include <cstdint>
#include <vector>

namespace utils {

namespace {

// Binary values never come out of JSON text, so one of a subtype of our own
// can stand for an integer too large for 64 bits.
constexpr std::uint64_t kBigIntegerSubtype = 0x49;

class Reader {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  using string_t = Json::string_t;

  Reader(Json& root, size_t max_depth, size_t key_depth) : dom_(root, false), max_(max_depth), key_depth_(key_depth) {}

  // Beyond the depth limit nothing is built: the first container too deep
  // becomes null and everything inside it is only counted.
  bool null() { return skipping() || dom_.null(); }
  bool boolean(bool v) { return skipping() || dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return skipping() || dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return skipping() || dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const string_t& text) {
    if (skipping()) return true;
    // The lexer reads an integer that overflows 64 bits as a float.
    if (text.find_first_of(".eE") == string_t::npos) {
      Json::binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()), kBigIntegerSubtype);
      return dom_.binary(digits);
    }
    return dom_.number_float(v, text);
  }
  bool string(string_t& v) { return skipping() || dom_.string(v); }
  bool binary(Json::binary_t& v) { return skipping() || dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() ? dom_.start_object(n) : skip_container(); }
  bool key(string_t& k) {
    if (skipping()) return true;
    if (depth_ == key_depth_) key_ = k;
    return dom_.key(k);
  }
  bool end_object() { return leave() ? dom_.end_object() : true; }
  bool start_array(std::size_t n) { return enter() ? dom_.start_array(n) : skip_container(); }
  bool end_array() { return leave() ? dom_.end_array() : true; }
  template <class E>
  bool parse_error(std::size_t pos, const std::string& token, const E& e) {
    return dom_.parse_error(pos, token, e);
  }

  bool too_deep() const { return too_deep_; }
  bool failed() const { return dom_.is_errored(); }
  const std::string& key_name() const { return deep_key_; }

 private:
  bool skipping() const { return depth_ > max_; }
  // True when the container is built.
  bool enter() { return ++depth_ <= max_; }
  bool skip_container() {
    if (depth_ != max_ + 1) return true;
    if (!too_deep_) deep_key_ = key_;
    too_deep_ = true;
    return dom_.null();
  }
  // True when the container was built.
  bool leave() { return depth_-- <= max_; }
  Dom dom_;
  size_t max_, key_depth_;
  size_t depth_ = 0;
  bool too_deep_ = false;
  std::string key_, deep_key_;
};

}  // namespace

PageJson parse_page_json(std::string_view text, size_t max_depth, size_t key_depth) {
  PageJson out;
  Json root;
  Reader reader(root, max_depth, key_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || reader.failed()) return out;
  out.kind = reader.too_deep() ? PageJson::Kind::TooDeep : PageJson::Kind::Value;
  out.key = reader.key_name();
  out.value = std::move(root);
  return out;
}

std::string nesting_refusal(const std::string& key, const std::string& command) {
  std::string where = key.empty() ? "invalid args" : "invalid args `" + key + "`";
  return where + " for command `" + command + "`: recursion limit exceeded (more than " +
         std::to_string(kMaxPageJsonDepth) + " levels of nesting)";
}

std::optional<std::string> big_integer_digits(const Json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kBigIntegerSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

}  // namespace utils
