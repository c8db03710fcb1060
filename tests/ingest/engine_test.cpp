// The ingest engine against a real catalog file and real photo files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/runtime.hpp"
#include "db/db.hpp"
#include "intake/insert.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "ingest/engine.hpp"
#include "ingest/file_ops.hpp"
#include "ingest/sync.hpp"
#include "ingest_test_support.hpp"
#include "support/catalog_environment.hpp"
#include "semantic_search/vector_index.hpp"

namespace fs = std::filesystem;
using ingest::FileDisposition;
using ingest::OrganizeBy;
using ingest_testing::bytes_of;
using ingest_testing::Recorder;
using ingest_testing::write_jpeg;
using testing_support::TempDir;

namespace {

const auto* const catalog = testing_support::add_catalog_environment("korvel-ingest-catalog");

struct Row {
  std::string image_path, source_image_path;
};
std::vector<Row> catalog_rows_below(const fs::path& folder) {
  db::Query q(
      "select l.image_path, l.source_image_path from image i join library_file l on i.library_file_id = l.id "
      "where l.image_path like ? or l.source_image_path like ? order by l.image_path");
  q.bind(folder.string() + "/%").bind(folder.string() + "/%");
  auto rows = db::get_read_pool().fetch_all(q);
  EXPECT_TRUE(rows.ok());
  std::vector<Row> out;
  for (const auto& r : *rows) out.push_back({*r.text("image_path"), *r.text("source_image_path")});
  return out;
}

std::vector<fs::path> make_photos(const fs::path& folder, size_t n, const std::string& prefix = "IMG_") {
  std::vector<fs::path> out;
  for (size_t i = 0; i < n; ++i) {
    fs::path p = folder / (i % 2 ? "sub" : "") / (prefix + std::to_string(i) + ".jpg");
    write_jpeg(p, 16, 16, static_cast<uint32_t>(i));
    out.push_back(p);
  }
  return out;
}

void expect_shape(const std::vector<Json>& payloads) {
  ASSERT_GE(payloads.size(), 2u);
  EXPECT_EQ(payloads.front(), Json::array({Json::array(), 3.0}));
  EXPECT_EQ(payloads.back(), Json::array({Json::array(), 100.0}));
  for (size_t i = 1; i + 1 < payloads.size(); ++i) {
    EXPECT_FALSE(payloads[i][0].empty());
    EXPECT_LT(payloads[i][1].get<double>(), 100.0);
    EXPECT_GE(payloads[i][1].get<double>(), 3.0);
  }
}

TEST(IngestEngine, CopyMoveAndAddFillTheCatalogAndARepeatAddsNothing) {
  TempDir dir;
  ingest_testing::ShmDir shm;
  struct Case {
    const char* what;
    FileDisposition::Kind kind;
    fs::path source;
    bool source_stays;
  };
  std::vector<Case> cases = {{"copy", FileDisposition::Kind::Copy, dir / "card-copy", true},
                             {"move", FileDisposition::Kind::Move, dir / "card-move", false},
                             {"add", FileDisposition::Kind::Add, dir / "card-add", true}};
  if (shm.usable_against(dir.path()))
    cases.push_back({"move across file systems", FileDisposition::Kind::Move, shm.path() / "card", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto photos = make_photos(c.source, 6);
    std::map<std::string, std::string> bytes;
    for (const auto& p : photos) bytes[p.string()] = bytes_of(p);
    const fs::path library = dir / (std::string("library-") + c.what);
    auto settings = c.kind == FileDisposition::Kind::Add
                        ? ingest_testing::add_settings({c.source.string()})
                        : ingest_testing::placing_settings(c.kind, {c.source.string()}, library.string());
    Recorder rec;
    ASSERT_TRUE(ingest::ingest_images(rec.events(), settings).ok());
    expect_shape(rec.payloads());
    auto results = rec.results();
    ASSERT_EQ(results.size(), photos.size());

    auto rows = catalog_rows_below(c.kind == FileDisposition::Kind::Add ? c.source : library);
    ASSERT_EQ(rows.size(), photos.size());
    for (const auto& row : rows) {
      ASSERT_TRUE(bytes.count(row.source_image_path)) << row.source_image_path;
      EXPECT_EQ(bytes_of(row.image_path), bytes[row.source_image_path]);
      EXPECT_EQ(fs::exists(row.source_image_path), c.source_stays);
      if (c.kind == FileDisposition::Kind::Add) {
        EXPECT_EQ(row.image_path, row.source_image_path);
      } else {
        fs::path rel = fs::path(row.source_image_path).lexically_relative(c.source);
        EXPECT_EQ(row.image_path, (library / rel).string());
      }
    }
    std::set<std::string> ok_paths;
    for (const auto& r : results) {
      ok_paths.insert(r.at("Ok").at(1).get<std::string>());
      EXPECT_FALSE(r.contains("duplicate")) << r;
    }
    EXPECT_EQ(ok_paths.size(), photos.size());

    // The same request again: every file is found by its source path and
    // answered as the image it is, marked as left out; no row is added and
    // nothing is copied.
    Recorder again;
    ASSERT_TRUE(ingest::ingest_images(again.events(), settings).ok());
    if (c.source_stays) {
      auto repeat = again.results();
      ASSERT_EQ(repeat.size(), photos.size());
      for (const auto& r : repeat) {
        EXPECT_TRUE(ok_paths.count(r.at("Ok").at(1).get<std::string>())) << r;
        EXPECT_EQ(r.value("duplicate", false), true) << r;
      }
    } else {
      EXPECT_TRUE(again.payloads().empty());  // the sources are gone: nothing to ingest
    }
    EXPECT_EQ(catalog_rows_below(c.kind == FileDisposition::Kind::Add ? c.source : library).size(), photos.size());
    if (c.kind != FileDisposition::Kind::Add) {
      size_t files = 0;
      for (auto& e : fs::recursive_directory_iterator(library)) files += e.is_regular_file();
      EXPECT_EQ(files, photos.size());
    }
  }
}

TEST(IngestEngine, CollisionsAndUnwritableTargetsLoseNoPhoto) {
  TempDir dir;
  // Two files named alike land in one folder; a third finds a stranger's
  // file at its target.
  write_jpeg(dir / "card" / "a" / "IMG_1.jpg", 16, 16, 1);
  write_jpeg(dir / "card" / "b" / "IMG_1.jpg", 16, 16, 2);
  write_jpeg(dir / "card" / "IMG_2.jpg", 16, 16, 3);
  write_jpeg(dir / "lib" / "IMG_2.jpg", 16, 16, 4);
  const std::string stranger = bytes_of(dir / "lib" / "IMG_2.jpg");
  for (auto kind : {FileDisposition::Kind::Copy, FileDisposition::Kind::Move}) {
    SCOPED_TRACE(kind == FileDisposition::Kind::Copy ? "copy" : "move");
    std::map<std::string, std::string> before;
    for (auto& e : fs::recursive_directory_iterator(dir / "card"))
      if (e.is_regular_file()) before[e.path().string()] = bytes_of(e.path());
    auto settings = ingest_testing::placing_settings(kind, {(dir / "card").string()}, (dir / "lib").string(),
                                                     OrganizeBy::Kind::OneFolder);
    Recorder rec;
    ASSERT_TRUE(ingest::ingest_images(rec.events(), settings).ok());
    auto results = rec.results();
    ASSERT_EQ(results.size(), before.size());
    const std::string prefix = kind == FileDisposition::Kind::Copy
                                   ? "Error copying file \"Error moving file File exists"
                                   : "Error moving file \"Error moving file File exists";
    size_t failed = 0;
    for (const auto& r : results)
      if (r.contains("Err")) {
        ++failed;
        EXPECT_EQ(r["Err"]["msg"].get<std::string>().rfind(prefix, 0), 0u) << r;
        // The failure names the photo, which is still where it was.
        const std::string source = r["Err"]["image_path"].get<std::string>();
        ASSERT_TRUE(before.count(source)) << r;
        EXPECT_EQ(bytes_of(source), before[source]) << r;
      }
    EXPECT_EQ(failed, 2u);  // the second IMG_1.jpg and IMG_2.jpg
    EXPECT_EQ(bytes_of(dir / "lib" / "IMG_2.jpg"), stranger);
    // Every photo is still at its source or has an identical copy.
    for (const auto& [path, bytes] : before) {
      bool at_source = fs::exists(path) && bytes_of(path) == bytes;
      fs::path target = dir / "lib" / fs::path(path).filename();
      bool at_target = fs::exists(target) && bytes_of(target) == bytes;
      EXPECT_TRUE(at_source || at_target) << path;
    }
    fs::remove(dir / "lib" / "IMG_1.jpg");
    for (const auto& [path, bytes] : before)
      if (!fs::exists(path)) testing_support::write_file(path, bytes);
    db::Query wipe("DELETE FROM library_file WHERE image_path like ?");
    wipe.bind((dir / "%").string());
    ASSERT_TRUE(db::get_write_pool().execute(wipe).ok());
  }

  // A target folder that cannot be created fails every file and keeps it.
  testing_support::write_file(dir / "blocker", "x");
  auto settings = ingest_testing::placing_settings(FileDisposition::Kind::Move, {(dir / "card").string()},
                                                   (dir / "blocker").string());
  Recorder rec;
  ASSERT_TRUE(ingest::ingest_images(rec.events(), settings).ok());
  auto results = rec.results();
  ASSERT_EQ(results.size(), 3u);
  std::set<std::string> named;
  for (const auto& r : results) {
    EXPECT_EQ(r["Err"]["msg"], "Error moving file \"Not a directory (os error 20)\"") << r;
    named.insert(r["Err"]["image_path"].get<std::string>());
  }
  EXPECT_EQ(named, (std::set<std::string>{(dir / "card" / "a" / "IMG_1.jpg").string(),
                                          (dir / "card" / "b" / "IMG_1.jpg").string(),
                                          (dir / "card" / "IMG_2.jpg").string()}));
  EXPECT_TRUE(fs::exists(dir / "card" / "a" / "IMG_1.jpg"));
  EXPECT_TRUE(fs::exists(dir / "card" / "b" / "IMG_1.jpg"));
  EXPECT_TRUE(fs::exists(dir / "card" / "IMG_2.jpg"));
}

// A copy or move needs a destination folder that names one place: an empty
// or relative one would put the photos wherever the program happens to run
// (the home folder, "/"), off the card and, with paths that depend on that
// folder, out of the catalog. The request is refused before a file moves.
TEST(IngestEngine, DestinationThatIsNoAbsoluteFolderIsRefusedBeforeAnythingMoves) {
  TempDir dir;
  const auto photos = make_photos(dir / "card", 3);
  std::map<std::string, std::string> before;
  for (const auto& p : photos) before[p.string()] = bytes_of(p);
  fs::create_directories(dir / "cwd");
  const fs::path was = fs::current_path();
  fs::current_path(dir / "cwd");
  for (auto kind : {FileDisposition::Kind::Copy, FileDisposition::Kind::Move}) {
    for (const std::string destination : {"", "lib", "./lib", "../lib"}) {
      SCOPED_TRACE((kind == FileDisposition::Kind::Copy ? "copy to \"" : "move to \"") + destination + "\"");
      auto settings = ingest_testing::placing_settings(kind, {(dir / "card").string()}, destination,
                                                       OrganizeBy::Kind::OneFolder);
      Recorder rec;
      auto done = ingest::ingest_images(rec.events(), settings);
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().display,
                "the destination folder " + utils::debug_quoted(destination) + " is not an absolute path");
      EXPECT_TRUE(rec.payloads().empty());
      for (const auto& [path, bytes] : before) EXPECT_EQ(bytes_of(path), bytes) << path;
      EXPECT_TRUE(fs::is_empty(dir / "cwd"));
      EXPECT_FALSE(fs::exists(dir / "lib"));
    }
  }
  fs::current_path(was);
  EXPECT_TRUE(catalog_rows_below(dir.path()).empty());
}

TEST(IngestEngine, EveryFileGivesExactlyOneResult) {
  TempDir dir;
  for (size_t n : {1u, 4u, 5u, 7u, 61u, 150u, 311u}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const fs::path card = dir / ("card" + std::to_string(n)), lib = dir / ("lib" + std::to_string(n));
    auto photos = make_photos(card, n);
    // Every seventh file finds its target taken.
    size_t expected_failures = 0;
    for (size_t i = 0; i < n; i += 7, ++expected_failures)
      testing_support::write_file(lib / photos[i].lexically_relative(card), "taken");
    auto settings = ingest_testing::placing_settings(FileDisposition::Kind::Copy, {card.string()}, lib.string());
    Recorder rec;
    ASSERT_TRUE(ingest::ingest_images(rec.events(), settings).ok());
    expect_shape(rec.payloads());
    auto results = rec.results();
    EXPECT_EQ(results.size(), n);
    std::set<std::string> ok;
    size_t failures = 0;
    for (const auto& r : results) {
      if (r.contains("Ok")) ok.insert(r["Ok"][1].get<std::string>());
      else ++failures;
    }
    EXPECT_EQ(failures, expected_failures);
    EXPECT_EQ(ok.size(), n - expected_failures);
    double last = 0;
    for (const auto& p : rec.payloads()) {
      EXPECT_GE(p[1].get<double>(), last);
      last = p[1].get<double>();
    }
  }
}

TEST(IngestEngine, CancelStopsBeforeTheNextFileAndEndsWithTheFinalEvent) {
  TempDir dir;
  // More files than can be under way while the page handles the first
  // result event: the first commit's and the next one's, the catalog
  // pipeline's queue, and two groups in each worker's hands (one being
  // flushed, one being copied). The page's cancel, sent from that event,
  // lands while later files wait for room, however fast the disk is.
  const size_t n = 2 * ingest::kCommitFiles + intake::InsertStream::kWindow +
                   2 * ingest::kPlaceGroup * ingest::physical_core_count() + 100;
  auto photos = make_photos(dir / "card", n);
  auto settings = ingest_testing::placing_settings(FileDisposition::Kind::Copy, {(dir / "card").string()},
                                                   (dir / "lib").string());
  Recorder rec;
  rec.cancel_after(2);  // the first batch has arrived
  ASSERT_TRUE(ingest::ingest_images(rec.events(), settings).ok());
  expect_shape(rec.payloads());
  auto results = rec.results();
  EXPECT_GE(results.size(), 5u);
  EXPECT_LT(results.size(), n);
  EXPECT_EQ(rec.listening(), 0);  // the listener went with the ingest
  // Whatever was copied is whole, and each result names a copied file.
  size_t copied = 0;
  for (const auto& p : photos) {
    fs::path target = dir / "lib" / p.lexically_relative(dir / "card");
    if (!fs::exists(target)) continue;
    ++copied;
    EXPECT_EQ(bytes_of(target), bytes_of(p));
  }
  EXPECT_EQ(copied, results.size());
}

// A move from another file system (a card) copies each group of photos,
// flushes the group, and only then removes the group's sources: when the
// page hears of a photo, its source is gone and its copy whole. A cancel
// finishes the group under way, so afterwards each photo is in exactly
// one place, and at its target exactly when its result said so.
TEST(IngestEngine, MoveAcrossFileSystemsReportsAPhotoOnceItIsAtItsTargetAlone) {
  TempDir dir;
  ingest_testing::ShmDir shm;
  if (!shm.usable_against(dir.path())) GTEST_SKIP() << "/dev/shm is not another file system here";
  struct Case {
    const char* what;
    size_t files;
    size_t cancel_after;  // events; 0: never
  };
  // Enough files for the cancel to land while later files wait (as in the
  // cancel test above).
  const size_t many = 2 * ingest::kCommitFiles + intake::InsertStream::kWindow +
                      2 * ingest::kPlaceGroup * ingest::physical_core_count() + 100;
  for (const Case& c : {Case{"whole", 3 * ingest::kPlaceGroup + 5, 0}, Case{"cancelled", many, 2}}) {
    SCOPED_TRACE(c.what);
    const fs::path card = shm.path() / c.what, library = dir / c.what;
    std::map<std::string, std::string> photos;  // path below the card -> bytes
    for (const auto& p : make_photos(card, c.files)) photos[p.lexically_relative(card).string()] = bytes_of(p);
    std::mutex mu;
    std::vector<std::string> early;  // photos the page heard of while their source was there or their copy not whole
    std::set<std::string> reported;
    Recorder rec;
    rec.inspect([&](const Json& payload) {
      for (const auto& r : payload[0]) {
        if (!r.contains("Ok")) continue;
        const std::string rel = fs::path(r["Ok"][1].get<std::string>()).lexically_relative(library).string();
        std::lock_guard lock(mu);
        reported.insert(rel);
        if (fs::exists(card / rel) || !photos.count(rel) || bytes_of(library / rel) != photos[rel])
          early.push_back(rel);
      }
    });
    if (c.cancel_after) rec.cancel_after(c.cancel_after);
    auto settings = ingest_testing::placing_settings(FileDisposition::Kind::Move, {card.string()}, library.string());
    ASSERT_TRUE(ingest::ingest_images(rec.events(), settings).ok());
    expect_shape(rec.payloads());
    EXPECT_TRUE(early.empty()) << early.size() << " early, the first " << early.front();
    auto results = rec.results();
    EXPECT_EQ(results.size(), reported.size());  // no failures, none twice
    if (c.cancel_after) EXPECT_LT(results.size(), c.files);
    else EXPECT_EQ(results.size(), c.files);
    for (const auto& [rel, bytes] : photos) {
      const bool at_source = fs::exists(card / rel), at_target = fs::exists(library / rel);
      EXPECT_NE(at_source, at_target) << rel;
      EXPECT_EQ(at_target, reported.count(rel) == 1) << rel;
      EXPECT_EQ(bytes_of(at_target ? library / rel : card / rel), bytes) << rel;
    }
    EXPECT_EQ(catalog_rows_below(library).size(), reported.size());
  }
}

// The sources of a move across file systems go only once their copies are
// flushed: where the flush fails (here the target folder cannot be opened
// to flush it), each copy goes and each source stays.
TEST(IngestEngine, MoveAcrossFileSystemsWhoseCopiesCannotBeFlushedKeepsEverySource) {
  TempDir dir;
  ingest_testing::ShmDir shm;
  if (!shm.usable_against(dir.path())) GTEST_SKIP() << "/dev/shm is not another file system here";
  const fs::path card = shm.path() / "card", library = dir / "library";
  auto made = make_photos(card, 3);
  std::map<std::string, std::string> photos;
  for (const auto& p : made) photos[p.string()] = bytes_of(p);
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(shm.path(), fs::perms::all);
  fs::permissions(card, fs::perms::all);
  fs::permissions(card / "sub", fs::perms::all);
  // Files can be made in it, but it cannot be opened (and so not flushed).
  fs::create_directories(library);
  fs::permissions(library, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                               fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
  auto settings = ingest_testing::placing_settings(FileDisposition::Kind::Move, {card.string()}, library.string(),
                                                   OrganizeBy::Kind::OneFolder);
  settings.ingest_suspected_duplicates = true;  // no catalog look-up in the child
  auto walked = fs_helpers::get_dir_image_files(card.string(), true);
  ASSERT_TRUE(walked.ok());
  ASSERT_EQ(walked->size(), 3u);
  const int status = ingest_testing::in_child(
      [&] {
        for (const auto& file : *walked) {
          auto r = ingest::ingest_image(settings, file);
          if (r.ok || r.msg != "Error moving file \"Error moving file Permission denied (os error 13)\"") return false;
        }
        return true;
      },
      true);
  EXPECT_EQ(status, 0);
  fs::permissions(library, fs::perms::all);
  EXPECT_TRUE(fs::is_empty(library));
  for (const auto& [path, bytes] : photos) EXPECT_EQ(bytes_of(path), bytes) << path;
}

std::string with_byte_changed(std::string bytes, size_t at) {
  // A byte of the compressed data, changed so that it makes no marker.
  while ((static_cast<uint8_t>(bytes[at]) & 0xF0) == 0xF0 || static_cast<uint8_t>(bytes[at - 1]) == 0xFF) ++at;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

std::vector<std::pair<int64_t, std::string>> ok_results(Recorder& rec) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& r : rec.results()) {
    EXPECT_TRUE(r.contains("Ok")) << r;
    if (r.contains("Ok")) out.emplace_back(r["Ok"][0].get<int64_t>(), r["Ok"][1].get<std::string>());
  }
  return out;
}

size_t files_below(const fs::path& folder) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(folder)) n += e.is_regular_file();
  return n;
}

