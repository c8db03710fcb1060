// The disks of the machine, from /proc/self/mountinfo and /sys/class/block.
#pragma once

#include <string>
#include <vector>

#include "utils/json.hpp"

namespace fs_helpers {

struct Mount {
  std::string name;
  std::string path;
  bool is_removable = false;
};

Json to_json(const Mount& m);

// Decodes the octal escapes (\040 and the like) of a mountinfo field.
std::string decode_mountinfo_field(const std::string& field);

// Lists the mounted file systems that sit on real block devices, in
// mountinfo order. `mountinfo`, `sys_block` and `by_label` name the files
// to read (tests point them elsewhere).
std::vector<Mount> list_mounts(const std::string& mountinfo = "/proc/self/mountinfo",
                               const std::string& sys_block = "/sys/class/block",
                               const std::string& by_label = "/dev/disk/by-label");

}  // namespace fs_helpers
