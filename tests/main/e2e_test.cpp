// The real korvel binary through its headless transport.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "support/files_test_support.hpp"
#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace fs = std::filesystem;

namespace {

using testing_support::KorvelServer;

// GoogleTest builds a new fixture object for each test, so each starts with its own home folder.
// The folder outlives the servers, which are locals of the test bodies. Two servers started one
// after the other in a test thus work on the same catalog, which the tests with a killed deletion
// rely on.
class Headless : public ::testing::Test {
 protected:
  testing_support::TempDir home_{"korvel-e2e"};
};

TEST_F(Headless, StartsOnFreshFolderAndAnswersCommands) {
  KorvelServer k(home_.path());
  // An empty token means that the server did not come up as expected, so its first line is shown
  // as the reason.
  ASSERT_FALSE(k.token.empty()) << k.first_line;
  EXPECT_EQ(k.url, "http://127.0.0.1:" + std::to_string(k.port) + "/");
  // The catalog is there before the first command is sent: starting the program creates it, not
  // the first use.
  EXPECT_TRUE(fs::exists(home_.path() / "in.dravel.korvel" / "korvel_database.db"));

  // A reply is an object with the result under `ok` or the message under `err`. The checks below
  // compare the whole object, so an extra key would fail them too.
  EXPECT_TRUE(k.call("get_mount_paths", Json::object())["ok"].is_array());
  EXPECT_EQ(k.call("get_metadata", Json::object()),
            Json({{"err",
                   "invalid args `imageId` for command `get_metadata`: command get_metadata missing required "
                   "key imageId"}}));
  EXPECT_EQ(k.call("no_such_command", Json::object()), Json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(k.call("get_tags", Json::object()), Json({{"ok", Json::array()}}));

  // The page itself is public.
  auto page = k.client().Get("/");
  ASSERT_TRUE(page);
  // Fetched with no token, unlike the commands. The page has to load before it can present one.
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Korvel"), std::string::npos);
}

// Follows one catalog through its life: add three photos, rate one, filter by rating, read
// metadata, delete one, back up. The steps build on each other, so their order matters.
TEST_F(Headless, CatalogRoundTripOnCameraFiles) {
  KorvelServer k(home_.path());
  ASSERT_FALSE(k.token.empty());
  testing_support::TempDir photos("korvel-e2e-photos");
  fs::path folder = photos.path() / "shoot";
  fs::create_directories(folder);
  // The photos are copied because the test deletes one from the disk later. In ascending name
  // order they are Canon, Nikon, Pentax, which fixes the indexes used below.
  for (const char* name : {"Canon_40D.jpg", "Nikon_D70.jpg", "Pentax_K10D.jpg"})
    fs::copy_file(testing_support::photos_dir() / "jpg" / name, folder / name);
  const Json no_filters = testing_support::no_filters();
  Json args = {{"dirPath", folder.string()},
               {"sortOption", "name"},
               {"sortOrder", "asc"},
               {"filters", no_filters},
               {"includeSubfolders", false}};
  // The catalog is empty at this point, so this call also adds the photos of the folder to it.
  // Later steps refer to them by the ids it returns.
  Json added = k.call("get_dir_images", args);
  ASSERT_TRUE(added.contains("ok")) << added;
  ASSERT_EQ(added["ok"].size(), 3u);
  EXPECT_EQ(added["ok"][0]["original_file_name"], "Canon_40D.jpg");
  int64_t canon = added["ok"][0]["id"], nikon = added["ok"][1]["id"];

  // The value travels as a string whatever the attribute is. The listing below gives the rating
  // back as the number 4.
  EXPECT_EQ(k.call("update_image_attribute", {{"imageIds", {canon}}, {"attribute", "rating"}, {"value", "4"}}),
            Json({{"ok", nullptr}}));
  Json rated = no_filters;
  // The filter asks for 3 and has to find the photo rated 4, so it is a lower bound and not an
  // exact match.
  rated["attributeFilter"]["rating"] = 3;
  Json listed =
      k.call("get_catalog_dir_images",
             {{"dirPath", photos.path().string()}, {"sortOption", "name"}, {"sortOrder", "asc"}, {"filters", rated}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed;
  EXPECT_EQ(listed["ok"][0]["id"], canon);
  EXPECT_EQ(listed["ok"][0]["rating"], 4);

  Json metadata = k.call("get_metadata", {{"imageId", canon}});
  ASSERT_TRUE(metadata["ok"].is_array()) << metadata;
  EXPECT_EQ(metadata["ok"][0]["camera_make"], "Canon");

  // Deleting an image removes its file as well as its catalog row. `errors` collects the files
  // that could not be removed, so an empty array means complete success.
  Json deleted = k.call("delete_images", {{"imageIds", {nikon}}});
  EXPECT_EQ(deleted, Json({{"ok", {{"errors", Json::array()}}}}));
  EXPECT_FALSE(fs::exists(folder / "Nikon_D70.jpg"));
  EXPECT_EQ(k.call("get_catalog_dir_images", {{"dirPath", folder.string()},
                                              {"sortOption", "name"},
                                              {"sortOrder", "asc"},
                                              {"filters", no_filters}})["ok"]
                .size(),
            2u);

  // This folder does not exist yet; the command has to create it.
  fs::path backups = photos.path() / "backups";
  EXPECT_EQ(k.call("backup_catalog",
                   {{"backupPath", backups.string()}, {"checkIntegrity", true}, {"optimizeCatalog", false}}),
            Json({{"ok", nullptr}}));
  ASSERT_TRUE(fs::exists(backups));
  int files = 0;
  for (const auto& e : fs::directory_iterator(backups)) {
    ++files;
    // `rfind` with position 0 can match at the start alone, which makes it a test for the prefix.
    // The rest of the name is left open.
    EXPECT_EQ(e.path().filename().string().rfind("korvel_catalog_backup_", 0), 0u);
  }
  EXPECT_EQ(files, 1);
}

TEST_F(Headless, MetadataKeepsTheHemispheresOfGpsCoordinates) {
  // A south latitude with an east longitude, and a north one with a west one.
  KorvelServer k(home_.path());
  ASSERT_FALSE(k.token.empty());
  testing_support::TempDir photos("korvel-e2e-photos");
  fs::path folder = photos.path() / "trip";
  fs::create_directories(folder);
  // EXIF stores degrees without a sign and the hemisphere in a separate tag. If that tag were
  // dropped, the numbers would still look right but name another place on the globe.
  fs::copy_file(testing_support::photos_dir() / "jpg" / "Kodak_CX7530.jpg", folder / "Kodak_CX7530.jpg");
  fs::copy_file(testing_support::photos_dir() / "heic" / "IMG_5195.HEIC", folder / "IMG_5195.HEIC");
  Json added = k.call("get_dir_images", testing_support::dir_images(folder));
  ASSERT_TRUE(added.contains("ok")) << added;
  ASSERT_EQ(added["ok"].size(), 2u) << added;
  // Keyed by file name, so the order of the listing does not matter. Between them the two photos
  // cover all four letters: S and E, N and W.
  std::map<std::string, std::pair<std::string, std::string>> want = {
      {"Kodak_CX7530.jpg", {"0deg 22' 0\" S", "36deg 3' 0\" E"}},
      {"IMG_5195.HEIC", {"39deg 3' 5\" N", "94deg 17' 20\" W"}},
  };
  for (const Json& image : added["ok"]) {
    const std::string name = image["original_file_name"];
    SCOPED_TRACE(name);
    Json metadata = k.call("get_metadata", {{"imageId", image["id"]}});
    ASSERT_TRUE(metadata["ok"].is_array()) << metadata;
    EXPECT_EQ(metadata["ok"][0]["gps_latitude"], want[name].first);
    EXPECT_EQ(metadata["ok"][0]["gps_longitude"], want[name].second);
  }
}

// A keyword condition picks images; each listed image still carries all of
// its keywords, so that the panel can show and edit them, and adding one it
// has already changes nothing.
TEST_F(Headless, KeywordFiltersKeepEveryKeywordOfTheImages) {
  KorvelServer k(home_.path());
  ASSERT_FALSE(k.token.empty());
  testing_support::TempDir photos("korvel-e2e-photos");
  for (const char* name : {"Canon_40D.jpg", "Nikon_D70.jpg"})
    fs::copy_file(testing_support::photos_dir() / "jpg" / name, photos.path() / name);
  Json list = testing_support::dir_images(photos.path());
  Json added = k.call("get_dir_images", list);
  ASSERT_EQ(added["ok"].size(), 2u) << added;
  int64_t canon = added["ok"][0]["id"], nikon = added["ok"][1]["id"];
  // Builds one entry of a tag change that adds keywords and removes none. The same list goes into
  // `newTags` and `tagsToAdd`.
  auto change = [](int64_t id, std::vector<std::string> add) {
    return Json{{"imageId", id},
                {"newTags", add},
                {"tagsToAdd", add},
                {"tagsToRemove", Json::array()},
                {"autoGenerated", false}};
  };
  ASSERT_EQ(k.call("update_tags",
                   {{"tagChanges", {change(canon, {"tuscany", "florence", "duomo"}), change(nikon, {"rome"})}}}),
            Json({{"ok", nullptr}}));

  // Three filters that reach the same photo by different ways: part of a keyword ("tusc"), an
  // exact value of the tag column, and an exact match in any field.
  Json by_text = testing_support::no_filters();
  by_text["textFilter"] = {{"searchField", "keywords"}, {"searchText", "tusc"}, {"operation", "contains"}};
  Json by_column = testing_support::no_filters();
  by_column["metadataFilters"] = {{{"fieldName", "tag.tag_name"}, {"fieldValue", "tuscany"}}};
  Json by_any = testing_support::no_filters();
  by_any["textFilter"] = {{"searchField", "any"}, {"searchText", "tuscany"}, {"operation", "equals"}};
  // The keywords in the order they were added, which the listing has to keep.
  const Json all_three = {"tuscany", "florence", "duomo"};
  for (const Json& filters : {by_text, by_column, by_any}) {
    Json args = list;
    args.erase("includeSubfolders");
    args["filters"] = filters;
    Json r = k.call("get_catalog_dir_images", args);
    // The other photo has just "rome" and must drop out. A query that applied the condition to the
    // joined keyword rows would also find one photo here, but with "tuscany" as its single
    // keyword; the check of `tags` below catches that.
    ASSERT_EQ(r["ok"].size(), 1u) << r;
    EXPECT_EQ(r["ok"][0]["id"], canon);
    EXPECT_EQ(r["ok"][0]["tags"], all_three) << filters;
  }

  // The panel under the filter adds a keyword the image has already.
  EXPECT_EQ(k.call("update_tags", {{"tagChanges", {change(canon, {"florence", "siena"})}}}), Json({{"ok", nullptr}}));
  Json all = k.call("get_catalog_dir_images", {{"dirPath", photos.path().string()},
                                               {"sortOption", "name"},
                                               {"sortOrder", "asc"},
                                               {"filters", testing_support::no_filters()}});
  ASSERT_EQ(all["ok"].size(), 2u) << all;
  // "florence" was sent twice but is listed once and keeps its old place, while the new "siena"
  // goes to the end: three keywords and two additions make four, not five.
  EXPECT_EQ(all["ok"][0]["tags"], Json({"tuscany", "florence", "duomo", "siena"}));
  EXPECT_EQ(all["ok"][1]["tags"], Json({"rome"}));
}

// Two separate checks are told apart by status: 401 for a missing or wrong token, 403 for a `Host`
// that is not the server's own.
TEST_F(Headless, RefusesWrongTokenAndForeignHost) {
  KorvelServer k(home_.path());
  ASSERT_FALSE(k.token.empty());
  auto c = k.client();
  auto none = c.Post("/ipc/get_tags", "{}", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  // The right token with one character in front. A check that merely searched for the token inside
  // the header would let this through.
  auto wrong = c.Post("/ipc/get_tags", {{"Authorization", "Bearer x" + k.token}}, "{}", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  // The event stream takes its token from the query, because a browser's `EventSource` cannot set
  // request headers.
  auto events = c.Get("/events?token=bad");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
  auto close = c.Post("/window/close", "", "application/json");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status, 401);
  // A page of another origin that learnt the token still cannot get in.
  auto foreign = c.Post("/ipc/get_tags", {{"Authorization", "Bearer " + k.token}, {"Host", "evil.example:80"}}, "{}",
                        "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // The port is right and just the host name is foreign. The page needs no token, so this shows
  // that the host check covers public paths too.
  auto foreign_page = c.Get("/", {{"Host", "attacker.test:" + std::to_string(k.port)}});
  ASSERT_TRUE(foreign_page);
  EXPECT_EQ(foreign_page->status, 403);
}

TEST_F(Headless, EventsReachTheStream) {
  KorvelServer k(home_.path());
  ASSERT_FALSE(k.token.empty());
  // The stream is opened before anything is triggered, so that the events of the two calls below
  // find a listener.
  testing_support::EventStream events(k);
  ASSERT_TRUE(events.connected());
  // The request itself succeeds with 200, but what follows is an `app-closing` event on the stream
  // and not the end of the process.
  EXPECT_EQ(k.request_close(), 200);
  EXPECT_EQ(k.call("fire_lot_of_events", Json::object()), Json({{"ok", nullptr}}));
  EXPECT_TRUE(events.wait_until(
      [&] {
        // `text()` is read anew on each poll, since the events arrive over time. In the stream
        // format an event is an `event:` line followed by a `data:` line, so the two are matched
        // together. Waiting for `current` 2 shows that the run goes on after its start.
        const std::string received = events.text();
        return received.find("event: app-closing\ndata: \"blah\"") != std::string::npos &&
               received.find("event: job-progress\ndata: {\"job_name\":\"Indexing\",\"total\":4000,\"current\":2,") !=
                   std::string::npos;
      },
      std::chrono::seconds(10)))
      << events.text();
  // The close was refused: the process still serves.
  EXPECT_TRUE(k.call("get_mount_paths", Json::object()).contains("ok"));
}

// Each call starts a run of about 400 s; many of them at once still take
// one thread between them, and their statuses keep coming.
TEST_F(Headless, ManyEventRunsShareOneThread) {
  KorvelServer k(home_.path());
  ASSERT_TRUE(k.up()) << k.first_line;
  // Linux keeps one entry per thread under `/proc/<pid>/task`, so counting the entries counts the
  // threads of the server.
  auto threads = [&] {
    return std::distance(fs::directory_iterator("/proc/" + std::to_string(k.pid()) + "/task"),
                         fs::directory_iterator());
  };
  ASSERT_EQ(k.call("fire_lot_of_events", Json::object()), Json({{"ok", nullptr}}));
  // Measured after the first run has been started, so a thread that the runs share may already be
  // in the baseline.
  const auto with_one_run = threads();
  // With a thread per run these calls would add 300 threads, far beyond the 16 allowed below. The
  // runs last much longer than this loop, so they overlap.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(k.call("fire_lot_of_events", Json::object()), Json({{"ok", nullptr}})) << i;
  // Room for threads that the runtime starts meanwhile; not one a run.
  EXPECT_LE(threads(), with_one_run + 16) << "threads with one run: " << with_one_run;
  testing_support::EventStream events(k);
  ASSERT_TRUE(events.connected());
  // `current` is left out of the text: the stream joins runs that are already under way, so the
  // first value it sees is not known.
  EXPECT_TRUE(events.wait_for_text("event: job-progress\ndata: {\"job_name\":\"Indexing\",\"total\":4000,",
                                   std::chrono::seconds(60)))
      << events.text();
  EXPECT_TRUE(k.call("get_mount_paths", Json::object()).contains("ok"));
}

// A photo in a folder that cannot be looked into may still be there: its
// deletion is reported as failed, and the photo is kept. A photo that is
// gone already is skipped without a word.
TEST_F(Headless, DeletionThatCannotLookAtTheFileSaysSo) {
  // With the default options the server runs as the user of the test. That is enough unless this
  // user is root.
  testing_support::ServeOptions options;
  if (::geteuid() == 0) {
    // Root looks into every folder whatever its mode: the server runs as nobody.
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run the server unprivileged";
    const fs::path binary = testing_support::korvel_binary();
    // The binary may lie below a folder that other users cannot enter. Trying this first turns
    // such a setup into a skipped test and not a failed start.
    if (files_testing::run_unprivileged([&] { return ::access(binary.c_str(), X_OK) == 0; }) != 0)
      GTEST_SKIP() << "an unprivileged user cannot run " << binary;
    // `setpriv` changes user and group, drops the supplementary groups and then runs the binary in
    // its own place. As the program is replaced, the binary and its `--serve` have to be spelled
    // out among the arguments.
    options.program = "/usr/bin/setpriv";
    options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", binary.string(), "--serve"};
  }
  testing_support::TempDir photos("korvel-e2e-photos");
  const fs::path locked = photos.path() / "locked", open = photos.path() / "open";
  for (const fs::path& folder : {locked, open}) {
    fs::create_directories(folder);
    fs::copy_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg", folder / "a.jpg");
    fs::copy_file(testing_support::photos_dir() / "jpg" / "Nikon_D70.jpg", folder / "b.jpg");
  }
  // The test's user made these folders, but the server may run as another one. It needs write
  // access to its home, and removing a file takes write and search permission on the folder that
  // holds it.
  for (const fs::path& folder : {home_.path(), photos.path(), locked, open}) fs::permissions(folder, fs::perms::all);
  for (const fs::path& file : {locked / "a.jpg", locked / "b.jpg", open / "a.jpg", open / "b.jpg"})
    fs::permissions(file, fs::perms::all);

  KorvelServer k(home_.path(), options);
  ASSERT_TRUE(k.up()) << k.first_line;
  // Collected while both folders can still be entered, since adding photos has to read them. The
  // four ids cover three cases: two files behind a locked folder, one that can be deleted and one
  // that is gone.
  Json ids = Json::array();
  for (const fs::path& folder : {locked, open}) {
    Json added = k.call("get_dir_images", testing_support::dir_images(folder));
    ASSERT_TRUE(added.contains("ok")) << added;
    ASSERT_EQ(added["ok"].size(), 2u);
    for (const auto& image : added["ok"]) ids.push_back(image["id"]);
  }
  // Read and write, but no search: nothing inside can be looked at.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  // This folder can still be searched, so the system reports the file as missing and not as
  // forbidden. That difference decides between skipping it and reporting an error.
  fs::remove(open / "b.jpg");
  Json deleted = k.call("delete_images", {{"imageIds", ids}});
  // Undone right after the call and before the checks, because the test itself has to look into
  // the folder below.
  fs::permissions(locked, fs::perms::all);
  ASSERT_TRUE(deleted.contains("ok")) << deleted;
  // 13 is `EACCES` on Linux, the error for a path whose folder may not be searched.
  const std::string denied = ": Permission denied (os error 13)";
  // One message per photo that stayed, in the catalog's order of the images.
  std::vector<std::string> errors = deleted["ok"]["errors"];
  // Sorted so that the comparison does not depend on the order in which the images were handled.
  // Four ids give two messages, as both photos of the open folder go without one.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"Failed to delete file " + (locked / "a.jpg").string() + denied,
                                              "Failed to delete file " + (locked / "b.jpg").string() + denied}));
  EXPECT_TRUE(fs::exists(locked / "a.jpg"));
  EXPECT_TRUE(fs::exists(locked / "b.jpg"));
  EXPECT_FALSE(fs::exists(open / "a.jpg"));
  // The catalog rows go all the same, as for any file that could not be removed.
  EXPECT_EQ(k.call("get_catalog_dir_images", {{"dirPath", photos.path().string()},
                                              {"sortOption", "name"},
                                              {"sortOrder", "asc"},
                                              {"filters", testing_support::no_filters()}}),
            Json({{"ok", Json::array()}}));
}

// A deletion killed part-way leaves no row of a deleted file: the rows go
// with their files, a few at a time, and the next listing drops the rows
// of the last files deleted before the kill (and says so). The photos that
// were not reached stay, in the catalog and on the disk.
TEST_F(Headless, ADeletionKilledPartWayLeavesNoRowOfADeletedFile) {
  // Two servers run one after the other on the same home folder: the first is killed during a
  // deletion, the second has to bring catalog and disk back into agreement.
  testing_support::TempDir photos("korvel-e2e-cut");
  const fs::path folder = photos.path() / "shoot";
  const std::string jpeg = testing_support::read_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg");
  // Deletions go in groups of 16 files, and 299 is 18 * 16 + 11. The kill therefore falls inside a
  // group and not on its edge, which is the case that leaves rows behind without files. 101 photos
  // stay.
  const size_t n = 400, killed_after = 299;
  for (size_t i = 0; i < n; ++i) testing_support::write_file(folder / ("p" + std::to_string(i) + ".jpg"), jpeg);
  // Declared outside the block because the second server is sent the same ids again.
  Json ids = Json::array();
  {
    testing_support::ServeOptions options;
    // The variables are set for this server alone, so the one started later deletes without being
    // killed.
    options.env = {{"KORVEL_TEST_HOOKS", "1"}, {"KORVEL_TEST_KILL_DELETE_AFTER_FILES", std::to_string(killed_after)}};
    KorvelServer k(home_.path(), options);
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    Json added = k.call("get_dir_images", testing_support::dir_images(folder));
    ASSERT_TRUE(added.contains("ok")) << added.dump().substr(0, 300);
    ASSERT_EQ(added["ok"].size(), n);
    for (const auto& image : added["ok"]) ids.push_back(image["id"]);
    (void)k.call("delete_images", {{"imageIds", ids}}, std::chrono::seconds(60));
    // An end by signal is reported as 128 plus its number, here 137. The reply of the call above
    // is ignored, since the server dies before the deletion is finished. Waiting for the exit also
    // makes sure that the catalog is free for the next server.
    ASSERT_EQ(k.process().wait(std::chrono::seconds(60)), 128 + SIGKILL) << "killed by the hook";
  }
  std::set<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(folder)) on_disk.insert(e.path().string());
  // Confirms that the kill came exactly where it was planned; otherwise the checks below would
  // test another situation.
  ASSERT_EQ(on_disk.size(), n - killed_after);

  testing_support::ServeOptions logged;
  // Lets warnings of the program reach stderr, where the message about dropped rows is looked for
  // at the end.
  logged.env = {{"KORVEL_LOG", "Korvel=warn"}};
  KorvelServer k(home_.path(), logged);
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  // The first listing has to drop the leftover rows already, not just the second. The second shows
  // that the result then stays the same.
  for (int listing = 0; listing < 2; ++listing) {
    SCOPED_TRACE(listing);
    Json listed = k.call("get_catalog_dir_images", testing_support::dir_images(folder));
    ASSERT_TRUE(listed.contains("ok")) << listed.dump().substr(0, 300);
    std::set<std::string> in_catalog;
    for (const auto& image : listed["ok"]) in_catalog.insert(image["image_path"].get<std::string>());
    // Comparing sets works in both directions: a row without a file fails as well as a file
    // without a row.
    EXPECT_EQ(in_catalog, on_disk) << "exactly the photos whose files are there";
  }
  // The rest can be deleted as usual.
  Json rest = k.call("delete_images", {{"imageIds", ids}});
  ASSERT_TRUE(rest.contains("ok")) << rest;
  EXPECT_EQ(rest["ok"]["errors"], Json::array());
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(k.call("get_catalog_dir_images", testing_support::dir_images(folder)), Json({{"ok", Json::array()}}));
  ::kill(k.pid(), SIGTERM);
  // The server is stopped before its stderr is read, so the log is complete.
  ASSERT_TRUE(k.process().wait(std::chrono::seconds(60)).has_value());
  const std::string log = k.process().stderr_text();
  // The path ends in "p", the start of all the photo names, because which photo the message names
  // first is not fixed here.
  EXPECT_NE(log.find(" catalog image(s) whose files a deletion cut short had deleted already: \"" +
                     (folder / "p").string()),
            std::string::npos)
      << log;
}

// A deletion cut short whose folder is not there at the next listing (a
// drive not connected) keeps its record and says so; once the folder is
// back, the next listing drops the rows of the files that were deleted.
TEST_F(Headless, ADeletionCutShortWaitsForItsFolderToComeBack) {
  testing_support::TempDir photos("korvel-e2e-cut");
  // Both names lie in the same parent folder, so the renames below are simple moves within one
  // file system, and the photos vanish and return together.
  const fs::path folder = photos.path() / "shoot", away = photos.path() / "shoot-away";
  const std::string jpeg = testing_support::read_file(testing_support::photos_dir() / "jpg" / "Canon_40D.jpg");
  // Deletions go 16 files at a time: the kill falls inside the second.
  const size_t n = 40, killed_after = 20;
  for (size_t i = 0; i < n; ++i) testing_support::write_file(folder / ("p" + std::to_string(i) + ".jpg"), jpeg);
  {
    testing_support::ServeOptions options;
    options.env = {{"KORVEL_TEST_HOOKS", "1"}, {"KORVEL_TEST_KILL_DELETE_AFTER_FILES", std::to_string(killed_after)}};
    KorvelServer k(home_.path(), options);
    ASSERT_TRUE(k.up()) << k.process().stderr_text();
    Json added = k.call("get_dir_images", testing_support::dir_images(folder));
    // `value` with a default gives an empty array if the call failed, so the size check fails with
    // the reply shown.
    ASSERT_EQ(added.value("ok", Json::array()).size(), n) << added.dump().substr(0, 300);
    Json ids = Json::array();
    for (const auto& image : added["ok"]) ids.push_back(image["id"]);
    (void)k.call("delete_images", {{"imageIds", ids}}, std::chrono::seconds(60));
    ASSERT_EQ(k.process().wait(std::chrono::seconds(60)), 128 + SIGKILL) << "killed by the hook";
  }
  std::set<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(folder)) on_disk.insert(e.path().string());
  ASSERT_EQ(on_disk.size(), n - killed_after);
  // Returns the image paths the catalog lists for the folder. It uses `EXPECT_TRUE` because the
  // fatal `ASSERT_` macros return without a value and do not compile in a function that returns
  // one.
  auto listed = [&](const KorvelServer& k) {
    std::set<std::string> out;
    Json r = k.call("get_catalog_dir_images", testing_support::dir_images(folder));
    EXPECT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
    for (const auto& image : r.value("ok", Json::array())) out.insert(image["image_path"].get<std::string>());
    return out;
  };

  testing_support::ServeOptions logged;
  logged.env = {{"KORVEL_LOG", "Korvel=warn"}};
  KorvelServer k(home_.path(), logged);
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  // Moved away while the server is running but before its first listing, so the first attempt to
  // settle the cut deletion meets a missing folder.
  fs::rename(folder, away);
  const size_t while_away = listed(k).size();
  // A missing folder must not be taken as proof that its files were deleted, or the rows of the 20
  // remaining photos would be lost too.
  EXPECT_GT(while_away, on_disk.size()) << "rows whose files cannot be looked at stay";
  // The upper bound is 20 + 16 = 36: rows may lag behind the deleted files by one group at most.
  EXPECT_LE(while_away, n - killed_after + 16);
  fs::rename(away, folder);
  // The same server lists again without a restart, so the record was kept and is now used.
  EXPECT_EQ(listed(k), on_disk) << "exactly the photos whose files are there";
  ::kill(k.pid(), SIGTERM);
  ASSERT_TRUE(k.process().wait(std::chrono::seconds(60)).has_value());
  const std::string log = k.process().stderr_text();
  EXPECT_NE(log.find("The record of a deletion cut short is kept until what it names can be looked at: "),
            std::string::npos)
      << log;
  // Looked for apart from the text above, as the log names something else between the two. The
  // folder goes through `debug_quoted` to get the quoted form that the log uses.
  EXPECT_NE(log.find("(the folder " + utils::debug_quoted(folder.string()) + " is not there)"), std::string::npos)
      << log;
}

// The backups of the root folder, by name.
std::vector<std::string> backups_in_root() {
  std::vector<std::string> out;
  // With the error code, a root folder that cannot be read gives an empty list and not an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/", ec))
    if (e.path().filename().string().rfind("korvel_catalog_backup_", 0) == 0) out.push_back(e.path().string());
  // Directory order is not specified, and the caller compares two of these lists element by
  // element.
  std::sort(out.begin(), out.end());
  return out;
}

// A backup folder that names no one place is refused with the reason the
// backup dialog shows: an empty one would put the backup into "/", a
// relative one below the folder the program was started in. Nothing is
// written, and the integrity check and compaction do not run for it.
TEST_F(Headless, ABackupFolderThatIsEmptyOrRelativeIsRefused) {
  testing_support::TempDir work("korvel-e2e-work");
  testing_support::ServeOptions o;
  // `env -C` changes the working folder and then runs the binary. A relative backup path would
  // therefore end up below `work`, where the test can see it.
  o.program = "/usr/bin/env";
  o.args = {"-C", work.path().string(), testing_support::korvel_binary().string(), "--serve"};
  KorvelServer k(home_.path(), o);
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  // The root folder may hold backups that have nothing to do with this test, so the later check
  // compares with this list and does not expect an empty one.
  const auto root_before = backups_in_root();
  // Pairs of the folder sent and the complete error text. The relative ones are quoted in the
  // message; the empty one has a message of its own.
  const std::pair<std::string, std::string> refused[] = {
      {"", "Error backing up catalog: no backup folder is chosen"},
      {"backups",
       "Error backing up catalog: the backup folder \"backups\" is not an absolute path (it would depend "
       "on where the program was started)"},
      {"./Pictures/backups",
       "Error backing up catalog: the backup folder \"./Pictures/backups\" is not an absolute "
       "path (it would depend on where the program was started)"},
  };
  for (const auto& [folder, text] : refused) {
    SCOPED_TRACE(folder);
    // The refusal has to be the same with the integrity check and the compaction switched off and
    // on, so asking for them does not change the answer.
    for (bool flags : {false, true})
      EXPECT_EQ(k.call("backup_catalog",
                       {{"backupPath", folder}, {"checkIntegrity", flags}, {"optimizeCatalog", flags}}),
                Json({{"err", text}}));
  }
  // The working folder was empty at the start, so one entry, even an empty "backups" folder, would
  // show that a refused call had touched the disk.
  EXPECT_TRUE(fs::is_empty(work.path())) << "written below the working folder";
  EXPECT_EQ(backups_in_root(), root_before) << "written into /";
  // An absolute folder is backed up into as before.
  EXPECT_EQ(k.call("backup_catalog", {{"backupPath", (work.path() / "backups").string()},
                                      {"checkIntegrity", true},
                                      {"optimizeCatalog", true}}),
            Json({{"ok", nullptr}}));
  // The same name "backups" that was refused as a relative path works as an absolute one. A single
  // entry means that one backup was written and nothing was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(work.path() / "backups"), fs::directory_iterator()), 1);
}

}  // namespace
