/*
 * Builds names for half-written files that carry the writer's process id, recognises them again,
 * and deletes those whose writer no longer exists. The pattern in is_temporary_name has to accept
 * what temporary_name builds, or leftovers would never be found.
 */
#include "utils/temporaries.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>
#include <regex>
#include <set>

namespace utils {

namespace fs = std::filesystem;

std::string temporary_name(const std::string& name, const std::string& unique, const char* suffix) {
  return "." + name + ".korvel-" + std::to_string(::getpid()) + "-" + unique + "." + suffix;
}

bool is_temporary_name(const std::string& file_name, long* pid) {
  static const std::regex kTemporary(R"(\..+\.korvel-([1-9][0-9]{0,9})-[0-9a-f]{1,16}\.(part|tmp))");
  std::smatch m;
  if (!std::regex_match(file_name, m, kTemporary)) return false;
  if (pid) *pid = std::stol(m[1].str());
  return true;
}

size_t remove_stale_temporaries(const std::string& folder) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    long pid = 0;
    if (!is_temporary_name(it->path().filename().string(), &pid)) continue;
    // Checked before the cast below: 4294967297 would narrow to 1 in a 32-bit pid_t and ask about
    // the wrong process.
    if (pid == ::getpid() || pid > std::numeric_limits<pid_t>::max()) continue;
    // Only a process that is gone for certain leaves its files behind.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // A separate code, because an error left in ec would end the loop at the first file that
    // cannot be removed.
    std::error_code rm;
    if (it->is_regular_file(rm) && !it->is_symlink(rm) && fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

size_t remove_stale_temporaries_once(const std::string& folder) {
  static std::mutex mu;
  static std::set<std::string> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!done.insert(folder).second) return 0;
  }
  return remove_stale_temporaries(folder);
}

}  // namespace utils
