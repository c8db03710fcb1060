/*
 * Walks the text once, step by step between slashes, and returns at once on a NUL, a leading slash
 * or a "..", while blank names and a path of nothing but "." are judged only after the last step.
 */
#include "base/subfolder.hpp"

namespace base {

namespace {
// Blanks alone make a folder whose name shows nothing.
constexpr std::string_view kBlanks = " \t\n\v\f\r";
}  // namespace

std::optional<std::string> check_subfolder(std::string_view subfolder) {
  if (subfolder.find('\0') != std::string_view::npos) {
    return std::string("the subfolder holds a NUL character");
  }
  const std::string quoted = "\"" + std::string(subfolder) + "\"";
  if (!subfolder.empty() && subfolder.front() == '/') {
    return "the subfolder " + quoted + " is an absolute path; give a folder name inside the chosen folder";
  }
  bool blank_step = false;
  bool only_itself = true;
  std::size_t start = 0;
  // The "<=" gives a trailing slash its last, empty step and an empty text one empty step: "a/" is
  // read as "a" and "", "a//b" as "a", "" and "b". Empty steps change neither flag.
  while (start <= subfolder.size()) {
    std::size_t end = subfolder.find('/', start);
    if (end == std::string_view::npos) end = subfolder.size();
    const std::string_view step = subfolder.substr(start, end - start);
    if (step == "..") {
      return "the subfolder " + quoted + " leads outside the chosen folder (\"..\" is not allowed)";
    }
    if (!step.empty() && step.find_first_not_of(kBlanks) == std::string_view::npos) blank_step = true;
    if (!step.empty() && step != ".") only_itself = false;
    start = end + 1;
  }
  if (blank_step)
    return "the subfolder " + quoted + " has a name of only blanks; give a folder name, or leave it empty";
  if (!subfolder.empty() && only_itself) {
    return "the subfolder " + quoted + " is the chosen folder itself; leave it empty to put the files there";
  }
  return std::nullopt;
}

}  // namespace base
