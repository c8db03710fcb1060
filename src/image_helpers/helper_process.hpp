// Running the external DNG helper programs and reading their answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace image_helpers {

// The time a helper may take before it is killed and treated as having
// given no payload.
inline constexpr std::chrono::milliseconds kHelperTimeLimit{30000};

struct HelperRun {
  // Set when the program could not be started ("Failed to start auto tag
  // command"; the cause is logged).
  std::optional<utils::Error> failure;
  // The payload of the first deciding line; none after an error line, an
  // empty payload, the end of the output or the time limit.
  std::optional<std::string> payload;
};

// Starts `program` with `args` (standard input and output piped, standard
// error inherited), reads its output line by line until an error line or
// a payload line decides, then kills and reaps it.
HelperRun run_helper(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds time_limit = kHelperTimeLimit);

// Decides one output line: an error line (at least 5 bytes, starting with
// "Error") gives an empty optional with `decided` set; a payload line
// (starting with "b'") its payload; any other line leaves `decided` unset.
std::optional<std::string> decide_line(const std::string& line, bool& decided);

}  // namespace image_helpers
