#include "fs_helpers/mounts.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "utils/utf8.hpp"

namespace fs_helpers {

namespace fs = std::filesystem;

namespace {

std::string read_first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The block device of a "major:minor" text, as its /sys/class/block name.
std::string block_name(const std::string& sys_block, const std::string& major_minor) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sys_block, ec)) {
    if (read_first_line(e.path() / "dev") == major_minor) return e.path().filename().string();
  }
  return "";
}

// The block device a mount's source names ("/dev/sdb1", "/dev/mapper/x"),
// for file systems whose device number is not the disk's own (btrfs and
// FUSE block disks report 0:N); empty when sysfs has no such device.
std::string block_name_of_source(const std::string& sys_block, const std::string& source) {
  std::error_code ec;
  fs::path real = fs::canonical(source, ec);
  std::string name = (ec ? fs::path(source) : real).filename().string();
  if (name.empty() || !fs::exists(fs::path(sys_block) / name, ec)) return "";
  return name;
}

// The subvolume a btrfs mount shows ("subvol=/root" among its options).
std::string btrfs_subvolume(const std::string& super_options) {
  std::istringstream in(super_options);
  std::string option;
  while (std::getline(in, option, ','))
    if (option.rfind("subvol=", 0) == 0) return option.substr(7);
  return "";
}

// udev writes a label's unsafe bytes as \xHH in /dev/disk/by-label names.
std::string decode_label(const std::string& f) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] == 'x' && hex(f[i + 2]) >= 0 && hex(f[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(f[i + 2]) * 16 + hex(f[i + 3])));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

bool removable(const std::string& sys_block, const std::string& dev) {
  std::error_code ec;
  fs::path entry = fs::path(sys_block) / dev;
  fs::path disk = entry;
  // A partition takes its disk's flag: the disk is the parent in sysfs.
  if (fs::exists(entry / "partition", ec)) {
    fs::path real = fs::canonical(entry, ec);
    if (!ec) disk = real.parent_path();
  }
  if (read_first_line(disk / "removable") == "1") return true;
  // Card readers and sticks on USB often report 0; their device path tells.
  fs::path real = fs::canonical(disk, ec);
  return !ec && real.string().find("/usb") != std::string::npos;
}

}  // namespace

Json to_json(const Mount& m) { return Json{{"name", m.name}, {"path", m.path}, {"is_removable", m.is_removable}}; }

std::string decode_mountinfo_field(const std::string& f) {
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' && f[i + 2] >= '0' && f[i + 2] <= '7' &&
        f[i + 3] >= '0' && f[i + 3] <= '7') {
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

std::vector<Mount> list_mounts(const std::string& mountinfo, const std::string& sys_block,
                               const std::string& by_label) {
  // Labels by device name, from /dev/disk/by-label links.
  std::map<std::string, std::string> labels;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(by_label, ec)) {
    fs::path target = fs::canonical(e.path(), ec);
    if (!ec) labels[target.filename().string()] = decode_label(e.path().filename().string());
  }

  std::vector<Mount> mounts;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, major_minor, root, mount_point;
    if (!(fields >> id >> parent >> major_minor >> root >> mount_point)) continue;
    std::string token;
    while (fields >> token && token != "-") {
    }
    std::string fstype, source, super_options;
    fields >> fstype >> source >> super_options;
    if (source.rfind("/dev/", 0) != 0) continue;  // not a block device
    // A bind mount of a sub-folder is left out; a btrfs subvolume mounted
    // whole (root "/root" with subvol=/root, the default of several
    // distributions) is the disk itself.
    bool whole_subvolume = fstype == "btrfs" && root == btrfs_subvolume(super_options);
    if (root != "/" && !whole_subvolume) continue;
    std::string dev = block_name(sys_block, major_minor);
    if (dev.empty()) dev = block_name_of_source(sys_block, source);
    if (dev.empty()) continue;
    if (dev.rfind("loop", 0) == 0 || dev.rfind("ram", 0) == 0 || dev.rfind("zram", 0) == 0) continue;

    Mount m;
    m.path = decode_mountinfo_field(mount_point);
    auto label = labels.find(dev);
    std::string name;
    if (label != labels.end()) name = label->second;
    else if (m.path == "/") name = dev;
    else name = fs::path(m.path).filename().string();
    m.name = utils::lossy_utf8(name);
    m.is_removable = removable(sys_block, dev);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

}  // namespace fs_helpers
