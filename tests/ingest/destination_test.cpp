// Destination paths and the file operations that bring a photo there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "ingest/destination.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "ingest/file_ops.hpp"
#include "ingest_test_support.hpp"
#include "support/no_unnamed_files.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using ingest::FileDisposition;
using ingest::OrganizeBy;
using ingest_testing::bytes_of;
using ingest_testing::write_jpeg;
using testing_support::TempDir;

namespace {

std::string utc_date(const fs::path& p, const char* pattern) {
  struct statx sx {};
  ::statx(AT_FDCWD, p.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
  time_t t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[128];
  strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

TEST(DestinationPath, EachOrganisationAsATable) {
  TempDir dir;
  const fs::path card = dir / "CARD" / "DCIM";
  write_jpeg(card / "100CANON" / "IMG_1.JPG");
  write_jpeg(card / "IMG_2.JPG");
  const std::string deep = (card / "100CANON" / "IMG_1.JPG").string();
  const std::string flat = (card / "IMG_2.JPG").string();
  const std::string base = card.string();
  const OrganizeBy original{OrganizeBy::Kind::OriginalFolder, ""};
  const OrganizeBy one{OrganizeBy::Kind::OneFolder, ""};
  auto by_date = [](std::string f) { return OrganizeBy{OrganizeBy::Kind::Date, std::move(f)}; };

  struct Case {
    std::string base, image, destination, subfolder;
    OrganizeBy organize;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {base, deep, "/Photos", "", original, "/Photos/100CANON/IMG_1.JPG"},
      {base, flat, "/Photos", "", original, "/Photos/IMG_2.JPG"},
      {base + "/", deep, "/Photos", "", original, "/Photos/100CANON/IMG_1.JPG"},
      {base, deep, "/Photos", "Trip", one, "/Photos/Trip/IMG_1.JPG"},
      {base, deep, "/Photos", "Trip", original, "/Photos/Trip/100CANON/IMG_1.JPG"},
      {base, deep, "/Photos", "day1/picks", one, "/Photos/day1/picks/IMG_1.JPG"},
      {base, deep, "/Photos", "", by_date("%Y/%Y-%m-%d"), "/Photos/" + utc_date(deep, "%Y/%Y-%m-%d") + "/IMG_1.JPG"},
      {base, deep, "/Photos", "Trip", by_date("%Y%m%d"), "/Photos/Trip/" + utc_date(deep, "%Y%m%d") + "/IMG_1.JPG"},
      {base, deep, "/Photos", "", by_date("%Y %b %d"), "/Photos/" + utc_date(deep, "%Y %b %d") + "/IMG_1.JPG"},
      {base, deep, "/Photos", "", by_date(""), "/Photos/IMG_1.JPG"},
  };
  for (const auto& c : cases) {
    auto got = fs_helpers::get_image_copy_path(c.base, c.image, c.destination, c.subfolder, c.organize);
    ASSERT_TRUE(got.ok()) << c.expected << ": " << got.error().display;
    EXPECT_EQ(fs::path(*got).lexically_normal(), fs::path(c.expected).lexically_normal()) << c.expected;
  }
}

TEST(DestinationPath, RefusesWhatItCannotPlace) {
  TempDir dir;
  write_jpeg(dir / "a" / "bc" / "x.jpg");
  const std::string file = (dir / "a" / "bc" / "x.jpg").string();
  const OrganizeBy one{OrganizeBy::Kind::OneFolder, ""};
  // Whole components only: /a/b does not hold /a/bc/x.jpg.
  auto partial = fs_helpers::get_image_copy_path((dir / "a" / "b").string(), file, "/P", "", one);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().display, "prefix not found");
  for (const char* pattern : {"%Y/%Q", "%Y/%", "%Y-%m-%"}) {
    auto bad = fs_helpers::get_image_copy_path((dir / "a").string(), file, "/P", "", {OrganizeBy::Kind::Date, pattern});
    EXPECT_FALSE(bad.ok()) << pattern;
  }
  auto gone = fs_helpers::get_image_copy_path((dir / "a").string(), (dir / "a" / "none.jpg").string(), "/P", "",
                                              {OrganizeBy::Kind::Date, "%Y"});
  EXPECT_FALSE(gone.ok());
  // A subfolder, or a date's folders, that would lead out of the
  // destination.
  struct Outside {
    std::string subfolder, pattern, error;
  };
  const std::vector<Outside> outside = {
      {"/Elsewhere", "",
       "the subfolder \"/Elsewhere\" is an absolute path; give a folder name inside the chosen folder"},
      {"../x", "", "the subfolder \"../x\" leads outside the chosen folder (\"..\" is not allowed)"},
      {"", "/%Y",
       "the subfolder \"/" + utc_date(file, "%Y") +
           "\" is an absolute path; give a folder name inside the chosen folder"},
      {"", "%Y/../..",
       "the subfolder \"" + utc_date(file, "%Y") + "/../..\" leads outside the chosen folder (\"..\" is not allowed)"},
  };
  for (const auto& c : outside) {
    const OrganizeBy organize = c.pattern.empty() ? one : OrganizeBy{OrganizeBy::Kind::Date, c.pattern};
    auto got = fs_helpers::get_image_copy_path((dir / "a").string(), file, "/P", c.subfolder, organize);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().display, c.error);
  }
}

TEST(DestinationPath, DatesAreUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: local dates differ all day
  ::tzset();
  struct Case {
    int64_t seconds;
    const char* pattern;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {1709681400, "%Y/%Y-%m-%d", "2024/2024-03-05"},  // 2024-03-05T23:30:00Z
      {1709683199, "%Y-%m-%d %H:%M:%S", "2024-03-05 23:59:59"},
      {1709683200, "%Y/%m/%d", "2024/03/06"},  // midnight UTC
      {1704067199, "%Y/%B/%d", "2023/December/31"},
      {1704067200, "%Y/%b %d", "2024/Jan 01"},
      {0, "%Y%m%d", "19700101"},
      {1709681400, "%%Y", "%Y"},
  };
  for (const auto& c : cases) {
    auto got = ingest::format_utc_date(c.seconds, c.pattern);
    ASSERT_TRUE(got.ok()) << c.pattern;
    EXPECT_EQ(*got, c.expected) << c.pattern;
  }
  EXPECT_FALSE(ingest::format_utc_date(0, "%Y/%Q").ok());
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(DestinationPath, BaseFolderIsTheFirstHoldingTheFileAsWholeComponents) {
  EXPECT_EQ(ingest::base_folder_of({"/a/b", "/a/bc"}, "/a/bc/x.jpg"), "/a/bc");
  EXPECT_EQ(ingest::base_folder_of({"/a", "/a/b"}, "/a/b/x.jpg"), "/a");
  EXPECT_EQ(ingest::base_folder_of({"/a/b/"}, "/a/b/x.jpg"), "/a/b/");
  EXPECT_EQ(ingest::base_folder_of({"/x", "/a/b"}, "/a/bc/x.jpg"), std::nullopt);
}

TEST(FileOps, CopyNeverReplacesAndLeavesNoPartialTarget) {
  TempDir dir;
  write_jpeg(dir / "src.jpg", 64, 64, 1);
  write_jpeg(dir / "other.jpg", 32, 32, 2);
  const std::string original = bytes_of(dir / "src.jpg");

  ASSERT_TRUE(ingest::copy_file_exclusive((dir / "src.jpg").string(), (dir / "copy.jpg").string(), false).ok());
  EXPECT_EQ(bytes_of(dir / "copy.jpg"), original);

  const std::string other = bytes_of(dir / "other.jpg");
  auto again = ingest::copy_file_exclusive((dir / "src.jpg").string(), (dir / "other.jpg").string(), false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display, "File exists (os error 17)");
  EXPECT_EQ(bytes_of(dir / "other.jpg"), other);

  auto missing = ingest::copy_file_exclusive((dir / "none.jpg").string(), (dir / "n2.jpg").string(), false);
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(fs::exists(dir / "n2.jpg"));

  // A copy that fails halfway (the file-size limit stands in for a full
  // disk) removes its partial target and keeps the source.
  testing_support::write_file(dir / "big.jpg", std::string(1 << 20, 'x'));
  int status = ingest_testing::in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      64 * 1024, 64 * 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = ingest::copy_file_exclusive((dir / "big.jpg").string(), (dir / "partial.jpg").string(), true);
    return !r.ok() && r.error().display == "File too large (os error 27)";
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(dir / "partial.jpg"));
  EXPECT_EQ(fs::file_size(dir / "big.jpg"), 1u << 20);
}

// A file system that reports one size and gives another number of bytes
// (a camera or card mounted through a user-space file system, a source cut
// short while it is read) must not pass a short copy off as the photo: for
// a move, the source would go. Kernel files stand in for such a source:
// /sys says 4096 bytes and gives a few, /proc says 0 and gives more.
TEST(FileOps, CopyThatDoesNotMatchTheSourcesSizeFailsAndKeepsTheSource) {
  TempDir dir;
  ingest_testing::ShmDir shm;
  size_t tried = 0;
  for (const char* kernel_file : {"/sys/devices/system/cpu/online", "/proc/version"}) {
    struct stat st {};
    if (::stat(kernel_file, &st) != 0 ||
        static_cast<off_t>(testing_support::read_file(kernel_file).size()) == st.st_size)
      continue;
    ++tried;
    SCOPED_TRACE(kernel_file);
    const fs::path target = dir / "library" / "IMG_1.jpg";
    fs::create_directories(target.parent_path());
    for (const bool durable : {false, true}) {
      auto copied = ingest::copy_file_exclusive(kernel_file, target.string(), durable);
      ASSERT_FALSE(copied.ok());
      EXPECT_EQ(copied.error().display, "the copy does not have the size of the source");
      EXPECT_TRUE(fs::is_empty(target.parent_path()));
    }
    // A move of a link to it, on one file system and from another (where
    // the move copies): the link stays, nothing lands at the target.
    std::vector<fs::path> cards = {dir / "card"};
    if (shm.usable_against(dir.path())) cards.push_back(shm.path() / "card");
    for (const auto& card : cards) {
      fs::create_directories(card);
      const fs::path link = card / "IMG_1.jpg";
      fs::create_symlink(kernel_file, link);
      for (const bool later : {false, true}) {
        auto moved = ingest::move_file_no_replace(link.string(), target.string(), later);
        ASSERT_FALSE(moved.ok()) << card;
        EXPECT_EQ(moved.error().display, "the copy does not have the size of the source");
        EXPECT_TRUE(fs::is_symlink(link)) << card;
        EXPECT_TRUE(fs::is_empty(target.parent_path())) << card;
      }
      fs::remove(link);
    }
  }
  if (tried == 0) GTEST_SKIP() << "no kernel file whose size differs from its bytes";
}

// A copy whose process dies halfway (a crash, a kill, the window closed
// mid-ingest) must not leave a cut-off photo under the photo's own name: it
// looks whole, a sync would catalog it, and every later ingest of that photo
// would be refused with "File exists". Nothing the walk takes may remain.
TEST(FileOps, CopyKilledHalfwayLeavesNoPhotoUnderItsName) {
  for (const bool durable : {false, true}) {
    TempDir dir;
    const fs::path source = dir / "card" / "IMG_0001.JPG", library = dir / "library";
    const fs::path target = library / "IMG_0001.JPG";
    fs::create_directories(source.parent_path());
    fs::create_directories(library);
    // A FIFO stands in for a slow card: the copy gets half the bytes and
    // then waits for more until it is killed.
    ASSERT_TRUE(testing_support::kill_reader_halfway(source, 48 * 1024, [&] {
      (void)ingest::copy_file_exclusive(source.string(), target.string(), durable);
    }));

    EXPECT_FALSE(fs::exists(target)) << "durable=" << durable << ": a cut-off copy has the photo's name";
    auto found = fs_helpers::get_dir_image_files(library.string(), true);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty()) << "durable=" << durable << ": " << found->front().image_path;

    // The photo can still be brought there whole.
    fs::remove(source);
    write_jpeg(source, 48, 48, 9);
    ASSERT_TRUE(ingest::copy_file_exclusive(source.string(), target.string(), durable).ok());
    EXPECT_EQ(bytes_of(target), bytes_of(source));
  }
}

