// Exports at the edges of what the file system allows: the longest names,
// sources that are no longer regular files, and folders that name no one
// place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "export_test_support.hpp"
#include "image_fixtures.hpp"
#include "support/core_test_support.hpp"
#include "support/test_support.hpp"
#include "main/app_handle.hpp"

namespace {

namespace fs = std::filesystem;
using export_testing::image_of;
using export_testing::listing;
using export_testing::run;
using testing_support::read_file;
using testing_support::TempDir;

std::string messages(const std::vector<image_helpers::ExportError>& errors) {
  std::string s;
  for (const auto& e : errors) s += e.error_message + "\n";
  return s;
}

// Every name the file system takes can be exported, whatever the action:
// the temporary written beside the target does not grow with its name.
TEST(ExportNames, TheLongestNamesExportWithEveryAction) {
  struct Case {
    size_t target_length;  // bytes of the exported file's name
    const char* format;
  };
  const Case cases[] = {{221, "original"}, {255, "original"}, {255, "jpeg"}, {240, "png"}};
  for (const auto& c : cases) {
    for (const char* action : {"ask_what_to_do", "overwrite_without_warning"}) {
      SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.target_length) + " " + action);
      TempDir dir;
      const bool original = std::string(c.format) == "original";
      const std::string ext = original ? ".jpg" : std::string(".") + c.format;
      const std::string stem(c.target_length - ext.size(), 'n');
      const fs::path photo = dir / "shoot" / (stem + (original ? ".jpg" : ".JPG")), out = dir / "out";
      fs::create_directories(photo.parent_path());
      fixtures::write_jpeg(photo, fixtures::quadrants(16, 12));
      const Json patch = {{"exportLocation", {{"folderPath", out.string()}, {"existingFileAction", action}}},
                          {"fileSettings", {{"imageFormat", c.format}}}};
      // Once into an empty folder, once more over that file.
      for (int round = 0; round < 2; ++round) {
        const auto errors = run({image_of(photo)}, patch);
        EXPECT_TRUE(errors.empty()) << messages(errors);
      }
      const auto names = listing(out);
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(names.front().size(), c.target_length);
      if (original) {
        EXPECT_TRUE(read_file(out / names.front()) == read_file(photo));
      }
    }
  }
}

// An "original" export copies regular files only: a FIFO where the photo
// was would block the export for ever, a link to a device would be copied
// without end. Each fails with its cause and leaves nothing behind.
TEST(ExportSources, OnlyRegularFilesAreCopied) {
  TempDir dir;
  const fs::path shoot = dir / "shoot", out = dir / "out";
  fs::create_directories(shoot);
  ASSERT_EQ(::mkfifo((shoot / "fifo.jpg").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", shoot / "zero.jpg");
  fs::create_directories(shoot / "folder.jpg");
  for (const char* name : {"fifo.jpg", "zero.jpg", "folder.jpg"}) {
    SCOPED_TRACE(name);
    const fs::path source = shoot / name;
    for (const char* action : {"ask_what_to_do", "choose_new_name"}) {
      const auto errors = run({image_of(source)},
                              {{"exportLocation", {{"folderPath", out.string()}, {"existingFileAction", action}}},
                               {"fileSettings", {{"imageFormat", "original"}}}});
      ASSERT_EQ(errors.size(), 1u) << action;
      EXPECT_EQ(errors[0].error_message,
                "Error saving image \"" + source.string() + "\" - the source is not a regular file");
    }
  }
  EXPECT_TRUE(listing(out).empty());
}

// A folder that names no one place (the form's empty default, or a
// relative path) is refused, rather than written into whatever folder the
// program was started in.
TEST(ExportFolder, AnEmptyOrRelativeFolderIsRefused) {
  TempDir dir;
  const fs::path photo = dir / "shoot/a.jpg", cwd = dir / "cwd";
  fs::create_directories(photo.parent_path());
  fs::create_directories(cwd);
  fixtures::write_jpeg(photo, fixtures::quadrants(16, 12));
  const fs::path was = fs::current_path();
  fs::current_path(cwd);
  const int64_t id = export_testing::add_image(photo);
  for (const char* folder : {"", "exports", "./exports"}) {
    SCOPED_TRACE(folder);
    const std::string cause = "the destination folder \"" + std::string(folder) + "\" is not an absolute path";
    for (const char* format : {"original", "jpeg"}) {
      const auto errors = run({image_of(photo)}, {{"exportLocation", {{"folderPath", folder}}},
                                                  {"fileSettings", {{"imageFormat", format}}}});
      ASSERT_EQ(errors.size(), 1u) << format;
      EXPECT_EQ(errors[0].error_message, cause);
    }
    // The commands refuse the whole request, before any image or event.
    const Json settings = export_testing::form({{"exportLocation", {{"folderPath", folder}}}});
    auto exported = call("export_images", {{"imageIds", {id}}, {"exportSettings", settings}});
    ASSERT_TRUE(exported);
    EXPECT_FALSE(exported->ok);
    EXPECT_EQ(exported->value(), "Error exporting images " + utils::debug_quoted(cause));
    auto paths = call("export_output_paths", {{"imageIds", {id}}, {"exportSettings", settings}});
    ASSERT_TRUE(paths);
    EXPECT_FALSE(paths->ok);
    EXPECT_EQ(paths->value(), "Error getting export output paths " + utils::debug_quoted(cause));
  }
  EXPECT_TRUE(listing(cwd).empty());
  fs::current_path(was);
}

}  // namespace
