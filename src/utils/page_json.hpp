// Reading the JSON that the page sends, before any command sees it.
//
// Two things differ from a plain parse. Nesting is limited: a value nested
// deeper than `kMaxPageJsonDepth` levels is refused before it is built (no
// real call nests more than a few levels; a deep one would only exhaust a
// stack later). And an integer beyond the 64-bit range keeps its digits
// instead of becoming a floating-point number, so that the argument readers
// can refuse it as an integer out of range (see `big_integer_digits`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace utils {

inline constexpr size_t kMaxPageJsonDepth = 256;

struct PageJson {
  enum class Kind { Value, NotJson, TooDeep };
  Kind kind = Kind::NotJson;
  // Kind::Value: the value. Kind::TooDeep: the value with null in place of
  // the first container that was too deep, which nothing should act on.
  Json value;
  std::string key;  // Kind::TooDeep: the key at `key_depth` that holds the deep value ("" when none)
};

// Parses `text`. `key_depth` is the level whose keys name the arguments
// (1 for an argument object, 2 for one held inside a message).
PageJson parse_page_json(std::string_view text, size_t max_depth = kMaxPageJsonDepth, size_t key_depth = 1);

// The refusal of a call whose arguments nest too deep, in the framing of
// the other argument failures.
std::string nesting_refusal(const std::string& key, const std::string& command);

// The digits of an integer that did not fit 64 bits, as the page wrote it.
std::optional<std::string> big_integer_digits(const Json& v);

}  // namespace utils
