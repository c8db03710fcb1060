/*
 * Checks three things by their outward effects: which variables load_dotenv takes from a folder's
 * ".env", how window_event_handler answers a close request, and which path show_item_in_folder
 * hands to xdg-open. The Dotenv tests work on the environment of the test process itself, so the
 * variables they check are set or cleared before each load. The FakeOpener tests put a script
 * first on PATH and compare the log it writes with the expected folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <thread>

#include "support/core_test_support.hpp"
#include "main/dotenv.hpp"
#include "main/window_events.hpp"
#include "support/test_support.hpp"
#include "main/app_handle.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The file may set only the DNG helper's two variables; a variable already
// in the environment keeps its value, a name left out does not stop the
// reading, and a malformed line ends it.
TEST(Dotenv, ReadsTheWorkingFolderKeepingExistingVariables) {
  struct Case {
    std::string file;
    const char* script;  // IMAGE_THUMBNAIL_SCRIPT afterwards, or null
  };
  const Case cases[] = {
      {"# comment\nIMAGE_THUMBNAIL_SCRIPT=\"quoted value\"\n", "quoted value"},
      {"export IMAGE_THUMBNAIL_SCRIPT=c\n", "c"},
      {"KORVEL_T_A=left-out\nIMAGE_THUMBNAIL_SCRIPT=after a left-out name\n", "after a left-out name"},
      {"not a line\nIMAGE_THUMBNAIL_SCRIPT=after\n", nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / ".env", "PYTHON_PATH=from-file\n" + c.file);
    setenv("PYTHON_PATH", "from-env", 1);
    // Cleared for every case, since a value already set wins over the file: otherwise the second
    // case would still find "quoted value" instead of "c".
    unsetenv("IMAGE_THUMBNAIL_SCRIPT");
    unsetenv("KORVEL_T_A");
    load_dotenv(dir.path());
    EXPECT_STREQ(std::getenv("PYTHON_PATH"), "from-env") << c.file;
    if (c.script) EXPECT_STREQ(std::getenv("IMAGE_THUMBNAIL_SCRIPT"), c.script) << c.file;
    else EXPECT_EQ(std::getenv("IMAGE_THUMBNAIL_SCRIPT"), nullptr) << c.file;
    EXPECT_EQ(std::getenv("KORVEL_T_A"), nullptr) << c.file;
  }
  // The environment outlives the test, and a value left here would count as already set in a later
  // one.
  unsetenv("PYTHON_PATH");
  unsetenv("IMAGE_THUMBNAIL_SCRIPT");
}

// A folder above the working one may be anyone's (a shared temporary
// folder): its ".env" is not read. Nor can any ".env" turn on the test
// routes or name the update server and its key.
TEST(Dotenv, IgnoresFoldersAboveAndTheReservedNames) {
  TempDir dir;
  write_file(dir / ".env", "PYTHON_PATH=from-above\n");
  fs::create_directories(dir / "x" / "y");
  write_file(dir / "x" / "y" / ".env",
             "KORVEL_TEST_HOOKS=1\nKORVEL_UPDATE_ENDPOINT=http://127.0.0.1:1/\nKORVEL_UPDATE_PUBKEY=k\n"
             "IMAGE_THUMBNAIL_SCRIPT=here\n");
  for (const char* n :
       {"PYTHON_PATH", "IMAGE_THUMBNAIL_SCRIPT", "KORVEL_TEST_HOOKS", "KORVEL_UPDATE_ENDPOINT", "KORVEL_UPDATE_PUBKEY"})
    unsetenv(n);
  // "x" has no ".env" of its own but its parent has one, so a search going upwards would set
  // PYTHON_PATH to "from-above".
  load_dotenv(dir / "x");
  EXPECT_EQ(std::getenv("PYTHON_PATH"), nullptr) << "no .env of a folder above";
  load_dotenv(dir / "x" / "y");
  EXPECT_EQ(std::getenv("PYTHON_PATH"), nullptr);
  // This name stands on the file's last line, after the three reserved ones, so its value proves
  // that the file was read to the end and the reserved names were passed over.
  EXPECT_STREQ(std::getenv("IMAGE_THUMBNAIL_SCRIPT"), "here");
  for (const char* n : {"KORVEL_TEST_HOOKS", "KORVEL_UPDATE_ENDPOINT", "KORVEL_UPDATE_PUBKEY"})
    EXPECT_EQ(std::getenv(n), nullptr) << n;
  unsetenv("IMAGE_THUMBNAIL_SCRIPT");
}

TEST(Dotenv, MissingFileChangesNothing) {
  TempDir dir;
  unsetenv("KORVEL_T_E");
  load_dotenv(dir / "nowhere");
  EXPECT_EQ(std::getenv("KORVEL_T_E"), nullptr);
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
    // A new event each time, so that a refusal seen here comes from this call and not from the one
    // before.
    platform::WindowEvent close{platform::WindowEventKind::CloseRequested};
    window_event_handler(window, close);
    EXPECT_TRUE(close.close_prevented);
  }
  platform::WindowEvent resize{platform::WindowEventKind::Resized};
  window_event_handler(window, resize);
  EXPECT_FALSE(resize.close_prevented);
  // The listener holds references to locals, so it is removed before the ASSERT below, which may
  // leave the test early. Two closes and one resize must give two events.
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
    // Without the execute bit the lookup along PATH would not run the script.
    chmod((dir_ / "bin" / "xdg-open").c_str(), 0755);
    // The session bus is unreachable: revealing falls back to the folder.
    setenv("PATH", ((dir_ / "bin").string() + ":/bin:/usr/bin").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  // The script is a process of its own and may write after the command has answered, so the log is
  // polled every 100 ms for up to 60 seconds. On a timeout the text so far is returned, and the
  // caller's comparison then shows what is missing.
  std::string wait_log(size_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      std::string s = testing_support::read_file(dir_ / "log");
      // Counts line ends, so a line still being written does not count as complete.
      if (std::count(s.begin(), s.end(), '\n') >= static_cast<long>(lines)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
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
  // The script logs one line per argument, so a path split at the space in "photos dir" would show
  // up as two lines.
  EXPECT_EQ(wait_log(1), (dir_ / "photos dir").string() + "\n");
  auto b = call("show_item_in_folder", Json{{"path", (dir_ / "photos dir" / "a 'b'.jpg").string()}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->payload, "null");
  // The log is appended to: the first line is from the earlier call, and the second names the
  // photo's folder, not the photo.
  EXPECT_EQ(wait_log(2), (dir_ / "photos dir").string() + "\n" + (dir_ / "photos dir").string() + "\n");
}

TEST_F(FakeOpener, MissingProgramFailsWithBareSystemMessage) {
  // This folder is never created, so no xdg-open can be found; TearDown restores PATH.
  setenv("PATH", (dir_ / "empty").string().c_str(), 1);
  // The path asked for does exist, so the error can only be about the program.
  auto a = call("show_item_in_folder", Json{{"path", dir_.path().string()}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value(), Json("No such file or directory (os error 2)"));
}

}  // namespace