// Where a file system has no unnamed files (memory cards), a killed copy
// leaves its hidden temporary; the next copy into that folder removes it,
// and nothing that only looks like one.
TEST(FileOps, NextCopyRemovesOnlyAKilledCopysLeftover) {
  TempDir dir;
  fs::create_directories(dir / "library");
  write_jpeg(dir / "IMG_0002.JPG", 16, 16, 3);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string stale = ".IMG_0001.JPG.korvel-" + std::to_string(gone) + "-0.part";
  const std::string running = ".IMG_0001.JPG.korvel-" + std::to_string(::getpid()) + "-7.part";
  const std::vector<std::string> kept = {running, "IMG_0001.JPG.part", ".IMG_0001.JPG.part"};
  for (const auto& name : kept) testing_support::write_file(dir / "library" / name, "kept");
  testing_support::write_file(dir / "library" / stale, "cut off");
  ASSERT_TRUE(
      ingest::copy_file_exclusive((dir / "IMG_0002.JPG").string(), (dir / "library" / "IMG_0002.JPG").string(), false)
          .ok());
  EXPECT_FALSE(fs::exists(dir / "library" / stale));
  for (const auto& name : kept) EXPECT_EQ(testing_support::read_file(dir / "library" / name), "kept") << name;
  EXPECT_EQ(bytes_of(dir / "library" / "IMG_0002.JPG"), bytes_of(dir / "IMG_0002.JPG"));
}

