#include "main/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/log.hpp"

namespace fs = std::filesystem;

namespace {

bool valid_name(const std::string& n) {
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  for (unsigned char c : n)
    if (!(std::isalnum(c) || c == '_' || c == '.')) return false;
  return true;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The only variables the file may set: the DNG thumbnail helper's
// interpreter and script. Anything else (the loader's, the proxies', the
// model hub's, the data folder's, the test routes') comes from the real
// environment only: a file in whatever folder the program was started from
// must not change where data goes, what is loaded or whom it talks to.
bool allowed(const std::string& n) { return n == "PYTHON_PATH" || n == "IMAGE_THUMBNAIL_SCRIPT"; }

}  // namespace

void load_dotenv(const fs::path& folder) {
  std::error_code ec;
  const fs::path file = folder / ".env";
  if (folder.empty() || !fs::is_regular_file(file, ec)) return;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    size_t eq = t.find('=');
    if (eq == std::string::npos) return;
    std::string name = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (!valid_name(name)) return;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      char q = value.front();
      value = value.substr(1, value.size() - 2);
      if (q == '"') {
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            out.push_back(n == 'n' ? '\n' : n);
          } else {
            out.push_back(value[i]);
          }
        }
        value = out;
      }
    } else {
      size_t hash = value.find(" #");
      if (hash != std::string::npos) value = trim(value.substr(0, hash));
    }
    if (!allowed(name)) {
      // The name only: a value may be a secret.
      logging::warn("Korvel", "Ignoring " + name + " in " + file.string() +
                                  ": only PYTHON_PATH and IMAGE_THUMBNAIL_SCRIPT are read from it");
      continue;
    }
    setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
}
