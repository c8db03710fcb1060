// Times get_catalog_dir_images and get_catalog_folders_in_path on a
// synthetic catalog of 100 folders of 1,000 images:
// - in process: the command's JSON text against SQLite writing the same JSON
//   text itself (json_object/json_group_array over the same statement);
// - through the server: the call over `korvel --serve` (read by a lean
//   client into a buffer it keeps, and by cpp-httplib's client for
//   comparison) against the sqlite3 shell answering the same SELECT in
//   `.mode json` to /dev/null, each started once, their answers in turn.
//
//   bench_queries [work folder [korvel binary]]
#include <sqlite3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/korvel_server.hpp"
#include "support/loopback_client.hpp"
#include "support/synthetic_catalog.hpp"
#include "db/queries.hpp"
#include "main/commands.hpp"
#include "utils/json.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::cpu_ticks;
using bench::fill_catalog;
using bench::image_statement;
using bench::inline_binds;
using bench::kFolders;
using bench::kPerFolder;
using bench::Shell;
using bench::wait_until_quiet;

// Runs fn the given number of times and sorts the wall-clock times to take the middle one, so a
// single slow run does not move the figure. The value left in count is that of the last run. runs
// must be at least 1, since the pick at the end reads an element of t.
double median_ms(int runs, const std::function<size_t()>& fn, size_t* count) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    *count = fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  // With 5 runs this is index 2 and with 31 runs index 15, the exact middle; an even number of
  // runs would give the upper of the two middle times.
  return t[t.size() / 2];
}

// Runs `q` on `conn` and reads every column of every row.
size_t run_raw(sqlite3* conn, const db::Query& q, std::vector<int64_t>* first_column = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  // The length -1 has SQLite read the statement up to its terminating zero. A failure ends the
  // whole benchmark, as there would be nothing to compare with.
  if (sqlite3_prepare_v2(conn, q.sql().c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(conn));
    std::exit(1);
  }
  // SQLite numbers its parameters from 1, so the index runs one ahead of the position in the list.
  // SQLITE_STATIC below has SQLite use each string in place instead of copying it, so the bound
  // values must stay alive and unchanged until the last step.
  int idx = 1;
  for (const auto& v : q.binds()) {
    if (auto* i = std::get_if<int64_t>(&v)) sqlite3_bind_int64(stmt, idx, *i);
    else if (auto* s = std::get_if<std::string>(&v))
      sqlite3_bind_text(stmt, idx, s->data(), int(s->size()), SQLITE_STATIC);
    else sqlite3_bind_null(stmt, idx);
    ++idx;
  }
  size_t rows = 0;
  // Writes to a volatile must really happen, so the compiler cannot drop the column reads whose
  // results go nowhere else.
  volatile size_t sink = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    int n = sqlite3_column_count(stmt);
    for (int k = 0; k < n; ++k) {
      // Text counts by its length in bytes; other values are read as integers, where NULL gives 0.
      if (sqlite3_column_type(stmt, k) == SQLITE_TEXT) sink = sink + size_t(sqlite3_column_bytes(stmt, k));
      else sink = sink + size_t(sqlite3_column_int64(stmt, k));
    }
    if (first_column) first_column->push_back(sqlite3_column_int64(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return rows;
}

// Runs `q` and gives its first column of its first row as text.
std::string run_text(sqlite3* conn, const db::Query& q) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, q.sql().c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(conn));
    std::exit(1);
  }
  int idx = 1;
  for (const auto& v : q.binds()) {
    if (auto* i = std::get_if<int64_t>(&v)) sqlite3_bind_int64(stmt, idx, *i);
    else if (auto* s = std::get_if<std::string>(&v))
      sqlite3_bind_text(stmt, idx, s->data(), int(s->size()), SQLITE_STATIC);
    else sqlite3_bind_null(stmt, idx);
    ++idx;
  }
  // Stays empty when the statement gives no row or when its first column is not text, NULL
  // included.
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_TEXT)
    out.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), size_t(sqlite3_column_bytes(stmt, 0)));
  // The text had to be copied into out before this, because SQLite's own buffer goes away with the
  // statement.
  sqlite3_finalize(stmt);
  return out;
}

