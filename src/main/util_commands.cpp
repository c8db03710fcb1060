// Showing a file or folder in the desktop's file manager.
//
// A folder opens with `xdg-open`. A file is revealed through the file
// manager's D-Bus interface (org.freedesktop.FileManager1.ShowItems); when
// no file manager answers, its folder opens instead. Programs start with an
// argument vector (no shell) and are reaped in the background.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "main/commands.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Starts `argv` without waiting for it; the child is reaped by a thread of
// its own. Gives the operating system's error when it cannot start.
utils::Status start_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return utils::Error::text(os_error_text(rc));
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return utils::ok_status();
}

// Runs `argv` to its end; true when it exited with status 0.
bool run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file:// URI with every byte outside the unreserved set percent-encoded,
// so the text is safe inside a D-Bus string literal.
std::string file_uri(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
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

}  // namespace

namespace commands {

Reply show_item_in_folder(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    auto started = start_program({"xdg-open", path});
    if (!started.ok()) return Reply::fail(started.error().display);
    return Json(nullptr);
  }
  // Revealing needs the file manager or, failing that, xdg-open for the
  // folder: make sure the fallback can start before answering.
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path folder = absolute.parent_path();
  std::string uri = file_uri(absolute);
  std::string folder_text = folder.empty() ? std::string("/") : folder.string();
  {
    const char* env_path = std::getenv("PATH");
    bool found = false;
    std::string paths = env_path ? env_path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= paths.size()) {
      size_t end = paths.find(':', start);
      std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!dir.empty() && access((fs::path(dir) / "xdg-open").c_str(), X_OK) == 0) {
        found = true;
        break;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (!found) return Reply::fail(os_error_text(ENOENT));
  }
  platform::rt::spawn([uri, folder_text] {
    bool shown = run_program({"gdbus", "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                              "--object-path", "/org/freedesktop/FileManager1", "--method",
                              "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""});
    if (!shown) {
      auto opened = start_program({"xdg-open", folder_text});
      if (!opened.ok()) logging::warn("Korvel", "Could not open folder " + folder_text + ": " + opened.error().display);
    }
  });
  return Json(nullptr);
}

}  // namespace commands
