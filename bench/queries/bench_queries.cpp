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
#include "db/queries.hpp"
#include "main/commands.hpp"
#include "utils/json.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 100;
constexpr int kPerFolder = 1000;

const char* kMakes[] = {"Canon", "Nikon", "Sony", "Fujifilm", "Leica"};
const char* kFlags[] = {"unpicked", "picked", "rejected"};
const char* kLabels[] = {"none", "red", "yellow", "green", "blue"};
const char* kWords[] = {"sun", "beach", "mountain", "city", "night", "forest", "family", "dog"};

void fill_catalog() {
  auto conn = db::get_write_pool().acquire();
  if (!conn.ok()) { std::fprintf(stderr, "%s\n", conn.error().display.c_str()); std::exit(1); }
  auto& c = **conn;
  auto check = [](auto r) {
    if (!r.ok()) { std::fprintf(stderr, "fill: %s\n", r.error().display.c_str()); std::exit(1); }
  };
  check(c.execute_script("BEGIN"));
  check(c.execute(db::Query("insert into folder (id, name, path, parent_id) values (1, 'lib', '/lib', null)")));
  int64_t image_id = 0;
  for (int f = 0; f < kFolders; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d", f);
    std::string path = std::string("/lib/") + name;
    db::Query qf("insert into folder (id, name, path, parent_id) values (?, ?, ?, 1)");
    qf.bind(int64_t{f + 2}).bind(std::string(name)).bind(path);
    check(c.execute(qf));
    for (int k = 0; k < kPerFolder; ++k) {
      ++image_id;
      std::string file = "IMG_" + std::to_string(image_id) + ".jpg";
      db::Query ql(
          "insert into library_file (id, original_file_name, base_name, extension, file_created_time, "
          "file_modified_time, image_path, source_image_path, folder_id) values (?, ?, ?, 'jpg', "
          "'2024-03-05T14:07:09.120Z', '2024-03-05T14:07:09.120Z', ?, ?, ?)");
      ql.bind(image_id).bind(file).bind("IMG_" + std::to_string(image_id)).bind(path + "/" + file)
          .bind("/src/" + file).bind(int64_t{f + 2});
      check(c.execute(ql));
      db::Query qi(
          "insert into image (id, library_file_id, rating, flag, color_label, capture_time, file_width, "
          "file_height) values (?, ?, ?, ?, ?, ?, 6000, 4000)");
      qi.bind(image_id).bind(image_id).bind(int64_t{image_id % 6}).bind(kFlags[image_id % 3])
          .bind(kLabels[image_id % 5]).bind("2024-03-05 14:07:" + std::to_string(image_id % 60));
      check(c.execute(qi));
      for (int t = 0; t < static_cast<int>(image_id % 3); ++t) {
        db::Query qt("insert into tag (image_id, tag_name) values (?, ?)");
        qt.bind(image_id).bind(kWords[(image_id + t * 3) % 8]);
        check(c.execute(qt));
      }
      db::Query qe("insert into exif (image_id, camera_make, camera_model, date_year) values (?, ?, ?, ?)");
      qe.bind(image_id).bind(kMakes[image_id % 5]).bind("Model " + std::to_string(image_id % 17))
          .bind(std::to_string(2015 + image_id % 10));
      check(c.execute(qe));
      db::Query qp("insert into iptc (image_id, title, city) values (?, ?, ?)");
      qp.bind(image_id).bind("Title " + std::to_string(image_id)).bind(image_id % 4 ? "Oslo" : "Bergen");
      check(c.execute(qp));
      // Every image already indexed, as in a library opened again: the
      // server's indexing run at start finds nothing to do.
      db::Query qx("insert into image_embedding (image_id, embedding) values (?, '[]')");
      qx.bind(image_id);
      check(c.execute(qx));
    }
  }
  check(c.execute_script("COMMIT; ANALYZE"));
}

