// Strict readers for JSON that the page sends: a value is read only from its
// own JSON kind, integers only when written without fraction or exponent and
// in range, records by exact key (unknown keys skipped) or positionally.
// Messages follow the usual "invalid type: X, expected Y" forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"
#include "utils/result.hpp"

namespace utils::strict {

using utils::Error;
using utils::Result;

// What was found, as the messages name it: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
Error invalid_type(const Json& found, std::string_view expected);
Error invalid_value_integer(const Json& found, std::string_view expected);

Result<uint32_t> read_u32(const Json& v);
Result<uint64_t> read_u64(const Json& v);
Result<int32_t> read_i32(const Json& v);
Result<int64_t> read_i64(const Json& v);
Result<double> read_f64(const Json& v);
Result<bool> read_bool(const Json& v);
Result<std::string> read_string(const Json& v);
// A pair of texts: an array of exactly two strings.
Result<std::pair<std::string, std::string>> read_string_pair(const Json& v);

// A list: an array whose every element reads; refused whole on the first
// element that does not.
template <class F>
auto read_list(const Json& v, F&& element) -> Result<std::vector<std::decay_t<decltype(*element(v))>>> {
  using T = std::decay_t<decltype(*element(v))>;
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = element(item);
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// Reads an enumeration value: one of its exact texts, or an object whose
// only key is one of them and whose value is null.
Result<std::string> read_variant(const Json& v, std::string_view enum_name,
                                 const std::vector<std::string_view>& variants);

// Reads one record from an object (by exact key) or from an array (fields in
// declared order, exactly as many as the record has).
class RecordReader {
 public:
  // `name` is the record's type name ("Filters"); `fields` its keys in
  // declared order.
  static Result<RecordReader> open(const Json& v, std::string name, std::vector<std::string> fields);

  // Required field i: absent fails with "missing field `key`".
  template <class F>
  auto required(size_t i, F&& read) const -> decltype(read(std::declval<const Json&>())) {
    auto slot = get(i);
    if (!slot.ok()) return std::move(slot).error();
    if (*slot == nullptr) return Error::text("missing field `" + fields_[i] + "`");
    return read(**slot);
  }

  // Optional field i: absent or null is none.
  template <class F>
  auto optional(size_t i, F&& read) const
      -> Result<std::optional<std::decay_t<decltype(*read(std::declval<const Json&>()))>>> {
    using T = std::decay_t<decltype(*read(std::declval<const Json&>()))>;
    auto slot = get(i);
    if (!slot.ok()) return std::move(slot).error();
    if (*slot == nullptr || (*slot)->is_null()) return std::optional<T>{};
    auto r = read(**slot);
    if (!r.ok()) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }

  // Call after the last field: an array longer than the record fails.
  Status finish() const;

  // The description used when the record itself has the wrong kind.
  std::string description() const { return "struct " + name_; }

 private:
  RecordReader(const Json* v, std::string name, std::vector<std::string> fields)
      : v_(v), name_(std::move(name)), fields_(std::move(fields)) {}
  Result<const Json*> get(size_t i) const;

  const Json* v_;
  std::string name_;
  std::vector<std::string> fields_;
};

}  // namespace utils::strict
