// UTF-8 checks for texts that come from the file system and other programs.
#pragma once

#include <cstddef>
#include <string>

namespace utils {

// The length of the well-formed UTF-8 sequence at `i` (1 to 4), or 0 when
// the bytes there are not one (overlong forms and surrogates included).
std::size_t utf8_sequence_length(const std::string& s, std::size_t i);
bool is_valid_utf8(const std::string& s);
// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD.
std::string lossy_utf8(const std::string& s);
// The text double-quoted, with quotes, backslashes and control characters
// escaped as in debug texts and every byte that starts no well-formed
// sequence written as \xNN: a file name that is not UTF-8 shown as it is.
std::string quoted_with_byte_escapes(const std::string& s);

}  // namespace utils
