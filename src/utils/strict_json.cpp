/*
 * Reads Json values into C++ types without coercing between kinds, and words each refusal by what
 * was found and what was expected. The integer readers share one range-checked template, and
 * describe supplies the "found" half of the type and value errors. Integers beyond 64 bits arrive
 * as tagged binary values from the page parser, so numeric readers look for those first. Records
 * are read through RecordReader: open checks the shape, get fetches fields by index, and finish
 * rejects surplus array elements.
 */
#include "utils/strict_json.hpp"

#include "utils/page_json.hpp"

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <limits>

namespace utils::strict {

namespace {

// Whole numbers below 1e16 keep one decimal, so 2 prints as "2.0" and can't be mistaken for an
// integer; 1e16 itself prints as "1e+16".
std::string format_float(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest text that reads back to the same number.
  for (int prec = 1; prec <= 17; ++prec) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "%.*g", prec, d);
    // The first precision that survives the round trip wins: 0.1 stops at one digit.
    if (std::strtod(tmp, nullptr) == d) return tmp;
  }
  return buf;
}

// Integer kinds accept only JSON numbers written as integers.
struct IntValue {
  bool negative;
  uint64_t magnitude;  // for negatives: the absolute value
};

// None for floats, even whole ones such as 3.0. Unsigned is tested first because is_number_integer
// is also true for unsigned values, and those above the int64_t maximum would not survive the
// signed read.
std::optional<IntValue> as_integer(const Json& v) {
  if (v.is_number_unsigned()) return IntValue{false, v.get<uint64_t>()};
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return IntValue{false, static_cast<uint64_t>(i)};
    // Adding 1 before negating avoids overflow at the int64_t minimum: -(i + 1) is 2^63 - 1, and
    // the final 1 is added in unsigned arithmetic.
    return IntValue{true, static_cast<uint64_t>(-(i + 1)) + 1};
  }
  return std::nullopt;
}

// A value that is no integer gives a type error; an integer that doesn't fit T gives a value
// error.
template <class T>
Result<T> read_int(const Json& v, std::string_view kind) {
  // Must come before as_integer, which sees such a value as binary and would make it a type error.
  if (big_integer_digits(v)) return invalid_value_integer(v, kind);
  auto iv = as_integer(v);
  if (!iv) return invalid_type(v, kind);
  if constexpr (std::is_signed_v<T>) {
    if (iv->negative) {
      // The negative side reaches one further than the positive: for int32_t the limit is
      // 2147483648.
      uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (iv->magnitude > limit) return invalid_value_integer(v, kind);
      // Returned directly because for int64_t this magnitude, 2^63, has no positive signed form to
      // negate.
      if (iv->magnitude == limit) return std::numeric_limits<T>::min();
      return static_cast<T>(-static_cast<int64_t>(iv->magnitude));
    }
    if (iv->magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return invalid_value_integer(v, kind);
    return static_cast<T>(iv->magnitude);
  } else {
    if (iv->negative || iv->magnitude > std::numeric_limits<T>::max()) return invalid_value_integer(v, kind);
    return static_cast<T>(iv->magnitude);
  }
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    // Dumping the text as JSON adds the quotes and escapes.
    case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // An oversized integer is still reported as an integer with its original digits, as in
    // "integer `18446744073709551616`".
    case Json::value_t::binary:
      if (auto digits = big_integer_digits(v)) return "integer `" + *digits + "`";
      return "byte array";
    default: return "unit value";
  }
}

