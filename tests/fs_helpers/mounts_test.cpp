/*
 * Checks how a mountinfo table is turned into a list of mounts and matched with sysfs. The test
 * first decodes escaped fields directly, then builds a small imitation of the block device and
 * label folders in a temporary directory. list_mounts gets all three paths as arguments, so the
 * result does not depend on the disks of the machine. The results are checked by index, so the
 * order of the table lines matters.
 */
#include <gtest/gtest.h>

#include "fs_helpers/mounts.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(Mounts, DecodesEscapesAndReadsRemovableFlags) {
  EXPECT_EQ(fs_helpers::decode_mountinfo_field("/media/me/EOS\\040DIGITAL"), "/media/me/EOS DIGITAL");
  // Octal 134 is 92, the backslash, and octal 011 is 9, the tab.
  EXPECT_EQ(fs_helpers::decode_mountinfo_field("/a\\134b\\011c"), "/a\\b\tc");
  // An escape needs three octal digits; with only two the text stays as written.
  EXPECT_EQ(fs_helpers::decode_mountinfo_field("/trailing\\04"), "/trailing\\04");

  TempDir dir;
  // sysfs: a system disk sda with partition sda1, a card sdb with sdb1.
  fs::path devices = dir / "devices";
  auto disk = [&](const std::string& name, const std::string& removable, const std::string& part,
                  const std::string& part_dev) {
    write_file(devices / name / "removable", removable + "\n");
    write_file(devices / name / part / "dev", part_dev + "\n");
    write_file(devices / name / part / "partition", "1\n");
    fs::create_directories(dir / "block");
    // Resolving block/sda1 leads to devices/sda/sda1, so the removable flag sits one folder above
    // the partition.
    fs::create_directory_symlink(devices / name / part, dir / "block" / part);
  };
  disk("sda", "0", "sda1", "8:1");
  disk("sdb", "1", "sdb1", "8:17");
  disk("nvme0n1", "0", "nvme0n1p2", "259:2");
  disk("sdc", "1", "sdc1", "8:33");
  write_file(devices / "loop0" / "dev", "7:0\n");
  fs::create_directory_symlink(devices / "loop0", dir / "block" / "loop0");
  fs::create_directories(dir / "labels");
  fs::create_symlink(dir / "block" / "sdb1", dir / "labels" / "EOS\\x20DIGITAL");

  write_file(dir / "mountinfo",
             "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "23 22 0:21 / /proc rw - proc proc rw\n"
             "24 22 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
             "25 22 8:17 / /media/me/EOS\\040DIGITAL rw,nosuid - vfat /dev/sdb1 rw\n"
             "26 22 8:1 /home /srv/bind rw - ext4 /dev/sda1 rw\n"
             // A btrfs root subvolume and a bind mount inside it: device 0:N.
             "27 1 0:31 /root /sys-root rw - btrfs /dev/nvme0n1p2 rw,ssd,subvol=/root\n"
             "28 1 0:31 /root/srv /srv/data rw - btrfs /dev/nvme0n1p2 rw,ssd,subvol=/root\n"
             // An NTFS or exFAT USB drive through FUSE.
             "29 22 0:52 / /media/me/USB rw,nosuid - fuseblk /dev/sdc1 rw,user_id=0\n"
             "30 22 0:60 / /run/user/1000/doc rw - fuse.portal portal rw\n"
             "31 22 0:26 / /tmp rw - tmpfs tmpfs rw\n"
             "32 1 0:40 / /var/lib/docker/overlay rw - overlay overlay rw\n");
  auto mounts = fs_helpers::list_mounts((dir / "mountinfo").string(), (dir / "block").string(),
                                        (dir / "labels").string());
  // Of eleven table lines four remain: the pseudo file systems, the loop device and both bind
  // mounts (roots /home and /root/srv) drop out, while the subvolume root /root stays.
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(to_json(mounts[0]).dump(), R"({"name":"sda1","path":"/","is_removable":false})");
  EXPECT_EQ(mounts[1].path, "/media/me/EOS DIGITAL");
  EXPECT_EQ(mounts[1].name, "EOS DIGITAL");  // udev's \x20 decoded
  EXPECT_TRUE(mounts[1].is_removable);
  EXPECT_EQ(mounts[2].path, "/sys-root");
  // Without a label the last path component is the name; "/" has none, so mounts[0] is called
  // sda1.
  EXPECT_EQ(mounts[2].name, "sys-root");
  // 0:31 matches no dev file here, so the flag must be found through the source /dev/nvme0n1p2.
  EXPECT_FALSE(mounts[2].is_removable);
  EXPECT_EQ(mounts[3].path, "/media/me/USB");
  EXPECT_TRUE(mounts[3].is_removable);
}

}  // namespace
