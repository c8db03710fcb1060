// Start-up of the real binary: the first line comes before the commands
// module is loaded, and what the module brings (the commands, the thumbnail
// service, the indexing) is there for the first call all the same.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/korvel_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::KorvelServer;

namespace {

// The shared objects the dynamic loader maps for `program` before main,
// as ldd lists them (the loader's own trace; the program does not run).
std::string loaded_objects(const fs::path& program) {
  testing_support::Process p({program.string()}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  std::string all;
  while (auto line = p.read_line(30s)) all += *line + "\n";
  p.wait();
  return all;
}

bool mapped(pid_t pid, const std::string& name) {
  return testing_support::read_file("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

class Startup : public ::testing::Test {
 protected:
  // A catalog that already exists, with one preset in it.
  void SetUp() override {
    KorvelServer first(home_.path());
    ASSERT_TRUE(first.up()) << first.process().stderr_text();
    ASSERT_TRUE(first.call("update_metadata_preset", {{"id", nullptr}, {"name", "kept"}, {"fields", "{}"}})
                    .contains("ok"));
  }
  testing_support::TempDir home_{"korvel-startup"};
};

}  // namespace

TEST(StartupLinks, TheExecutableMapsNoImageSearchOrWindowLibrary) {
  const std::string objects = loaded_objects(testing_support::korvel_binary());
  ASSERT_NE(objects.find("libsqlite3"), std::string::npos) << objects;  // the trace worked
  for (const char* heavy : {"libopenblas", "libfaiss", "libgomp", "libraw", "libheif", "libjxl", "libexiv2",
                            "libgexiv2", "libcurl", "libtiff", "libwebp", "libpng", "libjpeg", "libgif", "libonig",
                            "libgtk", "libwebkit2gtk", "libglib"})
    EXPECT_EQ(objects.find(heavy), std::string::npos) << heavy << " is loaded at start:\n" << objects;
}

// The call that comes right after the line waits for the module and its
// start-up job instead of failing for want of the thumbnail service.
TEST_F(Startup, FirstCallsRightAfterTheLineFindEverythingStarted) {
  testing_support::TempDir photos("korvel-startup-photos");
  const fs::path jpg = photos.path() / "Canon_40D.jpg";
  fs::copy_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg", jpg);
  KorvelServer k(home_.path());
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  Json thumb, presets, unknown;
  std::thread a([&] { thumb = k.call("get_thumbnail", {{"imagePath", jpg.string()}}); });
  std::thread b([&] { presets = k.call("get_metadata_presets", Json::object()); });
  std::thread c([&] { unknown = k.call("no_such_command", Json::object()); });
  a.join();
  b.join();
  c.join();
  ASSERT_TRUE(thumb.contains("ok")) << thumb.dump().substr(0, 300);
  EXPECT_GT(thumb["ok"].get<std::string>().size(), 100u);
  ASSERT_TRUE(presets.contains("ok")) << presets;
  ASSERT_EQ(presets["ok"].size(), 1u);
  EXPECT_EQ(presets["ok"][0]["name"], "kept");
  EXPECT_EQ(unknown, Json({{"err", "Command no_such_command not found"}}));
}

// Without any call the module is still brought in, so the start-up job
// (thumbnail service, indexing) runs as before.
TEST_F(Startup, TheModuleIsLoadedWithoutACall) {
  KorvelServer k(home_.path());
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  bool loaded = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !loaded && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    loaded = mapped(k.pid(), "libkorvel_commands.so") && mapped(k.pid(), "libopenblas") &&
             mapped(k.pid(), "libexiv2");
  EXPECT_TRUE(loaded);
}

// A broken module beside the executable: the server still starts, every
// command is refused with the reason, and the catalog keeps what it held.
TEST_F(Startup, ABrokenModuleIsReportedAndTheCatalogKeepsItsData) {
  testing_support::TempDir install("korvel-startup-install");
  const fs::path exe = install.path() / "korvel";
  fs::copy_file(testing_support::korvel_binary(), exe);
  testing_support::write_file(install.path() / "libkorvel_commands.so", "not a shared object");
  {
    testing_support::ServeOptions options;
    options.program = exe;
    KorvelServer k(home_.path(), options);
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    Json r = k.call("get_metadata_presets", Json::object());
    ASSERT_TRUE(r.contains("err")) << r;
    const std::string why = r["err"].get<std::string>();
    EXPECT_EQ(why.rfind("the commands cannot be loaded: ", 0), 0u) << why;
    EXPECT_NE(why.find("libkorvel_commands.so"), std::string::npos) << why;
    // Every later call gets the same answer; the server keeps serving.
    EXPECT_EQ(k.call("get_tags", Json::object()), Json({{"err", why}}));
    auto page = k.client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(k.running());
  }
  KorvelServer again(home_.path());
  ASSERT_TRUE(again.up());
  Json presets = again.call("get_metadata_presets", Json::object());
  ASSERT_TRUE(presets.contains("ok")) << presets;
  ASSERT_EQ(presets["ok"].size(), 1u);
  EXPECT_EQ(presets["ok"][0]["name"], "kept");
}
