// Our hidden temporaries and the sweep of those that a killed writer left.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"
#include "utils/temporaries.hpp"

namespace fs = std::filesystem;

namespace {

// The id of a process that has ended.
std::string gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::to_string(pid);
}

TEST(Temporaries, NamesAreHiddenAndNameTheirWriter) {
  const std::string name = utils::temporary_name("IMG_0001.JPG", "1f", "part");
  EXPECT_EQ(name, ".IMG_0001.JPG.korvel-" + std::to_string(::getpid()) + "-1f.part");
  long pid = 0;
  ASSERT_TRUE(utils::is_temporary_name(name, &pid));
  EXPECT_EQ(pid, ::getpid());
}

// Only our own leftovers go, and only those of a process that has ended:
// a user's file that merely looks alike, a link, a folder, a file below the
// folder and a running writer's temporary all stay.
TEST(Temporaries, SweepRemovesOnlyLeftoversOfEndedWriters) {
  testing_support::TempDir dir;
  const std::string dead = gone_pid(), alive = std::to_string(::getppid()), self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".IMG_0001.JPG.korvel-" + dead + "-0.part", true},
      {".a.jpg.korvel-" + dead + "-0123456789abcdef.tmp", true},
      {".a.jpg.korvel-" + alive + "-1.tmp", false},
      {".a.jpg.korvel-" + self + "-2.tmp", false},
      {"IMG_0001.JPG.part", false},
      {"a.jpg.korvel-" + dead + "-1.tmp", false},
      {".a.jpg.korvel-" + dead + "-1.tmp.jpg", false},
      {".a.jpg.korvel-" + dead + "-XYZ.tmp", false},
      {".a.jpg.korvel-0-1.tmp", false},
      {".a.jpg.korvel-99999999999-1.tmp", false},
      {".korvel-" + dead + "-1.tmp", false},
  };
  for (const auto& c : cases) testing_support::write_file(dir / c.name, "bytes of " + c.name);
  const std::string folder_like = ".b.jpg.korvel-" + dead + "-2.tmp", link_like = ".c.jpg.korvel-" + dead + "-3.tmp";
  fs::create_directories(dir / folder_like);
  testing_support::write_file(dir / "photo.jpg", "a photo");
  fs::create_symlink("photo.jpg", dir / link_like);
  fs::create_directories(dir / "sub");
  testing_support::write_file(dir / "sub" / cases[0].name, "below");

  EXPECT_EQ(utils::remove_stale_temporaries(dir.path().string()), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / folder_like));
  EXPECT_TRUE(fs::is_symlink(dir / link_like));
  EXPECT_EQ(testing_support::read_file(dir / "photo.jpg"), "a photo");
  EXPECT_TRUE(fs::exists(dir / "sub" / cases[0].name));

  // A folder that does not exist is no error; the once-form sweeps a folder
  // on its first call only.
  EXPECT_EQ(utils::remove_stale_temporaries((dir / "none").string()), 0u);
  testing_support::write_file(dir / cases[0].name, "again");
  EXPECT_EQ(utils::remove_stale_temporaries_once(dir.path().string()), 1u);
  testing_support::write_file(dir / cases[0].name, "later");
  EXPECT_EQ(utils::remove_stale_temporaries_once(dir.path().string()), 0u);
  EXPECT_TRUE(fs::exists(dir / cases[0].name));
}

}  // namespace