// Cards reuse their paths (a formatted card, a reset counter, a second
// body): a new photo at the path of one already ingested is ingested as a
// photo of its own, never reported as the earlier one, which the
// photographer would take as leave to wipe the card.
TEST(IngestEngine, ANewPhotoAtAReusedCardPathIsIngestedAsItsOwn) {
  TempDir dir;
  struct Case {
    const char* what;
    FileDisposition::Kind kind;
    std::function<std::string(const std::string&)> new_photo;  // from the earlier photo's bytes
  };
  const Case cases[] = {
      {"another size", FileDisposition::Kind::Copy,
       [&](const std::string&) {
         write_jpeg(dir / "other.jpg", 300, 300, 7);
         return bytes_of(dir / "other.jpg");
       }},
      {"the same size, other leading bytes", FileDisposition::Kind::Move,
       [](const std::string& a) { return with_byte_changed(a, 20000); }},
      {"the same size, other trailing bytes", FileDisposition::Kind::Copy,
       [](const std::string& a) { return with_byte_changed(a, a.size() - 200); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path card = dir / ("card" + std::to_string(n)), lib = dir / ("lib" + std::to_string(n++));
    const fs::path photo = card / "DCIM" / "100CANON" / "IMG_0001.JPG";
    write_jpeg(photo, 400, 400, 1);
    const std::string earlier_bytes = bytes_of(photo);
    ASSERT_GT(earlier_bytes.size(), 2 * ingest::kEarlierCopyWindow);
    auto by_tree = ingest_testing::placing_settings(FileDisposition::Kind::Copy, {card.string()}, lib.string());
    Recorder first;
    ASSERT_TRUE(ingest::ingest_images(first.events(), by_tree).ok());
    const auto earlier = ok_results(first);
    ASSERT_EQ(earlier.size(), 1u);
    ASSERT_EQ(earlier[0].second, (lib / "DCIM" / "100CANON" / "IMG_0001.JPG").string());

    const std::string new_bytes = c.new_photo(earlier_bytes);
    ASSERT_NE(new_bytes, earlier_bytes);
    testing_support::write_file(photo, new_bytes);

    // Its target is taken by the earlier copy: that is its failure, and
    // the new photo stays on the card.
    by_tree.file_disposition.kind = c.kind;
    Recorder collides;
    ASSERT_TRUE(ingest::ingest_images(collides.events(), by_tree).ok());
    auto results = collides.results();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].contains("Err")) << results[0];
    const std::string prefix = std::string(c.kind == FileDisposition::Kind::Copy ? "Error copying file "
                                                                                 : "Error moving file ") +
                               "\"Error moving file File exists";
    EXPECT_EQ(results[0]["Err"]["msg"].get<std::string>().rfind(prefix, 0), 0u) << results[0];
    EXPECT_EQ(bytes_of(photo), new_bytes);
    EXPECT_EQ(bytes_of(earlier[0].second), earlier_bytes);
    EXPECT_EQ(catalog_rows_below(lib).size(), 1u);

    // Into a free target it goes in as a new image beside the earlier one.
    auto one_folder = ingest_testing::placing_settings(c.kind, {card.string()}, lib.string(),
                                                       OrganizeBy::Kind::OneFolder);
    Recorder placed;
    ASSERT_TRUE(ingest::ingest_images(placed.events(), one_folder).ok());
    const auto now = ok_results(placed);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].first, earlier[0].first);
    EXPECT_EQ(now[0].second, (lib / "IMG_0001.JPG").string());
    EXPECT_EQ(bytes_of(now[0].second), new_bytes);
    EXPECT_EQ(bytes_of(earlier[0].second), earlier_bytes);
    EXPECT_EQ(fs::exists(photo), c.kind == FileDisposition::Kind::Copy);
    const auto rows = catalog_rows_below(lib);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row.source_image_path, photo.string());

    // The card once more: the photo is found as its own copy, whichever of
    // the two images the catalog names first, and nothing is copied.
    if (c.kind == FileDisposition::Kind::Copy) {
      for (const auto* settings : {&by_tree, &one_folder}) {
        Recorder again;
        ASSERT_TRUE(ingest::ingest_images(again.events(), *settings).ok());
        EXPECT_EQ(ok_results(again), now);
      }
      EXPECT_EQ(files_below(lib), 2u);
      EXPECT_EQ(catalog_rows_below(lib).size(), 2u);
    }
  }
}