// Where a file system has no unnamed files, a copy is written under a
// hidden temporary name first. That name must not grow with the photo's:
// every name the file system takes, up to its 255 bytes, is ingested, by
// copy and by a move from another file system, and no temporary is left.
TEST(FileOps, EveryNameTheFileSystemTakesIsCopiedWhereFilesCannotBeUnnamed) {
  TempDir dir;
  ingest_testing::ShmDir shm;
  fs::create_directories(dir / "library");
  write_jpeg(dir / "IMG_0001.JPG", 24, 16, 7);
  const std::string photo = bytes_of(dir / "IMG_0001.JPG");
  std::string skipped;
  std::thread([&] {
    skipped = testing_support::refuse_unnamed_files_in_this_thread();
    if (!skipped.empty()) return;
    int unnamed = ::open((dir / "library").c_str(), O_TMPFILE | O_WRONLY, 0600);
    ASSERT_LT(unnamed, 0) << "the filter lets unnamed files through";
    ASSERT_EQ(errno, EOPNOTSUPP);
    for (size_t length : {size_t{221}, size_t{240}, size_t{255}}) {
      for (bool durable : {false, true}) {
        const std::string name = std::string(length - 5, durable ? 'd' : 'c') + ".JPEG";
        auto copied = ingest::copy_file_exclusive((dir / "IMG_0001.JPG").string(), (dir / "library" / name).string(),
                                                  durable);
        ASSERT_TRUE(copied.ok()) << length << " bytes: " << copied.error().display;
        EXPECT_EQ(bytes_of(dir / "library" / name), photo) << length;
      }
    }
    if (shm.usable_against(dir.path())) {
      write_jpeg(shm.path() / "IMG_0002.JPG", 16, 24, 8);
      const std::string moved_photo = bytes_of(shm.path() / "IMG_0002.JPG");
      const std::string name = std::string(250, 'm') + ".JPEG";
      auto moved = ingest::move_file_no_replace((shm.path() / "IMG_0002.JPG").string(),
                                                (dir / "library" / name).string());
      ASSERT_TRUE(moved.ok()) << moved.error().display;
      EXPECT_TRUE(moved->copied);
      EXPECT_FALSE(fs::exists(shm.path() / "IMG_0002.JPG"));
      EXPECT_EQ(bytes_of(dir / "library" / name), moved_photo);
    }
    // One byte more is refused, as the file system refuses it, and leaves nothing.
    auto too_long = ingest::copy_file_exclusive((dir / "IMG_0001.JPG").string(),
                                                (dir / "library" / (std::string(251, 'x') + ".JPEG")).string(), false);
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().display, "File name too long (os error 36)");
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir / "library")) {
    ++files;
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path().filename();
  }
  EXPECT_EQ(files, shm.usable_against(dir.path()) ? 7u : 6u);
}