double median_ms(int runs, const std::function<size_t()>& fn, size_t* count) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    *count = fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Runs `q` on `conn` and reads every column of every row.
size_t run_raw(sqlite3* conn, const db::Query& q, std::vector<int64_t>* first_column = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, q.sql().c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(conn));
    std::exit(1);
  }
  int idx = 1;
  for (const auto& v : q.binds()) {
    if (auto* i = std::get_if<int64_t>(&v)) sqlite3_bind_int64(stmt, idx, *i);
    else if (auto* s = std::get_if<std::string>(&v)) sqlite3_bind_text(stmt, idx, s->data(), int(s->size()), SQLITE_STATIC);
    else sqlite3_bind_null(stmt, idx);
    ++idx;
  }
  size_t rows = 0;
  volatile size_t sink = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    int n = sqlite3_column_count(stmt);
    for (int k = 0; k < n; ++k) {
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
    else if (auto* s = std::get_if<std::string>(&v)) sqlite3_bind_text(stmt, idx, s->data(), int(s->size()), SQLITE_STATIC);
    else sqlite3_bind_null(stmt, idx);
    ++idx;
  }
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_TEXT)
    out.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), size_t(sqlite3_column_bytes(stmt, 0)));
  sqlite3_finalize(stmt);
  return out;
}

// The statement with its values written into the text, for the shell.
std::string inline_binds(const db::Query& q) {
  std::string out;
  size_t k = 0;
  for (char c : q.sql()) {
    if (c != '?') { out.push_back(c); continue; }
    const auto& v = q.binds().at(k++);
    if (auto* i = std::get_if<int64_t>(&v)) out += std::to_string(*i);
    else if (auto* s = std::get_if<std::string>(&v)) {
      out.push_back('\'');
      for (char ch : *s) { out.push_back(ch); if (ch == '\'') out.push_back('\''); }
      out.push_back('\'');
    } else out += "NULL";
  }
  return out;
}

// The same list as the command, written by SQLite itself: one JSON object
// per row with the same keys in the same order, gathered into one array.
db::Query as_json_text(const db::Query& images) {
  db::Query q(
      "select '[' || coalesce(group_concat(json_object('id', id, 'library_file_id', library_file_id, "
      "'original_file_name', original_file_name, 'extension', extension, 'file_created_time', file_created_time, "
      "'image_path', image_path, 'parent_path', parent_path, 'rating', rating, 'flag', flag, 'color_label', "
      "color_label, 'capture_time', capture_time, 'file_width', file_width, 'file_height', file_height, 'tags', "
      "json(CASE tags WHEN '[null]' THEN '[]' ELSE tags END)), ','), '') || ']' from (" + images.sql() + ")");
  for (const auto& v : images.binds()) q.bind(v);
  return q;
}

// The image statement that get_images_in_path runs, with the same text and
// binds.
db::Query image_statement(const std::string& path, const db::Filters& filters, const std::string& option,
                          const std::string& order) {
  auto q = db::image_query(path, filters, option, order);
  if (!q.ok() || !*q) {
    std::fprintf(stderr, "no statement for %s\n", path.c_str());
    std::exit(1);
  }
  return std::move(**q);
}

// The CPU time the process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  // After the name: state is field 3, utime 14, stime 15.
  for (int k = 3; k <= 15 && fields >> f; ++k) {
    if (k == 14) utime = std::atol(f.c_str());
    if (k == 15) stime = std::atol(f.c_str());
  }
  return utime + stime;
}

// Waits until the server's CPU time has stood still for a second (its
// start-up work, such as the indexing run over the catalog, is done), at
// most `limit`; false when it never did.
bool wait_until_quiet(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  long last = cpu_ticks(pid);
  int still = 0;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long now = cpu_ticks(pid);
    still = now - last <= 1 ? still + 1 : 0;
    last = now;
    if (still >= 5) return true;
  }
  return false;
}

// The process's resident memory now (VmRSS), or its peak (VmHWM), MiB.
double rss_mib(pid_t pid, const char* which = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key)
    if (key == which) {
      double kib = 0;
      in >> kib;
      return kib / 1024.0;
    }
  return 0;
}

