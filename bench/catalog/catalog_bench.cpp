// Fills a catalog with synthetic images and times get_metadata and
// update_image_attribute on 1,000 ids, each beside the same statements run
// through the plain sqlite3 C API on a connection of its own to the same
// file (the reference), with the ratio and the process's peak RSS. For
// get_metadata both sides make the reply's JSON text: ours through the
// command, the reference with SQLite's json_object over the same row, and
// the two texts are checked to be the same.
//   catalog_bench [images=100000] [ids=1000]
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/records.hpp"
#include "main/commands.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int main(int argc, char** argv) {
  long images = argc > 1 ? std::atol(argv[1]) : 100000;
  long sample = argc > 2 ? std::atol(argv[2]) : 1000;
  fs::path dir = fs::temp_directory_path() / ("korvel-catalog-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Both sides work on the one file made here; the process id in the folder name keeps two runs at
  // the same time apart.
  db::init(dir / "data");

  auto fill_start = Clock::now();
  {
    // One transaction holds the whole fill, so there is a single commit instead of one per insert.
    // It has to end before the plain connection writes, since SQLite lets one connection write at
    // a time.
    auto tx = db::get_write_pool().begin().value();
    // i / 500 runs from 0 to images / 500, hence the extra folder. 100,000 images need 201
    // folders, folder0 to folder200, the last holding only image 100,000.
    long folders = images / 500 + 1;
    for (long f = 0; f < folders; ++f) {
      std::string path = "/library/folder" + std::to_string(f);
      (void)tx.execute(
          db::Query("INSERT INTO folder (name, path) VALUES (?, ?)").bind("folder" + std::to_string(f)).bind(path));
    }
    // Images count from 1, and the sampling of ids further down relies on it: in fresh tables the
    // row ids then run from 1 to `images`. Folder row ids start at 1 too while folder names start
    // at 0, so image 500 has its path in folder1 and gets folder_id 2.
    for (long i = 1; i <= images; ++i) {
      std::string name = "IMG_" + std::to_string(i) + ".JPG";
      std::string path = "/library/folder" + std::to_string(i / 500) + "/" + name;
      auto lf = tx.execute(db::Query("INSERT INTO library_file (original_file_name, base_name, extension, image_path, "
                                     "source_image_path, folder_id) VALUES (?, ?, 'JPG', ?, ?, ?)")
                               .bind(name)
                               .bind("IMG_" + std::to_string(i))
                               .bind(path)
                               .bind(path)
                               .bind(int64_t{i / 500 + 1}));
      if (!lf.ok()) {
        std::fprintf(stderr, "%s\n", lf.error().display.c_str());
        return 1;
      }
      // Read before the next insert on this connection, which replaces the value; the same holds
      // for image_id below.
      int64_t lf_id = tx->last_insert_rowid();
      (void)tx.execute(
          db::Query(
              "INSERT INTO image (library_file_id, capture_time, file_width, file_height) VALUES (?, ?, 6000, 4000)")
              .bind(lf_id)
              .bind("2024-05-01 10:00:00"));
      int64_t image_id = tx->last_insert_rowid();
      (void)tx.execute(
          db::Query("INSERT INTO exif (image_id, camera_make, camera_model, exposure_time, f_number, iso_speed, "
                    "focal_length, lens_model, datetime_original) VALUES (?, 'Nikon', 'Z6', '1/250', 'f/4', '200', "
                    "'50 mm', 'NIKKOR Z 50mm', '2024:05:01 10:00:00')")
              .bind(image_id));
      (void)tx.execute(
          db::Query(
              "INSERT INTO iptc (image_id, title, caption, city, creator) VALUES (?, ?, 'A caption', 'Oslo', 'Me')")
              .bind(image_id)
              .bind(name));
    }
    if (!tx.commit().ok()) return 1;
  }
  std::printf("filled %ld images in %.0f ms\n", images, ms_since(fill_start));

  std::mt19937 rng(42);
  // Both ends are included. Picks are independent, so an id can come up twice and is then read and
  // written twice by both sides. The fixed seed gives the same ids on each run of one build.
  std::uniform_int_distribution<long> pick(1, images);
  std::vector<uint32_t> ids;
  for (long i = 0; i < sample; ++i) ids.push_back(static_cast<uint32_t>(pick(rng)));

  // The reference: the same statements through sqlite3 alone.
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a wrong path fails here instead of giving a new, empty catalog.
  if (sqlite3_open_v2(db::get_db_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
  // The timeout and the foreign key setting belong to a connection, not to the file, so this one
  // needs its own. A lock held by another connection is waited for up to 5 seconds.
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_exec(raw, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  auto prepare = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    // The persistent flag tells SQLite that the statement is kept and reused, here once per id. A
    // failed prepare leaves `st` null.
    sqlite3_prepare_v3(raw, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    return st;
  };
  // The record's columns in its order, as json_object pairs.
  auto object_of = [](const auto& columns, const char* table) {
    // Each column name goes in twice, quoted as the key and bare as the value: columns a and b of
    // table t give SELECT json_object('a', a, 'b', b) FROM t WHERE image_id=?.
    std::string sql = "SELECT json_object(";
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) sql += ", ";
      sql += std::string("'") + columns[i] + "', " + columns[i];
    }
    return sql + ") FROM " + table + " WHERE image_id=?";
  };
  const std::string exif_sql = object_of(db::Exif::kColumns, "exif");
  const std::string iptc_sql = object_of(db::Iptc::kColumns, "iptc");
  sqlite3_stmt* exif_q = prepare(exif_sql.c_str());
  sqlite3_stmt* iptc_q = prepare(iptc_sql.c_str());
  sqlite3_stmt* rate_q = prepare("UPDATE image SET rating=? WHERE id IN (?)");
  size_t bytes = 0;
  // Appends the first row's text, or nothing when there is no row. The copy has to come before the
  // reset, which ends the life of the pointer from sqlite3_column_text.
  auto append_object = [&](std::string& out, sqlite3_stmt* st, int64_t id) {
    sqlite3_bind_int64(st, 1, id);
    if (sqlite3_step(st) == SQLITE_ROW)
      out.append(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    // A statement that has returned a row must be reset before it can be bound again for the next
    // id.
    sqlite3_reset(st);
  };
  // The reply text of get_metadata for `id`: [exif record, iptc record].
  auto reference_reply = [&](int64_t id) {
    std::string text = "[";
    append_object(text, exif_q, id);
    text.push_back(',');
    append_object(text, iptc_q, id);
    text.push_back(']');
    return text;
  };

  std::vector<std::string> theirs, ours;
  // Reserved up front so that neither timed loop pays for growing its vector.
  theirs.reserve(ids.size());
  ours.reserve(ids.size());
  auto t = Clock::now();
  for (uint32_t id : ids) theirs.push_back(reference_reply(id));
  double ref_get_ms = ms_since(t);

  t = Clock::now();
  for (uint32_t id : ids) {
    auto r = commands::get_metadata(id);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.message().c_str());
      return 1;
    }
    // Taken inside the timed loop, so that both sides end with a string of their own for each id.
    ours.push_back(r.take_text());
  }
  double get_ms = ms_since(t);
  // Compared after both clocks have stopped. Since the texts must match, counting the bytes of one
  // side is enough.
  for (size_t i = 0; i < ids.size(); ++i) {
    bytes += theirs[i].size();
    if (ours[i] != theirs[i]) {
      std::fprintf(stderr, "get_metadata %u: the texts differ\n  ours   %s\n  theirs %s\n", ids[i], ours[i].c_str(),
                   theirs[i].c_str());
      return 1;
    }
  }

  t = Clock::now();
  // Ratings cycle through 0 to 5. No transaction is open on this connection, so each step commits
  // by itself and the time includes one commit per id.
  for (size_t i = 0; i < ids.size(); ++i) {
    sqlite3_bind_int64(rate_q, 1, static_cast<int64_t>(i % 6));
    sqlite3_bind_int64(rate_q, 2, ids[i]);
    if (sqlite3_step(rate_q) != SQLITE_DONE) return 1;
    sqlite3_reset(rate_q);
  }
  double ref_one_ms = ms_since(t);

  t = Clock::now();
  for (size_t i = 0; i < ids.size(); ++i) {
    // The same ids and ratings as the reference loop, with the value passed as text and a list of
    // one id per call.
    auto r = commands::update_image_attribute({ids[i]}, "rating", std::to_string(i % 6));
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.message().c_str());
      return 1;
    }
  }
  double one_ms = ms_since(t);

  std::string in = "UPDATE image SET color_label=? WHERE id IN (";
  // One placeholder per id, so three ids end in IN (?, ?, ?). SQLite's limit on bound parameters
  // therefore bounds the `ids` argument.
  for (size_t i = 0; i < ids.size(); ++i) in += i ? ", ?" : "?";
  in += ")";
  // The SQL text is built before the clock starts, but preparing, binding and finalizing are
  // timed, as this statement serves a single call.
  t = Clock::now();
  sqlite3_stmt* all_q = nullptr;
  sqlite3_prepare_v2(raw, in.c_str(), -1, &all_q, nullptr);
  sqlite3_bind_text(all_q, 1, "blue", -1, SQLITE_STATIC);
  // Parameters count from 1 and the first is the colour, so ids[0] goes to parameter 2.
  for (size_t i = 0; i < ids.size(); ++i) sqlite3_bind_int64(all_q, static_cast<int>(i + 2), ids[i]);
  if (sqlite3_step(all_q) != SQLITE_DONE) return 1;
  sqlite3_finalize(all_q);
  double ref_all_ms = ms_since(t);

  t = Clock::now();
  // A different colour from the reference's blue, so this update also changes the stored values.
  auto r = commands::update_image_attribute(ids, "color_label", "red");
  double all_ms = ms_since(t);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.message().c_str());
    return 1;
  }

  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  for (sqlite3_stmt* st : {exif_q, iptc_q, rate_q}) sqlite3_finalize(st);
  sqlite3_close(raw);

  // Milliseconds times 1000 over `sample` gives microseconds per id: 50 ms over 1,000 ids is 50
  // us. In the last row, one call's time is spread over all its ids. A ratio below 1 means ours
  // was faster.
  auto line = [&](const char* what, double ours, double ref) {
    std::printf("%-46s ours %8.1f ms (%6.1f us/call)  sqlite3 %8.1f ms  ratio %.2fx\n", what, ours,
                ours * 1000 / sample, ref, ours / ref);
  };
  line("get_metadata (exif + iptc row)", get_ms, ref_get_ms);
  line("update_image_attribute, one id per call", one_ms, ref_one_ms);
  line("update_image_attribute, all ids in one call", all_ms, ref_all_ms);
  rusage usage{};
  // ru_maxrss is in KiB on Linux. It is the peak of the whole process, so the fill and the
  // reference count in it as well.
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "(ratio = our time / sqlite3 time; %zu bytes of get_metadata replies, the same on both sides) peak RSS %.1f MiB\n",
      bytes, usage.ru_maxrss / 1024.0);

  std::error_code ec;
  // With the error code overload a failed removal does not throw.
  fs::remove_all(dir, ec);
  return 0;
}