TEST(FileOps, MoveOnOneAndAcrossFileSystems) {
  TempDir dir;
  ingest_testing::ShmDir shm;
  write_jpeg(dir / "a.jpg", 40, 40, 3);
  const std::string a = bytes_of(dir / "a.jpg");
  auto same = ingest::move_file_no_replace((dir / "a.jpg").string(), (dir / "moved.jpg").string());
  ASSERT_TRUE(same.ok()) << same.error().display;
  EXPECT_FALSE(same->copied);
  EXPECT_FALSE(fs::exists(dir / "a.jpg"));
  EXPECT_EQ(bytes_of(dir / "moved.jpg"), a);

  // A move onto an existing file keeps both.
  write_jpeg(dir / "b.jpg", 20, 20, 4);
  const std::string b = bytes_of(dir / "b.jpg");
  auto onto = ingest::move_file_no_replace((dir / "b.jpg").string(), (dir / "moved.jpg").string());
  ASSERT_FALSE(onto.ok());
  EXPECT_EQ(onto.error().display, "File exists (os error 17)");
  EXPECT_EQ(bytes_of(dir / "b.jpg"), b);
  EXPECT_EQ(bytes_of(dir / "moved.jpg"), a);

  if (!shm.usable_against(dir.path())) GTEST_SKIP() << "/dev/shm is not another file system here";
  write_jpeg(shm.path() / "c.jpg", 80, 60, 5);
  const std::string c = bytes_of(shm.path() / "c.jpg");
  auto across = ingest::move_file_no_replace((shm.path() / "c.jpg").string(), (dir / "c.jpg").string());
  ASSERT_TRUE(across.ok()) << across.error().display;
  EXPECT_TRUE(across->copied);
  EXPECT_TRUE(across->source_kept.empty());
  EXPECT_FALSE(fs::exists(shm.path() / "c.jpg"));
  EXPECT_EQ(bytes_of(dir / "c.jpg"), c);

  write_jpeg(shm.path() / "d.jpg", 10, 10, 6);
  auto across_onto = ingest::move_file_no_replace((shm.path() / "d.jpg").string(), (dir / "c.jpg").string());
  ASSERT_FALSE(across_onto.ok());
  EXPECT_TRUE(fs::exists(shm.path() / "d.jpg"));
  EXPECT_EQ(bytes_of(dir / "c.jpg"), c);
}