// Where the earlier copy cannot be examined (deleted outside the program,
// or its disk not mounted) nothing shows that the card's file is that
// photo: it is ingested again, whole, rather than reported as ingested and
// then lost when the card is formatted.
TEST(IngestEngine, APathWhoseEarlierCopyCannotBeExaminedIsIngestedAgain) {
  struct Case {
    const char* what;
    FileDisposition::Kind kind;
    std::function<void(const fs::path& earlier_copy, const fs::path& library)> hide;
  };
  const Case cases[] = {
      {"the earlier copy deleted", FileDisposition::Kind::Copy,
       [](const fs::path& copy, const fs::path&) { fs::remove(copy); }},
      {"the library's disk not mounted", FileDisposition::Kind::Move,
       [](const fs::path&, const fs::path& library) { fs::remove_all(library); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path photo = dir / "card" / "IMG_0001.JPG";
    write_jpeg(photo, 64, 64, 1);
    auto settings = ingest_testing::placing_settings(FileDisposition::Kind::Copy, {(dir / "card").string()},
                                                     (dir / "lib").string());
    Recorder first;
    ASSERT_TRUE(ingest::ingest_images(first.events(), settings).ok());
    const auto earlier = ok_results(first);
    ASSERT_EQ(earlier.size(), 1u);
    c.hide(earlier[0].second, dir / "lib");
    write_jpeg(photo, 80, 80, 2);
    const std::string new_bytes = bytes_of(photo);
    settings.file_disposition.kind = c.kind;
    Recorder again;
    ASSERT_TRUE(ingest::ingest_images(again.events(), settings).ok());
    const auto now = ok_results(again);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].second, earlier[0].second);
    EXPECT_EQ(bytes_of(now[0].second), new_bytes);
    EXPECT_EQ(fs::exists(photo), c.kind == FileDisposition::Kind::Copy);
    EXPECT_EQ(files_below(dir / "lib"), 1u);
    EXPECT_EQ(catalog_rows_below(dir / "lib").size(), 1u);
  }
}

