// Preset keywords, the capture-time order and backups that run at once or
// find what killed backups left behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "db/catalog.hpp"
#include "db/filters.hpp"
#include "db/queries.hpp"
#include "db_test_env.hpp"
#include "main/commands.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Each test starts from an emptied catalog. The pool is a member, so it is fetched when the
// fixture is built, before SetUp clears the rows.
class CatalogEdits : public ::testing::Test {
 protected:
  void SetUp() override { db_test::clear_catalog(); }
  db::Pool pool = db::get_write_pool();
  // Sorted by rowid, so the result shows the order in which the keywords were inserted and a test
  // can check that new ones come after old ones.
  std::vector<std::string> tags_of(int64_t id) {
    std::vector<std::string> out;
    auto rows = pool.fetch_all(db::Query("SELECT tag_name FROM tag WHERE image_id=? ORDER BY rowid").bind(id)).value();
    for (auto& r : rows) out.push_back(r.text("tag_name").value());
    return out;
  }
  // Writes the column directly, so a test can store a text exactly as given. A failed ASSERT in
  // here returns from this helper but does not stop the calling test.
  void set_capture_time(int64_t id, const std::string& t) {
    ASSERT_TRUE(pool.execute(db::Query("UPDATE image SET capture_time=? WHERE id=?").bind(t).bind(id)).ok());
  }
};