// Moves of many files across file systems flush their copies together:
// such a move stops after the copy, and its source goes only when asked,
// once the copy is durable, and not when it is no longer the photo that
// was copied.
TEST(FileOps, MoveAcrossFileSystemsCanLeaveItsSourceUntilTheCopyIsFlushed) {
  TempDir dir;
  ingest_testing::ShmDir shm;
  if (!shm.usable_against(dir.path())) GTEST_SKIP() << "/dev/shm is not another file system here";
  write_jpeg(shm.path() / "a.jpg", 60, 40, 1);
  write_jpeg(shm.path() / "b.jpg", 60, 40, 2);
  const std::string a = bytes_of(shm.path() / "a.jpg");
  std::map<std::string, ingest::SourceStamp> stamps;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    auto moved = ingest::move_file_no_replace((shm.path() / name).string(), (dir / name).string(), true);
    ASSERT_TRUE(moved.ok()) << moved.error().display;
    EXPECT_TRUE(moved->copied && moved->source_left && moved->source_stamp.taken);
    EXPECT_EQ(bytes_of(shm.path() / name), bytes_of(dir / name));
    stamps[name] = moved->source_stamp;
  }
  ASSERT_TRUE(ingest::make_durable({(dir / "a.jpg").string(), (dir / "b.jpg").string()})[0].ok());
  auto removed = ingest::remove_moved_source((shm.path() / "a.jpg").string(), (dir / "a.jpg").string(),
                                             stamps["a.jpg"]);
  EXPECT_TRUE(removed.removed && !removed.changed) << removed.why;
  EXPECT_FALSE(fs::exists(shm.path() / "a.jpg"));
  EXPECT_EQ(bytes_of(dir / "a.jpg"), a);

  // Written to since it was copied (longer, or in place at the same size
  // once its times show it): it stays, and so does its copy.
  const std::string b = bytes_of(dir / "b.jpg");
  for (const std::string& now : {b + "more", std::string(b.size(), 'x')}) {
    do testing_support::write_file(shm.path() / "b.jpg", now);
    while (ingest::stamp_source((shm.path() / "b.jpg").string()) == stamps["b.jpg"]);
    auto changed = ingest::remove_moved_source((shm.path() / "b.jpg").string(), (dir / "b.jpg").string(),
                                               stamps["b.jpg"]);
    EXPECT_TRUE(changed.changed && !changed.removed);
    EXPECT_EQ(changed.why, "the photo was written to after it was copied (its size or times changed)");
    EXPECT_EQ(bytes_of(shm.path() / "b.jpg"), now);
    EXPECT_EQ(bytes_of(dir / "b.jpg"), b);
  }

  // On one file system a move is a rename and leaves nothing for later.
  write_jpeg(dir / "c.jpg", 20, 20, 3);
  auto renamed = ingest::move_file_no_replace((dir / "c.jpg").string(), (dir / "moved-c.jpg").string(), true);
  ASSERT_TRUE(renamed.ok());
  EXPECT_FALSE(renamed->copied || renamed->source_left);
  EXPECT_FALSE(fs::exists(dir / "c.jpg"));
}

