/*
 * Opens a folder with xdg-open, or asks the file manager over D-Bus to show a file and falls back
 * to opening its folder. The D-Bus call is handed to rt::spawn, so the returned status says
 * nothing of its outcome, and a failure of the fallback is only logged.
 */
#include "platform/file_manager.hpp"

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "utils/child_process.hpp"

namespace fs = std::filesystem;

namespace platform {

std::string file_uri(const std::string& absolute_path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so that bytes above 127 are valid for isalnum and the shift gives an index from 0 to
  // 15: the bytes C3 A9 become "%C3%A9".
  for (unsigned char c : absolute_path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

utils::Status show_in_file_manager(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return utils::start_program({"xdg-open", path});
  // Revealing needs the file manager or, failing that, xdg-open for the
  // folder: make sure the fallback can start before answering.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  const fs::path folder = absolute.parent_path();
  const std::string uri = file_uri(absolute.string());
  const std::string folder_text = folder.empty() ? std::string("/") : folder.string();
  if (!utils::find_program("xdg-open")) return utils::os_error(ENOENT);
  rt::spawn([uri, folder_text] {
    utils::RunOptions quiet;
    quiet.quiet = true;
    // The brackets and quotes write a list of one string. The URI cannot end that string early,
    // because file_uri turns a quote into %27.
    auto shown = utils::run_program({"gdbus", "call", "--session", "--timeout", "5", "--dest",
                                     "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                                     "--method", "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""},
                                    quiet);
    if (shown.ok() && shown->succeeded()) return;
    auto opened = utils::start_program({"xdg-open", folder_text});
    if (!opened.ok()) logging::warn("Korvel", "Could not open folder " + folder_text + ": " + opened.error().display);
  });
  return utils::ok_status();
}

}  // namespace platform
