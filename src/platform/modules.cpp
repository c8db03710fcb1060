#include "platform/modules.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

// Development and test builds only (KORVEL_BUILD_TREE_MODULES): the build
// folder's modules, for a program copied out of it. A release build knows
// no other place than beside the program.
#ifndef KORVEL_MODULE_DIR
#define KORVEL_MODULE_DIR ""
#endif

namespace platform {

void* open_module(const std::string& file_name, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> places;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) places.push_back(exe.parent_path() / file_name);
  if (*KORVEL_MODULE_DIR) places.push_back(fs::path(KORVEL_MODULE_DIR) / file_name);
  for (const auto& p : places) {
    if (!fs::exists(p, ec)) continue;
    // The first one found is the one meant: a broken module beside the
    // executable is reported, not passed over for another build's.
    if (void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    const char* e = ::dlerror();
    why = e ? e : "cannot open " + p.string();
    return nullptr;
  }
  why = file_name + " is not beside the executable";
  return nullptr;
}

bool check_module(const std::string& file_name, const std::vector<std::string>& entries, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path p = exe.parent_path() / file_name;
  if (ec || !fs::exists(p, ec)) {
    why = file_name + " is not beside the executable";
    return false;
  }
  void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    why = e ? e : "cannot open " + p.string();
    return false;
  }
  for (const auto& entry : entries) {
    if (!::dlsym(h, entry.c_str())) {
      why = file_name + " has no entry " + entry;
      return false;
    }
  }
  return true;
}

}  // namespace platform