// Files added where they lie are the catalog's own files: a re-run of the
// add and a synchronisation find each of them, even one edited since, and
// add no row.
TEST(IngestEngine, AddedFilesAreFoundAgainByAReRunAndASync) {
  TempDir dir;
  const fs::path card = dir / "photos";
  auto photos = make_photos(card, 4);
  Recorder first;
  ASSERT_TRUE(ingest::ingest_images(first.events(), ingest_testing::add_settings({card.string()})).ok());
  auto added = ok_results(first);
  ASSERT_EQ(added.size(), 4u);
  std::sort(added.begin(), added.end());
  {
    std::ofstream edit(photos[1], std::ios::binary | std::ios::app);
    edit << "an editor's trailer";
  }
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "add again");
    Recorder again;
    ASSERT_TRUE((sync ? ingest::sync_folder_with_file_system(again.events(), card.string())
                      : ingest::ingest_images(again.events(), ingest_testing::add_settings({card.string()})))
                    .ok());
    auto found = ok_results(again);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, added);
    EXPECT_EQ(catalog_rows_below(card).size(), 4u);
  }
}

// A card selected with a folder of its own (the card and its DCIM folder):
// each photo is ingested and reported once.
TEST(IngestEngine, OverlappingSelectedFoldersGiveEachPhotoOnce) {
  TempDir dir;
  const fs::path card = dir / "card";
  make_photos(card / "DCIM", 3);
  write_jpeg(card / "top.jpg", 16, 16, 9);
  auto settings = ingest_testing::placing_settings(FileDisposition::Kind::Copy,
                                                   {card.string(), (card / "DCIM").string(), card.string()},
                                                   (dir / "lib").string());
  Recorder rec;
  ASSERT_TRUE(ingest::ingest_images(rec.events(), settings).ok());
  expect_shape(rec.payloads());
  std::set<std::string> paths;
  for (const auto& [id, path] : ok_results(rec)) paths.insert(path);
  EXPECT_EQ(rec.results().size(), 4u);
  EXPECT_EQ(paths,
            (std::set<std::string>{(dir / "lib" / "top.jpg").string(), (dir / "lib" / "DCIM" / "IMG_0.jpg").string(),
                                   (dir / "lib" / "DCIM" / "sub" / "IMG_1.jpg").string(),
                                   (dir / "lib" / "DCIM" / "IMG_2.jpg").string()}));
}

