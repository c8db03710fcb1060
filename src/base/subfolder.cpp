#include "base/subfolder.hpp"

namespace base {

std::optional<std::string> check_subfolder(std::string_view subfolder) {
  if (subfolder.find('\0') != std::string_view::npos) {
    return std::string("the subfolder holds a NUL character");
  }
  const std::string quoted = "\"" + std::string(subfolder) + "\"";
  if (!subfolder.empty() && subfolder.front() == '/') {
    return "the subfolder " + quoted + " is an absolute path; give a folder name inside the chosen folder";
  }
  std::size_t start = 0;
  while (start <= subfolder.size()) {
    std::size_t end = subfolder.find('/', start);
    if (end == std::string_view::npos) end = subfolder.size();
    if (subfolder.substr(start, end - start) == "..") {
      return "the subfolder " + quoted + " leads outside the chosen folder (\"..\" is not allowed)";
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace base