// A moved symbolic link brings the photo it points to. Renamed as a link,
// a relative one would point elsewhere from its new folder (the photo gone
// from the library), and any link would make the library depend on a file
// outside it. The link goes; the photo it pointed to stays untouched.
TEST(FileOps, MovedLinkBringsThePhotoAndLeavesItsTarget) {
  TempDir dir;
  fs::create_directories(dir / "card" / "DCIM");
  fs::create_directories(dir / "library");
  write_jpeg(dir / "card" / "real.jpg", 40, 30, 11);
  const std::string real = bytes_of(dir / "card" / "real.jpg");
  struct Case {
    const char* name;
    fs::path link_to;
  };
  for (const Case& c : {Case{"relative.jpg", "../real.jpg"}, Case{"absolute.jpg", dir / "card" / "real.jpg"}}) {
    const fs::path link = dir / "card" / "DCIM" / c.name, target = dir / "library" / c.name;
    fs::create_symlink(c.link_to, link);
    auto moved = ingest::move_file_no_replace(link.string(), target.string());
    ASSERT_TRUE(moved.ok()) << c.name << ": " << moved.error().display;
    EXPECT_TRUE(moved->copied) << c.name;
    EXPECT_FALSE(fs::is_symlink(target)) << c.name;
    EXPECT_EQ(bytes_of(target), real) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << c.name;
    EXPECT_EQ(bytes_of(dir / "card" / "real.jpg"), real) << c.name;
  }
  // Onto a taken name: nothing moves, the link and both photos stay.
  fs::create_symlink("../real.jpg", dir / "card" / "DCIM" / "relative.jpg");
  auto onto = ingest::move_file_no_replace((dir / "card" / "DCIM" / "relative.jpg").string(),
                                           (dir / "library" / "absolute.jpg").string());
  ASSERT_FALSE(onto.ok());
  EXPECT_EQ(onto.error().display, "File exists (os error 17)");
  EXPECT_TRUE(fs::is_symlink(dir / "card" / "DCIM" / "relative.jpg"));
}

// Files that are entered into the catalog are first flushed, with their
// folders; each file gets its own answer.
TEST(FileOps, MakeDurableAnswersForEachFile) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  for (const char* name : {"a/1.jpg", "a/2.jpg", "b/3.jpg"}) write_jpeg(dir / name, 8, 8, 1);
  auto synced = ingest::make_durable({(dir / "a/1.jpg").string(), (dir / "gone/4.jpg").string(),
                                      (dir / "a/2.jpg").string(), (dir / "b/3.jpg").string()});
  ASSERT_EQ(synced.size(), 4u);
  EXPECT_TRUE(synced[0].ok());
  ASSERT_FALSE(synced[1].ok());
  EXPECT_EQ(synced[1].error().display, "No such file or directory (os error 2)");
  EXPECT_TRUE(synced[2].ok());
  EXPECT_TRUE(synced[3].ok());
  EXPECT_TRUE(ingest::make_durable({}).empty());
}

