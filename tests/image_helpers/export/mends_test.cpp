// An export never destroys files: not the originals, not an earlier image
// of the same request, not an existing file when the write fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "export_test_support.hpp"
#include "image_fixtures.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using export_testing::decode;
using export_testing::image_of;
using export_testing::listing;
using export_testing::run;
using image_helpers::ExportError;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const Json kSameFolder = {{"exportToOption", "same_folder_as_original_photo"},
                          {"folderPath", "same_folder_as_original_photo"}};

TEST(ExportKeepsOriginals, AnOriginalCopiedOntoItselfWritesNothing) {
  TempDir dir;
  const fs::path photo = dir / "shoot/IMG_0001.jpg";
  fs::create_directories(photo.parent_path());
  fixtures::write_jpeg(photo, fixtures::quadrants(32, 24));
  const std::string before = read_file(photo);
  for (const char* action : {"overwrite_without_warning", "ask_what_to_do"}) {
    Json loc = kSameFolder;
    loc["existingFileAction"] = action;
    auto errors = run({image_of(photo)}, {{"exportLocation", loc}, {"fileSettings", {{"imageFormat", "original"}}}});
    EXPECT_TRUE(errors.empty()) << action;
    EXPECT_TRUE(read_file(photo) == before) << action;
    EXPECT_EQ(listing(photo.parent_path()), std::vector<std::string>{"IMG_0001.jpg"}) << action;
  }
}

TEST(ExportKeepsOriginals, AReEncodeOntoAnOriginalFailsThatImage) {
  TempDir dir;
  const fs::path a = dir / "shoot/a.jpeg", b = dir / "shoot/b.jpeg", linked = dir / "elsewhere/a.jpeg";
  fs::create_directories(a.parent_path());
  fixtures::write_jpeg(a, fixtures::quadrants(32, 24));
  fixtures::write_jpeg(b, fixtures::quadrants(16, 12));
  const std::string a_bytes = read_file(a), b_bytes = read_file(b);

  // The same folder, the same name: the target is the file itself.
  Json loc = kSameFolder;
  loc["existingFileAction"] = "overwrite_without_warning";
  auto errors = run({image_of(a, 1), image_of(b, 2)}, {{"exportLocation", loc}});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].image_id, 1u);
  EXPECT_NE(errors[0].error_message.find("is an original photo of this export"), std::string::npos)
      << errors[0].error_message;
  EXPECT_TRUE(read_file(a) == a_bytes);
  EXPECT_TRUE(read_file(b) == b_bytes);

  // A hard link to the source in the export folder is the source too.
  fs::create_directories(linked.parent_path());
  fs::create_hard_link(a, linked);
  errors = run({image_of(a)}, {{"exportLocation",
                                {{"folderPath", linked.parent_path().string()},
                                 {"existingFileAction", "overwrite_without_warning"}}}});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(read_file(a) == a_bytes);

  // The original of another image of the request is not replaced either.
  errors = run({image_of(b, 2), image_of(a, 1)},
               {{"exportLocation",
                 {{"folderPath", a.parent_path().string()}, {"existingFileAction", "overwrite_without_warning"}}},
                {"fileRenaming", {{"enableRenaming", true}, {"renameTo", "custom_name"}, {"customName", "a"}}}});
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(read_file(a) == a_bytes);
  EXPECT_TRUE(read_file(b) == b_bytes);

  // With "choose_new_name" the export goes beside the original.
  loc["existingFileAction"] = "choose_new_name";
  errors = run({image_of(a)}, {{"exportLocation", loc}});
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(read_file(a) == a_bytes);
  EXPECT_EQ(decode(a.parent_path() / "a-1.jpeg").width, 32u);
}

TEST(ExportSameFolder, EachImageGoesBesideItsOriginal) {
  TempDir dir;
  const fs::path a = dir / "one/a.png", b = dir / "two/b.png";
  fs::create_directories(a.parent_path());
  fs::create_directories(b.parent_path());
  fixtures::write_png(a, fixtures::quadrants(8, 8));
  fixtures::write_png(b, fixtures::quadrants(8, 8));
  // Run from inside the folder, and back where it was before the folder goes.
  struct Back {
    fs::path was = fs::current_path();
    ~Back() { fs::current_path(was); }
  } back;
  fs::current_path(dir.path());
  auto errors = run({image_of(a, 1), image_of(b, 2)}, {{"exportLocation", kSameFolder}});
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(listing(dir / "one"), (std::vector<std::string>{"a.jpeg", "a.png"}));
  EXPECT_EQ(listing(dir / "two"), (std::vector<std::string>{"b.jpeg", "b.png"}));
  EXPECT_FALSE(fs::exists(dir / "same_folder_as_original_photo"));
}

