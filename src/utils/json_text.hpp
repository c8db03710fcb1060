// Writing JSON text directly, for replies too large to build as a value
// first. The output is byte for byte what Json::dump() gives for the same
// value (compact, non-ASCII left as it is, control characters as \u00xx
// unless they have a short escape).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// Appends `text` as a quoted JSON string. False (and `out` left as it was)
// when `text` is not UTF-8, which a JSON value could not hold either.
bool append_json_string(std::string& out, std::string_view text);

void append_json_number(std::string& out, int64_t v);
void append_json_number(std::string& out, uint64_t v);

}  // namespace utils