TEST(FileOps, ReadOnlySourceFolderKeepsEveryPhoto) {
  TempDir dir;
  ingest_testing::ShmDir shm;
  fs::permissions(dir.path(), fs::perms::all);
  fs::create_directories(dir / "card");
  fs::create_directories(dir / "library");
  fs::permissions(dir / "library", fs::perms::all);
  write_jpeg(dir / "card" / "same.jpg", 16, 16, 7);
  const std::string same = bytes_of(dir / "card" / "same.jpg");
  fs::permissions(dir / "card",
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  // On one file system the rename is refused; the photo stays.
  int status = ingest_testing::in_child(
      [&] {
        auto r = ingest::move_file_no_replace((dir / "card" / "same.jpg").string(),
                                              (dir / "library" / "same.jpg").string());
        return !r.ok() && r.error().display == "Permission denied (os error 13)";
      },
      true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bytes_of(dir / "card" / "same.jpg"), same);
  EXPECT_FALSE(fs::exists(dir / "library" / "same.jpg"));

  // From a write-protected card on another file system: the copy is made
  // and the move counts as done, with the source left where it is.
  if (!shm.usable_against(dir.path())) GTEST_SKIP() << "/dev/shm is not another file system here";
  fs::permissions(shm.path(), fs::perms::all);
  write_jpeg(shm.path() / "card" / "ro.jpg", 16, 16, 8);
  const std::string ro = bytes_of(shm.path() / "card" / "ro.jpg");
  fs::permissions(shm.path() / "card",
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  status = ingest_testing::in_child(
      [&] {
        auto r = ingest::move_file_no_replace((shm.path() / "card" / "ro.jpg").string(),
                                              (dir / "library" / "ro.jpg").string());
        return r.ok() && r->copied && r->source_kept == "Permission denied (os error 13)";
      },
      true);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bytes_of(shm.path() / "card" / "ro.jpg"), ro);
  EXPECT_EQ(bytes_of(dir / "library" / "ro.jpg"), ro);
  fs::permissions(shm.path() / "card", fs::perms::owner_all);
}

TEST(CopyOrMoveImage, GivesTheCatalogRecordAndReportsEachFailure) {
  TempDir dir;
  write_jpeg(dir / "card" / "sub" / "IMG_1.JPG");
  auto walked = fs_helpers::get_dir_image_files((dir / "card").string(), true);
  ASSERT_TRUE(walked.ok());
  ASSERT_EQ(walked->size(), 1u);
  const auto& file = walked->front();
  auto settings = ingest_testing::placing_settings(FileDisposition::Kind::Copy, {(dir / "card").string()},
                                                   (dir / "lib").string());
  const auto& d = settings.file_disposition;

  auto copied = ingest::copy_or_move_image(settings, d.organize_by, d.destination, file);
  ASSERT_TRUE(copied.ok()) << copied.error().display;
  EXPECT_EQ(copied->image_path, (dir / "lib" / "sub" / "IMG_1.JPG").string());
  EXPECT_EQ(copied->parent_path, (dir / "lib" / "sub").string());
  EXPECT_EQ(copied->source_image_path, file.image_path);
  EXPECT_EQ(copied->file_created_time, file.file_created_time);
  EXPECT_EQ(bytes_of(copied->image_path), bytes_of(file.image_path));
  // Again onto the copy it made (a run cut short before its catalog rows):
  // the same record, nothing written.
  auto again = ingest::copy_or_move_image(settings, d.organize_by, d.destination, file);
  ASSERT_TRUE(again.ok()) << again.error().display;
  EXPECT_EQ(again->image_path, copied->image_path);
  EXPECT_EQ(bytes_of(copied->image_path), bytes_of(file.image_path));

  struct Case {
    const char* what;
    std::function<void(ingest::IngestSettings&)> change;
    std::string message;
  };
  testing_support::write_file(dir / "blocker", "a file where a folder should go");
  const std::vector<Case> cases = {
      {"another photo at the target",
       [&](ingest::IngestSettings&) { write_jpeg(dir / "lib" / "sub" / "IMG_1.JPG", 16, 16, 5); },
       "Error moving file File exists (os error 17)"},
      {"folder under a file",
       [&](ingest::IngestSettings& s) { s.file_disposition.destination.path = (dir / "blocker").string(); },
       "Not a directory (os error 20)"},
      {"no selected folder holds it",
       [&](ingest::IngestSettings& s) { s.selected_folder_paths = {(dir / "other").string()}; },
       "Image path not found in selected folder paths"},
      {"text prefix only", [&](ingest::IngestSettings& s) { s.selected_folder_paths = {(dir / "car").string()}; },
       "Image path not found in selected folder paths"},
      {"unknown date specifier",
       [](ingest::IngestSettings& s) {
         s.file_disposition.organize_by = {OrganizeBy::Kind::Date, "%Y/%Q"};
       },
       "Error getting destination image path"},
      {"add request", [](ingest::IngestSettings& s) { s.file_disposition.kind = FileDisposition::Kind::Add; },
       "FileDisposition is not Copy or Move"},
  };
  for (const auto& c : cases) {
    auto s = settings;
    c.change(s);
    auto r = ingest::copy_or_move_image(s, s.file_disposition.organize_by, s.file_disposition.destination, file);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().display, c.message) << c.what;
    EXPECT_TRUE(fs::exists(file.image_path)) << c.what;
  }
}

}  // namespace
