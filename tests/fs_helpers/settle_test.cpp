#include "fs_helpers/settle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using fs_helpers::Presence;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// What a record of work cut short may take as settled: only a file that
// is there, or one that is missing from a folder that is there. A missing
// folder (a drive not connected), a path through a file, or a folder that
// cannot be read leaves the item waiting, with the reason.
TEST(Settle, FilesAndFoldersAreSettledOnlyWhereTheirFolderCanBeLookedAt) {
  TempDir dir;
  write_file(dir / "card" / "IMG_1.jpg", "x");
  write_file(dir / "plain", "x");
  fs::create_directories(dir / "closed" / "inner");
  fs::create_symlink(dir / "nowhere", dir / "card" / "dangling.jpg");
  const struct {
    fs::path path;
    Presence file, folder;
    std::string why;  // of the file's look, when it waits
  } cases[] = {
      {dir / "card" / "IMG_1.jpg", Presence::Present, Presence::Unknown, ""},
      {dir / "card" / "dangling.jpg", Presence::Present, Presence::Gone, ""},
      {dir / "card", Presence::Present, Presence::Present, ""},
      {dir / "card" / "IMG_2.jpg", Presence::Gone, Presence::Gone, ""},
      {dir / "drive" / "IMG_1.jpg", Presence::Unknown, Presence::Unknown,
       "the folder \"" + (dir / "drive").string() + "\" is not there"},
      {dir / "plain" / "IMG_1.jpg", Presence::Unknown, Presence::Unknown,
       "\"" + (dir / "plain" / "IMG_1.jpg").string() + "\" cannot be looked at: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto file = fs_helpers::look_at_file(c.path.string());
    EXPECT_EQ(file.presence, c.file);
    if (!c.why.empty()) {
      EXPECT_EQ(file.why, c.why);
    }
    EXPECT_EQ(fs_helpers::look_at_folder(c.path.string()).presence, c.folder);
  }
  // A folder that is gone from one that is there still says why it waits.
  EXPECT_EQ(fs_helpers::look_at_folder((dir / "card" / "sub").string()).why,
            "the folder \"" + (dir / "card" / "sub").string() + "\" is not there");
  if (::geteuid() != 0) {
    fs::permissions(dir / "closed", fs::perms::none);
    EXPECT_EQ(fs_helpers::look_at_folder((dir / "closed").string()).presence, Presence::Unknown);
    const auto inner = fs_helpers::look_at_file((dir / "closed" / "IMG.jpg").string());
    EXPECT_EQ(inner.presence, Presence::Unknown);
    EXPECT_NE(inner.why.find("Permission denied"), std::string::npos) << inner.why;
    fs::permissions(dir / "closed", fs::perms::owner_all);
  }
}

}  // namespace