TEST_F(CatalogEdits, PresetKeywordsAreAddedToTheImage) {
  int64_t a = db_test::add_image("/photos/a.jpg");
  ASSERT_TRUE(commands::update_tags({{a, {"beach"}, {"beach"}, {}, false}}).ok());

  // The preset form's keyword text: commas and line breaks separate.
  auto reply = commands::update_metadata(uint32_t(a), {{"caption", "Harbour"},
                                                       {"tag", " sun, beach\nsea,,\r\n sun \n"},
                                                       {"country", "NO"}});
  ASSERT_TRUE(reply.ok()) << reply.message();
  EXPECT_TRUE(reply.value().is_null());
  // The text splits into sun, beach, sea, an empty piece, a blank piece and sun again. Spaces are
  // trimmed, empty pieces dropped and the second sun ignored; beach was on the image already, so
  // sun and sea are added after it.
  EXPECT_EQ(tags_of(a), (std::vector<std::string>{"beach", "sun", "sea"}));
  auto stored = pool.fetch_one(db::Query("SELECT auto_generated FROM tag WHERE tag_name='sun'")).value();
  // Keywords from a preset are stored as the user's own, with the automatic mark at 0.
  EXPECT_EQ(stored.i64("auto_generated").value(), 0);
  EXPECT_EQ(db::get_iptc(a).value().get("caption"), "Harbour");

  // Applying the same preset again changes nothing and does not fail.
  ASSERT_TRUE(commands::update_metadata(uint32_t(a), {{"tag", "sun,sea"}}).ok());
  EXPECT_EQ(tags_of(a).size(), 3u);
  // An empty keyword text is a valid field that adds nothing.
  ASSERT_TRUE(commands::update_metadata(uint32_t(a), {{"tag", ""}}).ok());

  // An image that does not exist gets no keyword rows and the call fails.
  auto missing = commands::update_metadata(987654, {{"tag", "ghost"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message().rfind("Error updating column value ", 0), 0u) << missing.message();
  // The failed call must leave no row behind, not even one that points to no image.
  EXPECT_EQ(pool.fetch_one(db::Query("SELECT count(*) FROM tag WHERE tag_name='ghost'")).value().i64_at(0).value(), 0);
}

TEST(Keywords, SplitAtTheFormsSeparators) {
  // The later cases fix the finer rules: \r\n counts as one break, spaces inside a keyword stay, a
  // repeated keyword is kept once at its first place, and keywords that differ in case are
  // different.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {" \n ,", {}},
      {"one", {"one"}},
      {"a,b\nc\r\nd", {"a", "b", "c", "d"}},
      {"  New York , a,a", {"New York", "a"}},
      {"Case,case", {"Case", "case"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(db::split_keywords(text), want) << text;
}

// The times come with colons or with dashes in the date. Sorted as plain text, '-' comes before
// ':', so "2026-12-15T08:00:00.000Z" would land before "2026:11:24 10:00:00", three weeks too
// early.
TEST_F(CatalogEdits, CaptureTimeOrderIsChronologicalAcrossBothForms) {
  const std::vector<std::string> times = {
      "2026-12-15T08:00:00.000Z", "2014:11:24 10:00:00", "2026:11:24 10:00:00",
      "2026:12:15 09:30:00",      "2026:12:15 07:00:00", "2026-12-14T23:59:59.999Z",
  };
  std::map<int64_t, std::string> by_id;
  for (size_t i = 0; i < times.size(); ++i) {
    int64_t id = db_test::add_image("/photos/t" + std::to_string(i) + ".jpg");
    set_capture_time(id, times[i]);
    // Kept by id, because the listing comes back in another order than the images were added.
    by_id[id] = times[i];
  }
  // On 15 December the two forms alternate, 07:00 with colons, 08:00 with dashes, 09:30 with
  // colons, so sorting one form after the other cannot pass.
  const std::vector<std::string> chronological = {
      "2014:11:24 10:00:00", "2026:11:24 10:00:00",      "2026-12-14T23:59:59.999Z",
      "2026:12:15 07:00:00", "2026-12-15T08:00:00.000Z", "2026:12:15 09:30:00",
  };
  // One word is in lower case and one in upper case, so both spellings must be accepted.
  for (const char* order : {"asc", "DESC"}) {
    auto images = db::get_images_in_path("/photos", db::Filters{}, "capture_time", order).value();
    std::vector<std::string> got;
    for (const auto& im : images) {
      got.push_back(im.capture_time);
      EXPECT_EQ(im.capture_time, by_id[im.id]);  // the stored text, unchanged
    }
    // A fresh copy for each direction, as reversing the shared list would spoil it for a later
    // pass.
    std::vector<std::string> want = chronological;
    if (std::string(order) == "DESC") std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want) << order;
  }
}

// Sorted, because a directory is read in no particular order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Four calls write into the same folder at about the same time. Each must succeed, and each file
// that remains must be a whole catalog.
TEST_F(CatalogEdits, BackupsAtOnceEachSucceedWithoutLeftovers) {
  for (int i = 0; i < 50; ++i) db_test::add_image("/photos/b" + std::to_string(i) + ".jpg");
  testing_support::TempDir out;
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes to its own element, so no lock is
  // needed.
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto r = commands::backup_catalog(out.path().string(), false, false);
      if (!r.ok()) errors[i] = r.message();
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto names = names_in(out.path());
  // Four calls in one second leave one file and four calls in different seconds leave four, so the
  // exact number cannot be fixed.
  ASSERT_GE(names.size(), 1u);
  ASSERT_LE(names.size(), 4u);  // calls in the same second share a name
  for (const auto& n : names) {
    EXPECT_EQ(n.find(".partial"), std::string::npos) << n;
    // When calls share a name, the surviving file must still be one complete copy with all 50
    // images, not a mixture of several.
    db::ConnectOptions o;
    o.path = (out / n).string();
    auto c = db::Connection::open(o).value();
    EXPECT_EQ(c.fetch_one(db::Query("PRAGMA integrity_check")).value().text_at(0).value(), "ok");
    EXPECT_EQ(c.fetch_one(db::Query("SELECT count(*) FROM image")).value().i64_at(0).value(), 50);
  }
}

// The pid of a process that has ended.
pid_t dead_pid() {
  pid_t pid = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test process.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Safe to hand out as dead since waitpid has collected the child; an uncollected one would
  // remain as a zombie and its pid would still look alive.
  return pid;
}

// A temporary file carries the pid of the process that wrote it. The next backup into the folder
// removes those whose process is gone and leaves the rest.
TEST_F(CatalogEdits, StaleBackupTemporariesGoAtTheNextBackup) {
  testing_support::TempDir out;
  // A date in the past, so the new backup cannot get the same name.
  std::string name = "korvel_catalog_backup_2020-01-02_03-04-05.db";
  std::string dead = db::backup_temporary_prefix(name, dead_pid());
  std::string alive = db::backup_temporary_prefix(name, 1);  // init runs for as long as we do
  // Three forms of leftover from a dead process: the temporary with its random ending, the SQLite
  // journal beside it, and a name that stops right after the pid.
  const std::vector<std::string> stale = {dead + "Ab12_z", dead + "Ab12_z-journal",
                                          name + ".partial-" + std::to_string(dead_pid())};
  // Each of these breaks one condition for removal: the process is alive, the name does not start
  // like a backup, there is no temporary part, or the file belongs to this very process.
  const std::vector<std::string> kept = {alive + "Qw34er", "notes.partial-1", "korvel_catalog_backup_x.db",
                                         db::backup_temporary_prefix(name, ::getpid()) + "Zz99zz"};
  for (const auto& n : stale) testing_support::write_file(out / n, std::string(1000, 'x'));
  for (const auto& n : kept) testing_support::write_file(out / n, "keep");
  fs::create_directory(out / (dead + "dirdir"));  // not a file: left alone

  auto r = commands::backup_catalog(out.path().string(), false, false);
  ASSERT_TRUE(r.ok()) << r.message();
  std::set<std::string> left;
  for (const auto& n : names_in(out.path())) left.insert(n);
  for (const auto& n : stale) EXPECT_FALSE(left.count(n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(left.count(n)) << n;
  EXPECT_TRUE(left.count(dead + "dirdir"));
  // Four kept files, the folder and the new backup make six, so any other leftover would show up
  // here.
  EXPECT_EQ(left.size(), kept.size() + 2);  // and the new backup
}

}  // namespace