// Tasks that hold every running slot of the runtime while they wait
// outside it (for a lock here, as for a catalog connection) hold no ingest
// up: its progress goes out while they wait, and it ends.
TEST(IngestEngine, AnIngestEndsWhileTheRuntimesSlotsWaitOutsideIt) {
  TempDir dir;
  const size_t n = 40;  // results for more than the progress queue holds
  make_photos(dir / "card", n);
  struct Held {
    std::mutex lock;
    std::atomic<size_t> waiting{0};
  };
  auto held = std::make_shared<Held>();
  std::unique_lock hold(held->lock);
  for (size_t i = 0; i < platform::rt::running_bound(); ++i)
    platform::rt::spawn([held] {
      ++held->waiting;
      std::lock_guard wait(held->lock);
    });
  while (held->waiting.load() < platform::rt::running_bound())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Recorder rec;
  auto settings = ingest_testing::placing_settings(FileDisposition::Kind::Copy, {(dir / "card").string()},
                                                   (dir / "library").string());
  auto done = std::async(std::launch::async, [&] { return ingest::ingest_images(rec.events(), settings).ok(); });
  const bool ended = done.wait_for(std::chrono::minutes(3)) == std::future_status::ready;
  const size_t results = rec.results().size();
  hold.unlock();  // an ingest that hung ends now, so the test ends too
  EXPECT_TRUE(ended) << "the ingest did not end while the runtime's slots were held";
  EXPECT_EQ(results, n) << "progress sent while the runtime's slots were held";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(catalog_rows_below(dir / "library").size(), n);
}

