#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <thread>

#include "support/core_test_support.hpp"
#include "main/dotenv.hpp"
#include "main/mounts.hpp"
#include "main/window_events.hpp"
#include "support/test_support.hpp"
#include "main/app_handle.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

TEST(Dotenv, FoundInAncestorKeepsExistingVariables) {
  TempDir dir;
  write_file(dir / ".env",
             "# comment\nKORVEL_T_A=from-file\nKORVEL_T_B=\"quoted value\"\nexport KORVEL_T_C=c\nnot a line\n"
             "KORVEL_T_D=after\n");
  fs::create_directories(dir / "x" / "y");
  setenv("KORVEL_T_A", "from-env", 1);
  unsetenv("KORVEL_T_B");
  unsetenv("KORVEL_T_C");
  unsetenv("KORVEL_T_D");
  load_dotenv(dir / "x" / "y");
  EXPECT_STREQ(std::getenv("KORVEL_T_A"), "from-env");
  EXPECT_STREQ(std::getenv("KORVEL_T_B"), "quoted value");
  EXPECT_STREQ(std::getenv("KORVEL_T_C"), "c");
  EXPECT_EQ(std::getenv("KORVEL_T_D"), nullptr);  // after the malformed line
}

TEST(Dotenv, MissingFileChangesNothing) {
  TempDir dir;
  unsetenv("KORVEL_T_E");
  load_dotenv(dir / "nowhere");
  EXPECT_EQ(std::getenv("KORVEL_T_E"), nullptr);
}

TEST(Mounts, DecodesEscapesAndReadsRemovableFlags) {
  EXPECT_EQ(decode_mountinfo_field("/media/me/EOS\\040DIGITAL"), "/media/me/EOS DIGITAL");
  EXPECT_EQ(decode_mountinfo_field("/a\\134b\\011c"), "/a\\b\tc");
  EXPECT_EQ(decode_mountinfo_field("/trailing\\04"), "/trailing\\04");

  TempDir dir;
  // sysfs: a system disk sda with partition sda1, a card sdb with sdb1.
  fs::path devices = dir / "devices";
  auto disk = [&](const std::string& name, const std::string& removable, const std::string& part,
                  const std::string& part_dev) {
    write_file(devices / name / "removable", removable + "\n");
    write_file(devices / name / part / "dev", part_dev + "\n");
    write_file(devices / name / part / "partition", "1\n");
    fs::create_directories(dir / "block");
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
  auto mounts = list_mounts((dir / "mountinfo").string(), (dir / "block").string(), (dir / "labels").string());
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(to_json(mounts[0]).dump(), R"({"name":"sda1","path":"/","is_removable":false})");
  EXPECT_EQ(mounts[1].path, "/media/me/EOS DIGITAL");
  EXPECT_EQ(mounts[1].name, "EOS DIGITAL");  // udev's \x20 decoded
  EXPECT_TRUE(mounts[1].is_removable);
  EXPECT_EQ(mounts[2].path, "/sys-root");
  EXPECT_EQ(mounts[2].name, "sys-root");
  EXPECT_FALSE(mounts[2].is_removable);
  EXPECT_EQ(mounts[3].path, "/media/me/USB");
  EXPECT_TRUE(mounts[3].is_removable);
}

TEST(WindowEvents, CloseIsRefusedWithOneEventEach) {
  std::vector<Json> seen;
  std::mutex mu;
  size_t id = korvel::app_handle().listen("app-closing", [&](const Json& p) {
    std::lock_guard lock(mu);
    seen.push_back(p);
  });
  auto window = korvel::app_handle().window("main");
  for (int i = 0; i < 2; ++i) {
    platform::WindowEvent close{platform::WindowEventKind::CloseRequested};
    window_event_handler(window, close);
    EXPECT_TRUE(close.close_prevented);
  }
  platform::WindowEvent resize{platform::WindowEventKind::Resized};
  window_event_handler(window, resize);
  EXPECT_FALSE(resize.close_prevented);
  korvel::app_handle().unlisten(id);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Json("blah"));
}

// A stand-in xdg-open that records its arguments.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(dir_ / "bin");
    write_file(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir_ / "log").string() + "'\n");
    chmod((dir_ / "bin" / "xdg-open").c_str(), 0755);
    // The session bus is unreachable: revealing falls back to the folder.
    setenv("PATH", ((dir_ / "bin").string() + ":/bin:/usr/bin").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  std::string wait_log(size_t lines) {
    for (int i = 0; i < 100; ++i) {
      std::string s = testing_support::read_file(dir_ / "log");
      if (std::count(s.begin(), s.end(), '\n') >= static_cast<long>(lines)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return testing_support::read_file(dir_ / "log");
  }
  TempDir dir_;
  std::string old_path_;
};

TEST_F(FakeOpener, FolderOpensAndFileRevealsItsFolder) {
  fs::create_directories(dir_ / "photos dir");
  write_file(dir_ / "photos dir" / "a 'b'.jpg", "x");
  auto a = call("show_item_in_folder", Json{{"path", (dir_ / "photos dir").string()}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, "null");
  EXPECT_EQ(wait_log(1), (dir_ / "photos dir").string() + "\n");
  auto b = call("show_item_in_folder", Json{{"path", (dir_ / "photos dir" / "a 'b'.jpg").string()}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->payload, "null");
  EXPECT_EQ(wait_log(2), (dir_ / "photos dir").string() + "\n" + (dir_ / "photos dir").string() + "\n");
}

TEST_F(FakeOpener, MissingProgramFailsWithBareSystemMessage) {
  setenv("PATH", (dir_ / "empty").string().c_str(), 1);
  auto a = call("show_item_in_folder", Json{{"path", dir_.path().string()}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value(), Json("No such file or directory (os error 2)"));
}

}  // namespace