TEST(ExportOneRequest, ImagesWithOneTargetDoNotOverwriteEachOther) {
  TempDir dir;
  fs::create_directories(dir / "src");
  const uint32_t sizes[] = {40, 30, 20};
  std::vector<db::Image> images;
  for (int i = 0; i < 3; ++i) {
    const fs::path p = dir / "src" / ("p" + std::to_string(i) + ".jpg");
    fixtures::write_jpeg(p, fixtures::quadrants(sizes[i], sizes[i]));
    images.push_back(image_of(p, i + 1));
  }
  struct Case {
    const char* action;
    std::vector<std::string> existing;
    std::vector<std::string> names;  // the target of each image, in order
  };
  const Case cases[] = {
      {"overwrite_without_warning", {}, {"untitled.jpeg", "untitled-1.jpeg", "untitled-2.jpeg"}},
      {"ask_what_to_do", {}, {"untitled.jpeg", "untitled-1.jpeg", "untitled-2.jpeg"}},
      {"skip", {}, {"untitled.jpeg", "untitled-1.jpeg", "untitled-2.jpeg"}},
      // An existing untitled-1 is kept and stepped over.
      {"overwrite_without_warning", {"untitled-1.jpeg"}, {"untitled.jpeg", "untitled-2.jpeg", "untitled-3.jpeg"}},
      {"choose_new_name", {"untitled.jpeg"}, {"untitled-1.jpeg", "untitled-2.jpeg", "untitled-3.jpeg"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path out = dir / ("out" + std::to_string(n++));
    for (const auto& e : c.existing) write_file(out / e, "keep");
    auto errors = run(images, {{"exportLocation", {{"folderPath", out.string()}, {"existingFileAction", c.action}}},
                               {"fileRenaming", {{"enableRenaming", true}, {"renameTo", "custom_name"}}}});
    EXPECT_TRUE(errors.empty()) << c.action;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(decode(out / c.names[i]).width, sizes[i]) << c.action << " " << i;
    for (const auto& e : c.existing) EXPECT_TRUE(read_file(out / e) == "keep") << c.action;
  }
}

// Runs `body` while files may not grow past `limit` bytes (the soft limit
// only, so that it can be raised again).
bool with_file_size_limit(rlim_t limit, const std::function<bool()>& body) {
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl {
    limit, saved.rlim_max
  };
  ::setrlimit(RLIMIT_FSIZE, &rl);
  const bool ok = body();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  return ok;
}

TEST(ExportWrites, AFailedWriteLeavesTheExistingFileWhole) {
  TempDir dir;
  fs::create_directories(dir / "src");
  const fs::path photo = dir / "src/big.png", out = dir / "out";
  // Noise, so that the source too is far larger than the limit below.
  image_helpers::RgbImage noise{300, 200, std::vector<uint8_t>(300 * 200 * 3)};
  uint32_t seed = 1;
  for (auto& b : noise.pixels) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  fixtures::write_png(photo, noise);
  // An earlier export of the same image, larger than the limit below.
  ASSERT_TRUE(run({image_of(photo)},
                  {{"exportLocation", {{"folderPath", out.string()}}}, {"fileSettings", {{"imageFormat", "png"}}}})
                  .empty());
  const std::string earlier = read_file(out / "big.png");
  ASSERT_GT(earlier.size(), 4096u);
  ASSERT_GT(fs::file_size(photo), 4096u);
  for (const char* format : {"png", "original"}) {
    const bool failed_cleanly = with_file_size_limit(2048, [&] {
      auto errors =
          run({image_of(photo)},
              {{"exportLocation", {{"folderPath", out.string()}, {"existingFileAction", "overwrite_without_warning"}}},
               {"fileSettings", {{"imageFormat", format}}},
               {"fileRenaming", {{"enableRenaming", true}, {"renameTo", "custom_name"}, {"customName", "big"}}}});
      return errors.size() == 1 &&
             errors[0].error_message.rfind("Error saving image \"" + photo.string() + "\" - ", 0) == 0;
    });
    EXPECT_TRUE(failed_cleanly) << format;
    EXPECT_TRUE(read_file(out / "big.png") == earlier) << format << ": the earlier file was changed";
    EXPECT_EQ(listing(out), std::vector<std::string>{"big.png"}) << format << ": no temporary file is left";
  }
}

// Runs `body` in a forked child that the kernel kills when a file it writes
// grows past `limit` bytes; whether it died so.
bool killed_when_writing_past(rlim_t limit, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit rl {
      limit, limit
    };
    ::setrlimit(RLIMIT_FSIZE, &rl);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

// An export cut short (the window closed, the program killed) while a file
// is being written leaves nothing in the export folder: no hidden
// temporary that nobody removes, and the earlier file as it was.
TEST(ExportWrites, AnExportKilledHalfwayLeavesNothingBehind) {
  for (const char* action : {"overwrite_without_warning", "choose_new_name"}) {
    SCOPED_TRACE(action);
    TempDir dir;
    const fs::path source = dir / "card/slow.jpg", out = dir / "out";
    fs::create_directories(source.parent_path());
    fs::create_directories(out);
    write_file(out / "slow.jpg", "an earlier export");
    // Only regular files are copied; the process is killed by the kernel
    // (SIGXFSZ) as its copy grows past 48 KiB, halfway through the photo.
    write_file(source, std::string(128 * 1024, 'x'));
    EXPECT_TRUE(killed_when_writing_past(48 * 1024, [&] {
      (void)run({image_of(source)}, {{"exportLocation", {{"folderPath", out.string()}, {"existingFileAction", action}}},
                                     {"fileSettings", {{"imageFormat", "original"}}}});
    }));
    EXPECT_EQ(listing(out), std::vector<std::string>{"slow.jpg"});
    EXPECT_EQ(read_file(out / "slow.jpg"), "an earlier export");
  }
}

}  // namespace