TEST(IngestEngine, NothingToIngestSendsNoEvent) {
  TempDir dir;
  testing_support::write_file(dir / "card" / "notes.txt", "no photo");
  write_jpeg(dir / "card" / "x.jpg");
  Recorder rec;
  auto empty = ingest_testing::add_settings({(dir / "card" / "none").string()});
  ASSERT_TRUE(ingest::ingest_images(rec.events(), empty).ok());
  auto unselected = ingest_testing::add_settings({(dir / "card").string()});
  unselected.selected_images = {(dir / "card" / "y.jpg").string()};
  ASSERT_TRUE(ingest::ingest_images(rec.events(), unselected).ok());
  EXPECT_TRUE(rec.payloads().empty());
  EXPECT_EQ(rec.listening(), 0);
}

TEST(IngestEngine, WorkersPerFilesAndCores) {
  struct Case {
    size_t n;
    unsigned cores;
    size_t workers, chunk;
  };
  for (const auto& c : {Case{100, 8, 3, 34}, Case{59, 8, 1, 60}, Case{7, 8, 1, 8}, Case{1000, 8, 7, 143},
                        Case{1000, 1, 1, 1001}, Case{90, 3, 2, 46}, Case{5000, 0, 1, 5001}}) {
    auto plan = ingest::plan_work(c.n, c.cores);
    EXPECT_EQ(plan.workers, c.workers) << c.n << " on " << c.cores;
    EXPECT_EQ(plan.chunk, c.chunk) << c.n << " on " << c.cores;
  }
  EXPECT_GE(ingest::physical_core_count(), 1u);
}

}  // namespace