Error invalid_type(const Json& found, std::string_view expected) {
  return Error::text("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

Error invalid_value_integer(const Json& found, std::string_view expected) {
  return Error::text("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

Result<uint32_t> read_u32(const Json& v) { return read_int<uint32_t>(v, "u32"); }
Result<uint64_t> read_u64(const Json& v) { return read_int<uint64_t>(v, "u64"); }
Result<int32_t> read_i32(const Json& v) { return read_int<int32_t>(v, "i32"); }
Result<int64_t> read_i64(const Json& v) { return read_int<int64_t>(v, "i64"); }

Result<double> read_f64(const Json& v) {
  // An integer too large for 64 bits is still accepted here, rounded to the nearest double; it
  // needs its own path because is_number is false for binary.
  if (auto digits = big_integer_digits(v)) return std::strtod(digits->c_str(), nullptr);
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// The order of checks decides which error is reported: too short, then each element, then too
// long. So [1, 2, 3] fails on the type of its first element, while ["a", "b", "c"] fails on length
// 3.
Result<std::pair<std::string, std::string>> read_string_pair(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a tuple of size 2");
  if (v.size() < 2) return Error::text("invalid length " + std::to_string(v.size()) + ", expected a tuple of size 2");
  auto a = read_string(v[0]);
  if (!a.ok()) return std::move(a).error();
  auto b = read_string(v[1]);
  if (!b.ok()) return std::move(b).error();
  if (v.size() > 2)
    return Error::text("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
  return std::make_pair(std::move(a).value(), std::move(b).value());
}

// Accepts a variant as a plain string or as an object whose single key is the name and whose value
// is null: "a" and {"a": null} both give "a".
Result<std::string> read_variant(const Json& v, std::string_view enum_name,
                                 const std::vector<std::string_view>& variants) {
  auto unknown = [&](const std::string& text) {
    std::string msg = "unknown variant `" + text + "`, expected ";
    if (variants.size() == 1) {
      msg += "`" + std::string(variants[0]) + "`";
    } else {
      msg += "one of ";
      for (size_t i = 0; i < variants.size(); ++i) {
        if (i) msg += ", ";
        msg += "`" + std::string(variants[i]) + "`";
      }
    }
    return Error::text(msg);
  };
  auto known = [&](const std::string& text) {
    for (auto var : variants)
      if (var == text) return true;
    return false;
  };
  if (v.is_string()) {
    std::string text = v.get<std::string>();
    if (!known(text)) return unknown(text);
    return text;
  }
  if (v.is_object()) {
    if (v.size() != 1) return invalid_type(v, "map with a single key");
    auto it = v.begin();
    // The name is checked before its value, so an unknown key is reported even when its value is
    // wrong too.
    if (!known(it.key())) return unknown(it.key());
    if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
    return it.key();
  }
  return invalid_type(v, "enum " + std::string(enum_name));
}

// Takes a record as an object with named fields or as an array in field order. The reader keeps a
// pointer to `v`, not a copy, so `v` must outlive it and the pointers get returns.
Result<RecordReader> RecordReader::open(const Json& v, std::string name, std::vector<std::string> fields) {
  if (!v.is_object() && !v.is_array()) return invalid_type(v, "struct " + name);
  return RecordReader(&v, std::move(name), std::move(fields));
}

// The index refers to the list given to open and isn't checked against it. With an object, a
// missing field is a null pointer rather than an error, which the caller can tell from a field
// present with a JSON null.
Result<const Json*> RecordReader::get(size_t i) const {
  if (v_->is_object()) {
    auto it = v_->find(fields_[i]);
    if (it == v_->end()) return static_cast<const Json*>(nullptr);
    return &*it;
  }
  // An array has no way to leave out a field, so one that is too short is an error.
  if (i >= v_->size())
    return Error::text("invalid length " + std::to_string(v_->size()) + ", expected struct " + name_ + " with " +
                       std::to_string(fields_.size()) + " elements");
  return &(*v_)[i];
}

// Call after the fields are read, so that a bad element is reported before a surplus one. Unknown
// keys of an object pass without an error.
Status RecordReader::finish() const {
  if (v_->is_array() && v_->size() > fields_.size())
    return Error::text("invalid length " + std::to_string(v_->size()) + ", expected fewer elements in array");
  return ok_status();
}

}  // namespace utils::strict
