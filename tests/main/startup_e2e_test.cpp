// Start-up of the real binary: the first line comes before the commands
// module is loaded, and what the module brings (the commands, the thumbnail
// service, the indexing) is there for the first call all the same.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <set>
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
    ASSERT_TRUE(
        first.call("update_metadata_preset", {{"id", nullptr}, {"name", "kept"}, {"fields", "{}"}}).contains("ok"));
  }
  testing_support::TempDir home_{"korvel-startup"};
};

}  // namespace

TEST(StartupLinks, TheExecutableMapsNoImageSearchOrWindowLibrary) {
  const std::string objects = loaded_objects(testing_support::korvel_binary());
  ASSERT_NE(objects.find("libsqlite3"), std::string::npos) << objects;  // the trace worked
  for (const char* heavy :
       {"libopenblas", "libfaiss", "libgomp", "libraw", "libheif", "libjxl", "libexiv2", "libgexiv2", "libcurl",
        "libtiff", "libwebp", "libpng", "libjpeg", "libgif", "libonig", "libgtk", "libwebkit2gtk", "libglib"})
    EXPECT_EQ(objects.find(heavy), std::string::npos) << heavy << " is loaded at start:\n" << objects;
}

// The commands module maps what its commands need, but not the download
// library and the TLS, Kerberos and LDAP libraries under it: those are
// opened by the first download.
TEST(StartupLinks, TheCommandsModuleMapsNoDownloadLibrary) {
  const fs::path module = testing_support::korvel_binary().parent_path() / "libkorvel_commands.so";
  testing_support::Process p({"/lib64/ld-linux-x86-64.so.2", "--list", module.string()});
  std::string objects;
  while (auto line = p.read_line(30s)) objects += *line + "\n";
  p.wait();
  ASSERT_NE(objects.find("libexiv2"), std::string::npos) << objects;  // the trace worked
  for (const char* unneeded : {"libcurl", "libgnutls", "libssl", "libkrb5", "libldap", "libssh2"})
    EXPECT_EQ(objects.find(unneeded), std::string::npos) << unneeded << " is loaded with the module:\n" << objects;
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
    loaded = mapped(k.pid(), "libkorvel_commands.so") && mapped(k.pid(), "libopenblas") && mapped(k.pid(), "libexiv2");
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

// A catalog that cannot be opened, because another program holds it locked
// or because it is no catalog at all, ends the start with status 1 and one
// line that names the file and says what is wrong in plain words; the file
// is left as it was, and once the cause is gone the next start finds
// everything in it.
TEST_F(Startup, ACatalogThatCannotBeOpenedIsNamedAndLeftAsItIs) {
  const fs::path catalog = home_.path() / "in.dravel.korvel" / "korvel_database.db";
  // The bytes are read before the lock is taken: closing a file that this
  // process has open would let go of the lock.
  auto refused = [&](const std::string& before, const std::string& what) {
    KorvelServer k(home_.path());
    EXPECT_FALSE(k.up()) << "no address is printed: " << k.first_line;
    EXPECT_EQ(k.process().wait(120s), 1);
    const std::string err = k.process().stderr_text();
    const std::string line = "Error: the catalog \"" + catalog.string() + "\" " + what;
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("(code: "), std::string::npos) << "no bare SQLite code: " << err;
    EXPECT_TRUE(testing_support::read_file(catalog) == before) << "the catalog's bytes changed";
  };
  {
    SCOPED_TRACE("held locked by another program");
    const std::string before = testing_support::read_file(catalog);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(catalog.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    refused(before,
            "is held locked by another program (an SQLite browser, a backup or sync tool): close that "
            "program, then start Korvel again. The catalog is left as it is.\n");
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    KorvelServer again(home_.path());
    ASSERT_TRUE(again.up()) << again.process().stderr_text();
    Json presets = again.call("get_metadata_presets", Json::object());
    ASSERT_TRUE(presets.contains("ok")) << presets;
    ASSERT_EQ(presets["ok"].size(), 1u);
    EXPECT_EQ(presets["ok"][0]["name"], "kept");
  }
  {
    SCOPED_TRACE("no catalog at all");
    for (const char* beside : {"-wal", "-shm"}) fs::remove(catalog.string() + beside);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "These are the notes of a photographer, not a catalog.\n";
    testing_support::write_file(catalog, text);
    refused(text,
            "is damaged (its first page is not a database header: file is not a database). Korvel does not start "
            "on it, so that nothing more is written into it.");
    for (const char* beside : {"-wal", "-shm"})
      EXPECT_FALSE(fs::exists(catalog.string() + beside)) << "the check left " << beside << " beside the catalog";
  }
}

// A catalog found damaged at start, or emptied where a catalog was, is
// refused before anything is written into it: the text says what is wrong
// and names the newest backup and its folder. The file stays as it is.
TEST_F(Startup, ADamagedOrEmptiedCatalogIsRefusedWithItsNewestBackup) {
  const fs::path data = home_.path() / "in.dravel.korvel";
  const fs::path catalog = data / "korvel_database.db";
  testing_support::TempDir photos("korvel-damage-photos"), backups("korvel-damage-backups");
  const std::string jpeg = testing_support::read_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg");
  for (int i = 0; i < 300; ++i) testing_support::write_file(photos / ("p" + std::to_string(i) + ".jpg"), jpeg);
  std::string backup;
  {
    KorvelServer k(home_.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    Json added = k.call("get_dir_images", testing_support::dir_images(photos.path()));
    ASSERT_TRUE(added.contains("ok") && added["ok"].size() == 300u) << added.dump().substr(0, 300);
    for (const fs::path& folder : {backups / "old", backups.path()}) {
      ASSERT_TRUE(k.call("backup_catalog",
                         {{"backupPath", folder.string()}, {"checkIntegrity", false}, {"optimizeCatalog", false}})
                      .contains("ok"));
    }
    for (const auto& e : fs::directory_iterator(backups.path()))
      if (e.is_regular_file()) backup = e.path().filename().string();
    ASSERT_FALSE(backup.empty());
    ::kill(k.pid(), SIGTERM);
    ASSERT_EQ(k.process().wait(120s), 128 + SIGTERM);
  }
  ASSERT_FALSE(fs::exists(catalog.string() + "-wal") && fs::file_size(catalog.string() + "-wal") > 0);
  const std::string sound = testing_support::read_file(catalog);
  const std::string newest = "The newest backup of this catalog is \"" + backup + "\" in the folder \"" +
                             backups.path().string() + "\"";

  auto refused = [&](const std::string& what, const std::string& backup_text) {
    const std::string before = testing_support::read_file(catalog);
    KorvelServer k(home_.path());
    EXPECT_FALSE(k.up()) << "no address is printed: " << k.first_line;
    EXPECT_EQ(k.process().wait(120s), 1);
    const std::string err = k.process().stderr_text();
    EXPECT_NE(err.find("Error: the catalog \"" + catalog.string() + "\" " + what), std::string::npos) << err;
    EXPECT_NE(err.find(backup_text), std::string::npos) << err;
    EXPECT_TRUE(testing_support::read_file(catalog) == before) << "the catalog's bytes changed";
  };
  {
    SCOPED_TRACE("200 bytes written into every third page of the second half");
    // The schema at the start of the file stays whole: the catalog opens,
    // migrates and serves as if nothing were wrong.
    std::string damaged = sound;
    const size_t page = 4096;
    for (size_t at = (damaged.size() / page / 2) * page + 1000; at + 200 < damaged.size(); at += 3 * page)
      for (size_t i = 0; i < 200; ++i) damaged[at + i] = static_cast<char>(0x5a ^ i);
    testing_support::write_file(catalog, damaged);
    refused("is damaged (", newest);
  }
  {
    SCOPED_TRACE("emptied, with backups known");
    testing_support::write_file(catalog, "");
    refused("is empty (0 bytes), but backups of a catalog of this data folder exist", newest);
  }
  {
    SCOPED_TRACE("emptied, with its log beside it and no backup known");
    const fs::path remembered = data / "backup_folders", recorded = data / "backups_written";
    const std::string folders = testing_support::read_file(remembered), records = testing_support::read_file(recorded);
    fs::remove(remembered);
    fs::remove(recorded);
    testing_support::write_file(catalog.string() + "-wal", std::string(8192, 'w'));
    refused("is empty (0 bytes), but its write-ahead log is beside it", "No backup of it that holds photos is known");
    EXPECT_EQ(fs::file_size(catalog.string() + "-wal"), 8192u);
    fs::remove(catalog.string() + "-wal");
    testing_support::write_file(remembered, folders);
    testing_support::write_file(recorded, records);
  }
  {
    SCOPED_TRACE("the backup restored as the text says");
    fs::copy_file(backups / backup, catalog, fs::copy_options::overwrite_existing);
    KorvelServer k(home_.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    Json listed = k.call("get_catalog_dir_images", testing_support::dir_images(photos.path()));
    ASSERT_TRUE(listed.contains("ok")) << listed.dump().substr(0, 300);
    EXPECT_EQ(listed["ok"].size(), 300u);
  }
}

// The module opens libcurl only for a download. Indexing a folder before
// the model is in the cache fetches the weights from the hub through the
// binary: asked for once, with the program's name, through a redirect, and
// kept in the cache under their tag. Without libcurl mapped at start, the
// download must work as before.
TEST_F(Startup, AModelDownloadThroughTheBinaryReachesTheCache) {
  const std::string resolve = "/openai/clip-vit-base-patch32/resolve/refs/pr/15/";
  httplib::Server hub;
  std::mutex mu;
  std::multiset<std::string> asked;
  std::set<std::string> agents;
  auto note = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    asked.insert(req.path);
    agents.insert(req.get_header_value("User-Agent"));
  };
  hub.Get(resolve + "tokenizer.json", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_header("X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567");
    res.set_header("ETag", "\"tokenizer-tag\"");
    res.set_content("{\"not\": \"a tokenizer\"}", "application/json");
  });
  hub.Get(resolve + "model.safetensors", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.status = 302;
    res.set_header("X-Repo-Commit", "0123456789abcdef0123456789abcdef01234567");
    res.set_header("X-Linked-Etag", "\"weights-tag\"");
    res.set_header("Location", "/storage/weights");
  });
  hub.Get("/storage/weights", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content(std::string(70000, 'w'), "application/octet-stream");
  });
  const int port = hub.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { hub.listen_after_bind(); });
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      t.join();
    }
  } stop{hub, serving};

  testing_support::TempDir cache("korvel-startup-cache");
  testing_support::ServeOptions options;
  options.env = {{"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(port)}, {"HF_HUB_CACHE", cache.path().string()}};
  KorvelServer k(home_.path(), options);
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  testing_support::TempDir photos("korvel-startup-photos");
  fs::copy_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg", photos.path() / "Canon_40D.jpg");
  Json added = k.call("get_dir_images", testing_support::dir_images(photos.path()));
  ASSERT_EQ(added["ok"].size(), 1u) << added.dump().substr(0, 300);
  // The weights are not a model: nothing is embedded, and the call says why.
  Json run = k.call("add_folder_to_semantic_search", {{"folderPath", photos.path().string()}});
  ASSERT_TRUE(run.contains("err")) << run;
  EXPECT_EQ(run["err"].get<std::string>().rfind("The search model could not be fetched: ", 0), 0u) << run;

  const fs::path blobs = cache.path() / "models--openai--clip-vit-base-patch32" / "blobs";
  std::lock_guard lock(mu);
  std::string all;
  for (const auto& a : asked) all += a + "\n";
  ASSERT_EQ(asked.count(resolve + "model.safetensors"), 1u) << all << k.process().stderr_text();
  EXPECT_EQ(asked.count("/storage/weights"), 1u);
  EXPECT_EQ(agents, std::set<std::string>{"korvel/0.1"});
  EXPECT_EQ(testing_support::read_file(blobs / "weights-tag"), std::string(70000, 'w'));
  if (asked.count(resolve + "tokenizer.json")) {
    EXPECT_EQ(testing_support::read_file(blobs / "tokenizer-tag"), "{\"not\": \"a tokenizer\"}");
  }
  EXPECT_TRUE(k.call("get_tags", Json::object()).contains("ok"));
}

// The working folder's ".env" sets the DNG helper's interpreter and script,
// and nothing else: not the loader's preload, not the data folder, not the
// model hub, not any other name. What it leaves out is named in the log,
// never with its value.
TEST(StartupDotEnv, OnlyTheDngHelpersVariablesAreTaken) {
  testing_support::TempDir work("korvel-dotenv-work"), home("korvel-dotenv-home");
  const fs::path seen = work.path() / "seen-env";
  const fs::path script = work.path() / "helper.sh";
  testing_support::write_file(script, "env > '" + seen.string() + "'\necho \"b'made by the helper'\"\n");
  testing_support::write_file(work.path() / "photo.dng", "not a real DNG: the helper makes its thumbnail");
  testing_support::write_file(work.path() / ".env",
                              "LD_PRELOAD=/nowhere/hidden-preload.so\n"
                              "XDG_DATA_HOME=" +
                                  (work.path() / "elsewhere").string() +
                                  "\n"
                                  "HF_ENDPOINT=http://hidden-endpoint.invalid\n"
                                  "https_proxy=http://hidden-proxy.invalid:3128\n"
                                  "export KORVEL_PROBE=hidden-probe\n"
                                  "PYTHON_PATH=/bin/sh\n"
                                  "IMAGE_THUMBNAIL_SCRIPT=" +
                                  script.string() + "\n");
  testing_support::ServeOptions o;
  o.program = "/usr/bin/env";
  o.args = {"-C", work.path().string(), testing_support::korvel_binary().string(), "--serve"};
  // None of these comes from the real environment, so only the file could
  // set them; the data folder then follows HOME.
  o.env = {{"XDG_DATA_HOME", ""},
           {"HF_ENDPOINT", ""},
           {"https_proxy", ""},
           {"LD_PRELOAD", ""},
           {"KORVEL_PROBE", ""},
           {"PYTHON_PATH", ""},
           {"IMAGE_THUMBNAIL_SCRIPT", ""},
           {"HOME", home.path().string()},
           {"KORVEL_LOG", "warn"}};
  KorvelServer k(home.path() / ".local/share", o);
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  EXPECT_TRUE(fs::exists(k.data_dir() / "korvel_database.db")) << "the catalog below HOME";
  EXPECT_FALSE(fs::exists(work.path() / "elsewhere"));

  // The two allowed ones apply: the helper makes the thumbnail.
  EXPECT_EQ(k.call("get_thumbnail", {{"imagePath", (work.path() / "photo.dng").string()}}),
            Json({{"ok", "made by the helper"}}));
  const std::string env = "\n" + testing_support::read_file(seen);
  EXPECT_NE(env.find("PYTHON_PATH=/bin/sh\n"), std::string::npos) << env;
  EXPECT_NE(env.find("IMAGE_THUMBNAIL_SCRIPT=" + script.string() + "\n"), std::string::npos) << env;
  for (const char* left_out : {"LD_PRELOAD=", "XDG_DATA_HOME=", "HF_ENDPOINT=", "https_proxy=", "KORVEL_PROBE="})
    EXPECT_EQ(env.find(std::string("\n") + left_out), std::string::npos) << left_out << " reached the helper:\n" << env;

  const std::string log = k.process().stderr_text();
  for (const char* name : {"LD_PRELOAD", "XDG_DATA_HOME", "HF_ENDPOINT", "https_proxy", "KORVEL_PROBE"})
    EXPECT_NE(log.find(std::string("Ignoring ") + name + " in "), std::string::npos) << name << ":\n" << log;
  EXPECT_EQ(log.find("hidden"), std::string::npos) << "a value in the log:\n" << log;
  EXPECT_EQ(log.find("Ignoring PYTHON_PATH"), std::string::npos) << log;
}

// One process per data folder: a second start while the first runs ends
// with status 1 and says why, before it opens the catalog, and the first
// goes on; once the first is killed, the next start is not blocked by it.
TEST_F(Startup, ASecondStartOnTheSameDataFolderIsRefused) {
  const fs::path folder = home_.path() / "in.dravel.korvel";
  KorvelServer first(home_.path());
  ASSERT_TRUE(first.up()) << first.process().stderr_text();
  {
    testing_support::ServeOptions logged;
    logged.env["KORVEL_LOG"] = "info";
    KorvelServer second(home_.path(), logged);
    EXPECT_FALSE(second.up()) << "no address is printed: " << second.first_line;
    EXPECT_EQ(second.process().wait(120s), 1);
    const std::string err = second.process().stderr_text();
    EXPECT_NE(err.find("Error: Korvel is already running: another Korvel uses the data folder \"" + folder.string() +
                       "\"\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Db path"), std::string::npos) << "the catalog was not looked at: " << err;
  }
  ASSERT_TRUE(
      first.call("update_metadata_preset", {{"id", nullptr}, {"name", "after"}, {"fields", "{}"}}).contains("ok"));
  first.kill();
  KorvelServer next(home_.path());
  ASSERT_TRUE(next.up()) << next.process().stderr_text();
  Json presets = next.call("get_metadata_presets", Json::object());
  ASSERT_TRUE(presets.contains("ok")) << presets;
  EXPECT_EQ(presets["ok"].size(), 2u) << presets;
}

// The lock holds the data folder itself: a dangling link among its files
// leads nowhere new, and files deleted from it while the first runs let no
// second start in.
TEST_F(Startup, TheLockFollowsNoLinkAndOutlivesDeletedFiles) {
  const fs::path folder = home_.path() / "in.dravel.korvel";
  testing_support::TempDir elsewhere("korvel-lock-target");
  const fs::path target = elsewhere.path() / "made-by-korvel";
  fs::remove(folder / "korvel.lock");
  fs::create_symlink(target, folder / "korvel.lock");
  KorvelServer first(home_.path());
  ASSERT_TRUE(first.up()) << first.process().stderr_text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the link's target was created";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder))
    if (!entry.is_directory(ec) && entry.path().filename().string().rfind("korvel_database", 0) != 0)
      fs::remove(entry.path(), ec);
  KorvelServer second(home_.path());
  EXPECT_FALSE(second.up()) << "a second start runs beside the first: " << second.first_line;
  EXPECT_EQ(second.process().wait(120s), 1);
  EXPECT_NE(second.process().stderr_text().find("Error: Korvel is already running"), std::string::npos)
      << second.process().stderr_text();
  EXPECT_TRUE(first.running());
}

// A clean end of `korvel --serve` (the page's exit, as the window's quit
// does it, SIGTERM, SIGINT and SIGHUP) closes the catalog: the log is copied into
// the catalog file, so that the file alone, without its -wal, holds the
// last write.
TEST_F(Startup, ACleanEndLeavesEveryChangeInTheCatalogFile) {
  const fs::path catalog = home_.path() / "in.dravel.korvel" / "korvel_database.db";
  struct Case {
    const char* name;
    int signal;  // 0: the page's exit
    int status;
  };
  for (const Case& c : {Case{"exit", 0, 0}, Case{"SIGTERM", SIGTERM, 128 + SIGTERM},
                        Case{"SIGINT", SIGINT, 128 + SIGINT}, Case{"SIGHUP", SIGHUP, 128 + SIGHUP}}) {
    SCOPED_TRACE(c.name);
    KorvelServer k(home_.path());
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    ASSERT_TRUE(k.call("update_metadata_preset", {{"id", nullptr}, {"name", c.name}, {"fields", "{}"}}).contains("ok"));
    std::error_code ec;
    ASSERT_GT(fs::file_size(catalog.string() + "-wal", ec), 0u) << "the write is in the log first";
    if (c.signal) ::kill(k.pid(), c.signal);
    else (void)k.call("plugin:process|exit", {{"code", 0}}, 30s);
    EXPECT_EQ(k.process().wait(120s), c.status) << k.process().stderr_text();
    EXPECT_EQ(fs::exists(catalog.string() + "-wal") ? fs::file_size(catalog.string() + "-wal") : 0u, 0u);

    testing_support::TempDir copy("korvel-catalog-alone");
    fs::copy_file(catalog, copy.path() / "korvel_database.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((copy.path() / "korvel_database.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select count(*) from metadata_preset where name = ?", -1, &q, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_text(q, 1, c.name, -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 1) << "the catalog file alone holds the write";
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
}
