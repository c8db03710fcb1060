/*
 * Exercises the folder walk, the one-level listing and the records built from them, on real files
 * in temporary directories. get_dir_entries yields paths with their depth,
 * dir_entry_to_library_file turns one such entry into a record, and get_dir_image_files returns
 * records for the images alone. get_dir_contents is the stricter relative: it reports a folder it
 * cannot open, where the walk simply finds nothing. Names are sorted or put in a map wherever
 * several siblings are compared, because directory order is not fixed.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <map>

#include "support/files_test_support.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using files_testing::names;
using files_testing::sorted;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The extension alone marks an image, whatever its case: every file holds just "x", yet d.CR2 is
// listed and b.txt is not.
TEST(Walk, ImageFilesWithAndWithoutSubfolders) {
  TempDir dir;
  write_file(dir / "a.jpg", "x");
  write_file(dir / "b.txt", "x");
  write_file(dir / "sub/c.png", "x");
  write_file(dir / "sub/deeper/d.CR2", "x");
  write_file(dir / ".hidden.jpg", "x");  // dot-files are images like any other
  auto flat = fs_helpers::get_dir_image_files(dir.path().string(), false);
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(sorted(names(*flat)), (std::vector<std::string>{".hidden.jpg", "a.jpg"}));
  auto deep = fs_helpers::get_dir_image_files(dir.path().string(), true);
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(sorted(names(*deep)), (std::vector<std::string>{".hidden.jpg", "a.jpg", "c.png", "d.CR2"}));
}

TEST(Walk, RecordFields) {
  TempDir dir;
  const struct {
    const char* name;
    const char* base;
    const char* ext;
  } cases[] = {
      {"IMG_0001.JPG", "IMG_0001", "JPG"},
      {"a.tar.jpeg", "a.tar", "jpeg"},
      {"noext", "noext", ""},
  };
  // The split is at the last dot, so "a.tar.jpeg" gives "a.tar" and "jpeg". The extension keeps
  // its case and has no dot. Each entry is built by hand as a child of the root: no link
  // following, depth 1.
  for (const auto& c : cases) {
    write_file(dir / c.name, "x");
    fs_helpers::DirEntry e{dir / c.name, false, 1};
    auto f = fs_helpers::dir_entry_to_library_file(e);
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ(f->original_file_name, c.name);
    EXPECT_EQ(f->base_name, c.base);
    EXPECT_EQ(f->extension, c.ext);
    EXPECT_EQ(f->image_path, (dir / c.name).string());
    // A freshly scanned file is its own source, so both paths start out equal.
    EXPECT_EQ(f->source_image_path, f->image_path);
    EXPECT_EQ(f->parent_path, dir.path().string());
  }
  // ".hidden" has no extension and keeps its whole name as the stem.
  write_file(dir / ".hidden", "x");
  auto h = fs_helpers::dir_entry_to_library_file({dir / ".hidden", false, 1});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->base_name, ".hidden");
  EXPECT_EQ(h->extension, "");
}

TEST(Walk, TimesAreUtcWithCutMilliseconds) {
  TempDir dir;
  write_file(dir / "a.jpg", "x");
  // 2024-03-05T14:07:09.1209 UTC
  struct timespec times[2] = {{1709647629, 120900000}, {1709647629, 120900000}};
  // The first element sets the access time, the second the modification time. 120900000 ns is
  // 120.9 ms, which tells cutting (.120) from rounding (.121).
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.jpg").c_str(), times, 0), 0);
  auto f = fs_helpers::dir_entry_to_library_file({dir / "a.jpg", false, 1});
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->file_modified_time, "2024-03-05T14:07:09.120Z");
  // The birth time is the moment of creation (or the modification time where
  // the file system keeps none): in the same form either way.
  EXPECT_EQ(f->file_created_time.size(), 24u);
  // With 24 characters and a closing Z the value has the shape of "2024-03-05T14:07:09.120Z"; its
  // exact moment cannot be known here.
  EXPECT_EQ(f->file_created_time.back(), 'Z');
  // Rounding would carry 999.999999 ms into the next second; cutting keeps .999.
  EXPECT_EQ(fs_helpers::format_utc_time(0, 999999999), "1970-01-01T00:00:00.999Z");
  // One million nanoseconds is one millisecond, which must be padded to three digits.
  EXPECT_EQ(fs_helpers::format_utc_time(1709596800, 1000000), "2024-03-05T00:00:00.001Z");
}

// The linked folder lives in a second temporary directory, so inside.jpg can turn up only if the
// walk goes through the link.
TEST(Walk, LinksAreNotEntered) {
  TempDir dir;
  TempDir other;
  write_file(other / "inside.jpg", "x");
  write_file(dir / "real.jpg", "x");
  fs::create_directory_symlink(other.path(), dir / "linkdir");
  fs::create_symlink(dir / "real.jpg", dir / "link.jpg");
  fs::create_symlink(dir / "missing.jpg", dir / "dangling.jpg");
  auto files = fs_helpers::get_dir_image_files(dir.path().string(), true);
  ASSERT_TRUE(files.ok());
  // The file link is listed under its own name; the folder link is not
  // entered; the dangling link is skipped.
  EXPECT_EQ(sorted(names(*files)), (std::vector<std::string>{"link.jpg", "real.jpg"}));
  // A root that is a link is followed.
  auto via_link = fs_helpers::get_dir_image_files((dir / "linkdir").string(), true);
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(names(*via_link), (std::vector<std::string>{"inside.jpg"}));
  // A root that is itself an image yields that file.
  auto single = fs_helpers::get_dir_image_files((dir / "real.jpg").string(), false);
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(names(*single), (std::vector<std::string>{"real.jpg"}));
}

// The bytes 0xff and 0xfe never occur in UTF-8. A folder with such a name is skipped along with
// what it holds, so inner.jpg is missing although its own name is valid.
TEST(Walk, NonUtf8NamesAreSkipped) {
  TempDir dir;
  write_file(dir / "good.jpg", "x");
  write_file(dir / std::string("bad\xff.jpg"), "x");
  write_file(dir / std::string("sub\xfe") / "inner.jpg", "x");
  auto files = fs_helpers::get_dir_image_files(dir.path().string(), true);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(names(*files), (std::vector<std::string>{"good.jpg"}));
  auto contents = fs_helpers::get_dir_contents(dir.path().string());
  ASSERT_TRUE(contents.ok());
  ASSERT_EQ(contents->size(), 1u);
  EXPECT_EQ((*contents)[0].original_file_name, "good.jpg");
  // The whole reply serialises.
  EXPECT_NO_THROW(fs_helpers::to_json(*contents).dump());
  // Each invalid byte becomes U+FFFD, which is EF BF BD in UTF-8. The literals are split because
  // "b" is a hex digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(fs_helpers::path_to_string(fs::path(std::string("a\xff"
                                                            "b"))),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Walk, UnreadableFolderIsSkipped) {
  TempDir dir;
  // The check runs as an unprivileged user, because root is not held back by mode bits. That user
  // needs access to the root folder, "open" and a.jpg, so these are opened explicitly.
  fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
  write_file(dir / "open/a.jpg", "x");
  write_file(dir / "closed/b.jpg", "x");
  fs::permissions(dir / "open", fs::perms::all, fs::perm_options::replace);
  fs::permissions(dir / "open/a.jpg", fs::perms::all, fs::perm_options::replace);
  // This must come after b.jpg is written, since the folder can no longer be entered by an
  // ordinary user afterwards.
  fs::permissions(dir / "closed", fs::perms::none, fs::perm_options::replace);
  std::string root = dir.path().string();
  int status = files_testing::run_unprivileged([&] {
    auto files = fs_helpers::get_dir_image_files(root, true);
    // The closed folder costs only its own files: the walk still succeeds and returns a.jpg.
    bool walk_ok = files.ok() && names(*files) == std::vector<std::string>{"a.jpg"};
    auto contents = fs_helpers::get_dir_contents(root + "/closed");
    // Listing the closed folder directly is an error. rfind with position 0 tests for a prefix, so
    // the rest of the message is free.
    bool listing_fails =
        !contents.ok() &&
        contents.error().display.rfind("Could not read dir contents: Os { code: 13, kind: PermissionDenied", 0) == 0;
    return walk_ok && listing_fails;
  });
  EXPECT_EQ(status, 0);
}

TEST(Walk, EntriesDepthFirstWithDepths) {
  TempDir dir;
  write_file(dir / "a/b/c.jpg", "x");
  write_file(dir / "a/d.jpg", "x");
  auto entries = fs_helpers::get_dir_entries(dir.path(), true);
  std::map<std::string, std::pair<std::size_t, std::size_t>> seen;  // path -> (position, depth)
  for (std::size_t i = 0; i < entries.size(); ++i) seen[entries[i].path.string()] = {i, entries[i].depth};
  // The five are the root, a, a/b, a/b/c.jpg and a/d.jpg. Stopping here on a mismatch also
  // protects the access to entries[0] below.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].path, dir.path());
  EXPECT_TRUE(entries[0].follow_links);
  // Indexing the map with a path that was not found would give depth 0, so these checks also prove
  // that the entries exist.
  EXPECT_EQ(seen[(dir / "a").string()].second, 1u);
  EXPECT_EQ(seen[(dir / "a/b/c.jpg").string()].second, 3u);
  // A folder comes before what it holds.
  EXPECT_LT(seen[(dir / "a").string()].first, seen[(dir / "a/d.jpg").string()].first);
  EXPECT_LT(seen[(dir / "a/b").string()].first, seen[(dir / "a/b/c.jpg").string()].first);
  EXPECT_EQ(fs_helpers::get_dir_entries(dir.path(), false).size(), 2u);  // the root and "a"
}

// A missing folder is an empty success for the walk but an error for the listing; callers cannot
// use the walk to find out whether a folder exists.
TEST(Walk, MissingPath) {
  auto files = fs_helpers::get_dir_image_files("/no/such/folder/here", true);
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
  auto contents = fs_helpers::get_dir_contents("/no/such/folder/here");
  ASSERT_FALSE(contents.ok());
  EXPECT_EQ(contents.error().display,
            "Could not read dir contents: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST(DirContents, ListsOneLevel) {
  TempDir dir;
  write_file(dir / ".DS_Store", "x");
  write_file(dir / "Photos/inner.jpg", "x");
  write_file(dir / "x.jpg", "x");
  fs::create_directory_symlink(dir / "Photos", dir / "Link");
  auto contents = fs_helpers::get_dir_contents(dir.path().string());
  ASSERT_TRUE(contents.ok());
  // Four names are on disk, but .DS_Store is left out and inner.jpg lies one level too deep.
  ASSERT_EQ(contents->size(), 3u);
  std::map<std::string, bool> is_dir;
  for (const auto& c : *contents) {
    is_dir[c.original_file_name] = c.is_directory;
    EXPECT_EQ(c.path, (dir / c.original_file_name).string());
    EXPECT_FALSE(c.item_count.has_value());
  }
  // A link to a folder counts as no directory, in line with the walk, which does not enter it.
  EXPECT_EQ(is_dir, (std::map<std::string, bool>{{"Link", false}, {"Photos", true}, {"x.jpg", false}}));
  Json j = fs_helpers::to_json((*contents)[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The keys are compared as an ordered list, so reordering them in to_json breaks the test. The
  // unset item_count is written as null, not left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"original_file_name", "path", "is_directory", "item_count"}));
  EXPECT_TRUE(j["item_count"].is_null());
}

TEST(LibraryFileJson, KeysInOrderAndRoundTrip) {
  fs_helpers::LibraryFile f{"a.jpg",    "a",          "jpg", "2024-01-01T00:00:00.000Z", "2024-01-02T00:00:00.000Z",
                            "/p/a.jpg", "/src/a.jpg", "/p"};
  Json j = fs_helpers::to_json(f);
  EXPECT_EQ(
      j.dump(),
      R"({"original_file_name":"a.jpg","base_name":"a","extension":"jpg","file_created_time":"2024-01-01T00:00:00.000Z","file_modified_time":"2024-01-02T00:00:00.000Z","image_path":"/p/a.jpg","source_image_path":"/src/a.jpg","parent_path":"/p"})");
  auto back = fs_helpers::library_file_from_json(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, f);
  // A record lacking a key is refused rather than filled with a default.
  j.erase("parent_path");
  EXPECT_FALSE(fs_helpers::library_file_from_json(j).ok());
}

}  // namespace