double cpu_ms_self() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (double(ru.ru_utime.tv_sec) + double(ru.ru_stime.tv_sec)) * 1e3 +
         (double(ru.ru_utime.tv_usec) + double(ru.ru_stime.tv_usec)) / 1e3;
}

// The sqlite3 shell kept running on the catalog in `.mode json`.
class Shell {
 public:
  explicit Shell(const std::string& db_path) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::vector<std::string> argv = {"sqlite3", "-readonly", db_path};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawnp(&pid_, "sqlite3", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ > 0) ok_ = send(".mode json\n");
  }
  ~Shell() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // Sends `script`, which ends by printing "done", and waits for that line.
  bool answer(const std::string& script) {
    if (!send(script)) return false;
    std::string line;
    char c;
    while (read(from_, &c, 1) == 1) {
      if (c != '\n') { line.push_back(c); continue; }
      if (line == "done") return true;
      line.clear();
    }
    return false;
  }

 private:
  bool send(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(to_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "korvel-bench-queries";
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
  if (sqlite3_open_v2(db::get_db_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;

  struct Scenario {
    const char* label;
    const char* path;
    const char* option;
    const char* order;
    const char* filters;
    int runs;
  };
  const Scenario scenarios[] = {
      {"root, unfiltered", "/lib", "capture_time", "desc", R"({"attributeFilter": {}, "metadataFilters": []})", 5},
      {"root, text filter", "/lib", "capture_time", "desc",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["any", "sun", "contains"]})", 5},
      {"root, metadata filter", "/lib", "capture_time", "desc",
       R"({"attributeFilter": {}, "metadataFilters": [["exif.camera_make", "Canon"]]})", 5},
      {"folder, unfiltered", "/lib/f042", "capture_time", "desc",
       R"({"attributeFilter": {}, "metadataFilters": []})", 31},
      {"folder, text filter", "/lib/f042", "capture_time", "desc",
       R"({"attributeFilter": {}, "metadataFilters": [], "textFilter": ["any", "sun", "contains"]})", 31},
      {"folder, metadata filter", "/lib/f042", "capture_time", "desc",
       R"({"attributeFilter": {}, "metadataFilters": [["exif.camera_make", "Canon"]]})", 31},
  };
  std::printf("In process: the command's JSON text against SQLite writing the same text (median ms)\n");
  std::printf("%-40s %8s %12s %12s %8s\n", "query", "bytes", "command ms", "sqlite3 ms", "ratio");
  for (const auto& s : scenarios) {
    auto filters = db::read_filters(Json::parse(s.filters));
    if (!filters.ok()) return 1;
    size_t bytes_cmd = 0, bytes_raw = 0;
    std::string ours, theirs;
    double cmd = median_ms(s.runs, [&] {
      auto reply = commands::get_catalog_dir_images(s.path, s.option, s.order, *filters);
      if (!reply.ok()) { std::fprintf(stderr, "%s\n", reply.message().c_str()); std::exit(1); }
      ours = reply.take_text();
      return ours.size();
    }, &bytes_cmd);
    double direct = median_ms(s.runs, [&] {
      // The folder look-ups, the statement building and the statement itself.
      theirs = run_text(raw, as_json_text(image_statement(s.path, *filters, s.option, s.order)));
      return theirs.size();
    }, &bytes_raw);
    std::printf("get_catalog_dir_images %-17s %8zu %12.2f %12.2f %7.2fx%s\n", s.label, bytes_cmd, cmd, direct,
                cmd / direct, ours == theirs ? "" : "  (texts differ)");
  }

  {
    size_t rows_cmd = 0, rows_raw = 0;
    double cmd = median_ms(31, [&] {
      auto reply = commands::get_catalog_folders_in_path("/lib");
      if (!reply.ok()) std::exit(1);
      return reply.value().size();
    }, &rows_cmd);
    double direct = median_ms(31, [&] {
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
    }, &rows_raw);
    std::printf("get_catalog_folders_in_path %-12s %8zu %12.2f %12.2f %7.2fx\n", "root", rows_cmd, cmd, direct,
                cmd / direct);
  }

  // Through the server, as the page asks: the whole catalog, newest first.
  {
    const char* args = R"({"dirPath": "/lib", "sortOption": "capture_time", "sortOrder": "desc",
                           "filters": {"attributeFilter": {}, "metadataFilters": []}})";
    auto filters = db::read_filters(Json::parse(args)["filters"]);
    if (!filters.ok()) return 1;
    auto expected = commands::get_catalog_dir_images("/lib", "capture_time", "desc", *filters);
    if (!expected.ok()) return 1;
    const std::string expected_body = "{\"ok\":" + expected.take_text() + "}";
    const int pairs = 15;
    bench::KorvelServer server(argc > 2 ? argv[2] : KORVEL_BINARY, xdg.string());
    if (!server.ok()) return 1;
    if (!wait_until_quiet(server.pid(), std::chrono::seconds(180)))
      std::printf("(the server never became idle: figures include its own background work)\n");
    const double rss_idle = rss_mib(server.pid());
    bench::LoopbackClient client(server.port(), server.token());
    // One shell for the whole run, answering one statement at a time:
    // its answers go to /dev/null, then it prints a line that says it is
    // done. Ours and its answers alternate, so that the machine's load
    // weighs on both alike.
    Shell shell(db::get_db_path());
    if (!shell.ok()) { std::fprintf(stderr, "the sqlite3 shell did not start\n"); return 1; }
    const std::string answer = ".output /dev/null\n" +
                               inline_binds(image_statement("/lib", *filters, "capture_time", "desc")) +
                               ";\n.output\n.print done\n";
    std::printf("\nThrough the server: get_catalog_dir_images at the root over korvel --serve against the\n"
                "sqlite3 shell, the same SELECT in .mode json to /dev/null; %d answers of each, taken in turn,\n"
                "the shell started once (ms per answer)\n", pairs);
    std::vector<double> ours, theirs, ratios;
    bool same = true;
    size_t bytes = 0;
    double client_cpu = 0;
    for (int k = 0; k < pairs; ++k) {
      const double cpu_start = cpu_ms_self();
      auto start = Clock::now();
      std::string_view body = client.call_view("get_catalog_dir_images", args);
      ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      same = same && body == expected_body;
      bytes = body.size();
      client_cpu += cpu_ms_self() - cpu_start;
      start = Clock::now();
      if (!shell.answer(answer)) { std::fprintf(stderr, "the sqlite3 shell failed\n"); return 1; }
      theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      ratios.push_back(ours.back() / theirs.back());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    auto least = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("%10zu bytes  korvel median %7.1f ms (best %7.1f)   sqlite3 shell median %7.1f ms (best %7.1f)\n",
                bytes, median(ours), least(ours), median(theirs), least(theirs));
    std::printf("ratio: median of the pairs %.2fx, of the medians %.2fx, of the bests %.2fx%s\n", median(ratios),
                median(ours) / median(theirs), least(ours) / least(theirs),
                same ? "" : "  (A REPLY DIFFERED FROM THE COMMAND'S TEXT)");
    std::printf("the client's own CPU: %.1f ms per answer\n", client_cpu / pairs);
    const int runs = 5;
    // The same calls read by cpp-httplib's client, to show how much of the
    // figure the reading side takes.
    size_t httplib_bytes = 0;
    double via_httplib = median_ms(runs, [&] { return server.call("get_catalog_dir_images", args).size(); },
                                   &httplib_bytes);
    std::printf("read by cpp-httplib's client instead: %.1f ms\n", via_httplib);
    const double rss_after = rss_mib(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("korvel RSS: %.0f MiB idle before the lists, %.0f MiB right after them, %.0f MiB 3 s later, peak %.0f MiB;\n"
                "sqlite3 shell peak %.0f MiB\n",
                rss_idle, rss_after, rss_mib(server.pid()), server.peak_rss_mib(), rss_mib(shell.pid(), "VmHWM:"));
  }

  sqlite3_close(raw);
  if (!std::getenv("KORVEL_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