// The same list as the command, written by SQLite itself: one JSON object
// per row with the same keys in the same order, gathered into one array.
db::Query as_json_text(const db::Query& images) {
  // group_concat over no rows gives NULL, which coalesce turns into an empty string, so an empty
  // list comes out as [] and two rows as [{...},{...}]. The json() call makes json_object nest
  // tags as an array rather than quote it as a string, and the CASE writes a tags value of [null]
  // as [].
  db::Query q(
      "select '[' || coalesce(group_concat(json_object('id', id, 'library_file_id', library_file_id, "
      "'original_file_name', original_file_name, 'extension', extension, 'file_created_time', file_created_time, "
      "'image_path', image_path, 'parent_path', parent_path, 'rating', rating, 'flag', flag, 'color_label', "
      "color_label, 'capture_time', capture_time, 'file_width', file_width, 'file_height', file_height, 'tags', "
      "json(CASE tags WHEN '[null]' THEN '[]' ELSE tags END)), ','), '') || ']' from (" +
      images.sql() + ")");
  // The wrapping text has no parameter of its own, so the inner statement's values fit when bound
  // again in the same order.
  for (const auto& v : images.binds()) q.bind(v);
  return q;
}

// The process's resident memory now (VmRSS), or its peak (VmHWM), MiB.
double rss_mib(pid_t pid, const char* which = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  // Reads the file word by word, so the key must carry its colon to match. The next word is the
  // amount in KiB: 51200 gives 50 MiB. A process that is gone or a key that is not there gives 0.
  while (in >> key)
    if (key == which) {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
  return 0;
}

// User plus system time of this process across its threads, in milliseconds: 1 s and 250000 µs
// give 1250. Child processes are not counted, so the server's and the shell's work stays out of
// it.
double cpu_ms_self() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (double(ru.ru_utime.tv_sec) + double(ru.ru_stime.tv_sec)) * 1e3 +
         (double(ru.ru_utime.tv_usec) + double(ru.ru_stime.tv_usec)) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "korvel-bench-queries";
  // Whatever the work folder held is deleted before the run, so a folder passed as the first
  // argument must hold nothing worth keeping.
  fs::remove_all(work);
  fs::create_directories(work);
  // The catalog folder the real binary uses for this data home.
  const fs::path xdg = work / "xdg";
  db::init(xdg / "in.dravel.korvel");
  auto fill_start = Clock::now();
  fill_catalog();
  std::printf("catalog of %d images filled in %.1f s\n", kFolders * kPerFolder,
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  sqlite3* raw = nullptr;
  // A second connection, for the direct SQLite side. Opened read-only, it does not create a
  // missing file, so the catalog must exist by now.
  if (sqlite3_open_v2(db::get_db_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;

  struct Scenario {
    const char* label;
    const char* path;
    const char* option;
    const char* order;
    const char* filters;
    // Fewer runs where the list starts at the root, which spans 100,000 images against 1,000 in
    // one folder. Both counts used are odd, so the median is a true middle value.
    int runs;
  };
  const Scenario scenarios[] = {
      {"root, unfiltered", "/lib", "capture_time", "desc", R"({"attributeFilter": {}, "metadataFilters": []})", 5},
      {"root, text filter", "/lib", "capture_time", "desc",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["any", "sun", "contains"]})", 5},
      {"root, metadata filter", "/lib", "capture_time", "desc",
       R"({"attributeFilter": {}, "metadataFilters": [["exif.camera_make", "Canon"]]})", 5},
      {"folder, unfiltered", "/lib/f042", "capture_time", "desc", R"({"attributeFilter": {}, "metadataFilters": []})",
       31},
      {"folder, text filter", "/lib/f042", "capture_time", "desc",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["any", "sun", "contains"]})", 31},
      {"folder, metadata filter", "/lib/f042", "capture_time", "desc",
       R"({"attributeFilter": {}, "metadataFilters": [["exif.camera_make", "Canon"]]})", 31},
  };
  std::printf("In process: the command's JSON text against SQLite writing the same text (median ms)\n");
  std::printf("%-40s %8s %12s %12s %8s\n", "query", "bytes", "command ms", "sqlite3 ms", "ratio");
  for (const auto& s : scenarios) {
    // Parsed once, outside the timed calls, so neither side's figure includes reading the filters.
    auto filters = db::read_filters(Json::parse(s.filters));
    if (!filters.ok()) return 1;
    size_t bytes_cmd = 0, bytes_raw = 0;
    std::string ours, theirs;
    double cmd = median_ms(
        s.runs,
        [&] {
          auto reply = commands::get_catalog_dir_images(s.path, s.option, s.order, *filters);
          if (!reply.ok()) {
            std::fprintf(stderr, "%s\n", reply.message().c_str());
            std::exit(1);
          }
          ours = reply.take_text();
          return ours.size();
        },
        &bytes_cmd);
    // Each run builds the statement, prepares it, steps it and finalizes it again, so this figure
    // includes the preparation too.
    double direct = median_ms(
        s.runs,
        [&] {
          // The folder look-ups, the statement building and the statement itself.
          theirs = run_text(raw, as_json_text(image_statement(s.path, *filters, s.option, s.order)));
          return theirs.size();
        },
        &bytes_raw);
    // A ratio above 1 means the command took longer: 12 ms against 8 ms prints 1.50x. The texts
    // compared are those of the last run on each side, byte for byte.
    std::printf("get_catalog_dir_images %-17s %8zu %12.2f %12.2f %7.2fx%s\n", s.label, bytes_cmd, cmd, direct,
                cmd / direct, ours == theirs ? "" : "  (texts differ)");
  }

  {
    size_t rows_cmd = 0, rows_raw = 0;
    double cmd = median_ms(
        31,
        [&] {
          auto reply = commands::get_catalog_folders_in_path("/lib");
          if (!reply.ok()) std::exit(1);
          return reply.value().size();
        },
        &rows_cmd);
    double direct = median_ms(
        31,
        [&] {
          // Starts from the direct subfolders of the path, each carrying its own id as root_id,
          // and hands that id down to every folder below. Files anywhere under a subfolder thus
          // count towards it: 3 files in a and 2 in a/b give a row for a with 5. The LEFT JOIN
          // with count(lf.id) keeps folders without files, with a count of 0.
          db::Query q(
              "WITH RECURSIVE found(id, root_id) AS (\n"
              "    SELECT f.id, f.id FROM folder f WHERE f.parent_id = (SELECT id FROM folder WHERE path = ?)\n"
              "  UNION ALL\n"
              "    SELECT f.id, found.root_id FROM folder f JOIN found ON f.parent_id = found.id)\n"
              "SELECT root.name AS folder_name, root.path AS folder_path, count(lf.id) AS image_count\n"
              "  FROM found JOIN folder root ON root.id = found.root_id\n"
              "  LEFT JOIN library_file lf ON lf.folder_id = found.id\n"
              "  GROUP BY root.id ORDER BY root.name ASC");
          q.bind(std::string("/lib"));
          return run_raw(raw, q);
        },
        &rows_raw);
    std::printf("get_catalog_folders_in_path %-12s %8zu %12.2f %12.2f %7.2fx\n", "root", rows_cmd, cmd, direct,
                cmd / direct);
  }

  // Through the server, as the page asks: the whole catalog, newest first.
  {
    // Must ask for the same list as the direct command call below, whose text every reply is
    // compared with.
    const char* args = R"({"dirPath": "/lib", "sortOption": "capture_time", "sortOrder": "desc",
                           "filters": {"attributeFilter": {}, "metadataFilters": []}})";
    auto filters = db::read_filters(Json::parse(args)["filters"]);
    if (!filters.ok()) return 1;
    auto expected = commands::get_catalog_dir_images("/lib", "capture_time", "desc", *filters);
    if (!expected.ok()) return 1;
    // The server's reply is expected to be the command's text wrapped in an object under the key
    // ok.
    const std::string expected_body = "{\"ok\":" + expected.take_text() + "}";
    const int pairs = 15;
    bench::KorvelServer server(argc > 2 ? argv[2] : KORVEL_BINARY, xdg.string());
    if (!server.ok()) return 1;
    if (!wait_until_quiet(server.pid(), std::chrono::seconds(180)))
      std::printf("(the server never became idle: figures include its own background work)\n");
    // Taken before the first request, so that the later readings show what the lists added.
    const double rss_idle = rss_mib(server.pid());
    bench::LoopbackClient client(server.port(), server.token());
    // One shell for the whole run, answering one statement at a time:
    // its answers go to /dev/null, then it prints a line that says it is
    // done. Ours and its answers alternate, so that the machine's load
    // weighs on both alike.
    Shell shell(db::get_db_path());
    if (!shell.ok()) {
      std::fprintf(stderr, "the sqlite3 shell did not start\n");
      return 1;
    }
    // The plain .output sends the shell's output back to stdout before .print runs; without it the
    // closing line would go to /dev/null along with the rows. The script is built once, outside
    // the timing.
    const std::string answer = ".output /dev/null\n" +
                               inline_binds(image_statement("/lib", *filters, "capture_time", "desc")) +
                               ";\n.output\n.print done\n";
    std::printf(
        "\nThrough the server: get_catalog_dir_images at the root over korvel --serve against the\n"
        "sqlite3 shell, the same SELECT in .mode json to /dev/null; %d answers of each, taken in turn,\n"
        "the shell started once (ms per answer)\n",
        pairs);
    std::vector<double> ours, theirs, ratios;
    bool same = true;
    size_t bytes = 0;
    double client_cpu = 0;
    for (int k = 0; k < pairs; ++k) {
      // The CPU span runs on through the comparison with expected_body, which the wall-clock time
      // leaves out.
      const double cpu_start = cpu_ms_self();
      auto start = Clock::now();
      std::string_view body = client.call_view("get_catalog_dir_images", args);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // Once a reply differs, same stays false for the rest of the run.
      same = same && body == expected_body;
      bytes = body.size();
      client_cpu += cpu_ms_self() - cpu_start;
      start = Clock::now();
      if (!shell.answer(answer)) {
        std::fprintf(stderr, "the sqlite3 shell failed\n");
        return 1;
      }
      theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ratios.push_back(ours.back() / theirs.back());
    }
    // Takes its vector by value, so sorting leaves the measured order untouched; 15 pairs give
    // index 7.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("%10zu bytes  korvel median %7.1f ms (best %7.1f)   sqlite3 shell median %7.1f ms (best %7.1f)\n",
                bytes, median(ours), least(ours), median(theirs), least(theirs));
    // The three ratios can disagree. Times of 10, 30, 20 against 10, 10, 20 give pair ratios of 1,
    // 3, 1 and so a median of 1.00x, while the medians 20 and 10 give 2.00x and the bests 1.00x.
    std::printf("ratio: median of the pairs %.2fx, of the medians %.2fx, of the bests %.2fx%s\n", median(ratios),
                median(ours) / median(theirs), least(ours) / least(theirs),
                same ? "" : "  (A REPLY DIFFERED FROM THE COMMAND'S TEXT)");
    std::printf("the client's own CPU: %.1f ms per answer\n", client_cpu / pairs);
    const int runs = 5;
    // The same calls read by cpp-httplib's client, to show how much of the
    // figure the reading side takes.
    size_t httplib_bytes = 0;
    double via_httplib = median_ms(
        runs, [&] { return server.call("get_catalog_dir_images", args).size(); }, &httplib_bytes);
    std::printf("read by cpp-httplib's client instead: %.1f ms\n", via_httplib);
    // Read after the cpp-httplib calls as well, so it reflects those lists too. The pause that
    // follows lets the next reading show how much memory the server has given back.
    const double rss_after = rss_mib(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Both processes are looked up by pid in /proc, so the server and the shell must still be
    // running here.
    std::printf(
        "korvel RSS: %.0f MiB idle before the lists, %.0f MiB right after them, %.0f MiB 3 s later, peak %.0f MiB;\n"
        "sqlite3 shell peak %.0f MiB\n",
        rss_idle, rss_after, rss_mib(server.pid()), server.peak_rss_mib(), rss_mib(shell.pid(), "VmHWM:"));
  }

  // Every statement run on this connection was finalized by its helper; SQLite would refuse to
  // close it otherwise.
  sqlite3_close(raw);
  // Setting the variable to any value, even an empty one, keeps the folder. The server and the
  // shell belong to the block above and are destroyed before their files are removed.
  if (!std::getenv("KORVEL_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
