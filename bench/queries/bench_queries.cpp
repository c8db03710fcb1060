// Times get_catalog_dir_images and get_catalog_folders_in_path on a
// synthetic catalog of 100 folders of 1,000 images:
// - in process: the command's JSON text against SQLite writing the same JSON
//   text itself (json_object/json_group_array over the same statement);
// - through the server: the call over `korvel --serve` against the sqlite3
//   shell answering the same SELECT in `.mode json` to /dev/null, each
//   started once.
//
//   bench_queries [work folder]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/korvel_server.hpp"
#include "db/queries.hpp"
#include "main/commands.hpp"
#include "utils/json.hpp"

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
      "json(tags)), ','), '') || ']' from (" + images.sql() + ")");
  for (const auto& v : images.binds()) q.bind(v);
  return q;
}

// The image statement that get_images_in_path builds, with the same text
// and binds, for the raw run.
db::Query image_statement(sqlite3* conn, const std::string& path, const db::Filters& filters,
                          const std::string& option, const std::string& order) {
  db::Query lookup("select id from folder where path = ?");
  lookup.bind(path);
  std::vector<int64_t> folder;
  run_raw(conn, lookup, &folder);
  db::Query walk(
      "WITH RECURSIVE subfolder AS (SELECT id FROM folder WHERE parent_id = ? UNION ALL SELECT f.id FROM folder f "
      "INNER JOIN subfolder s ON f.parent_id = s.id) SELECT id FROM subfolder");
  walk.bind(folder.at(0));
  std::vector<int64_t> below;
  run_raw(conn, walk, &below);
  db::Query q(
      "select lf.original_file_name, lf.extension, lf.file_created_time, lf.image_path, i.id, i.library_file_id,\n"
    "       i.rating, i.flag, i.color_label, i.capture_time, i.file_width, i.file_height,\n"
    "       folder.path as parent_path, json_group_array(tag.tag_name) filter (where tag.tag_name is not null) as tags\n"
      "  from library_file as lf join image as i on lf.id == i.library_file_id\n"
      "  left join tag on tag.image_id = i.id\n"
      "  left join iptc on iptc.image_id = i.id\n"
      "  left join exif on exif.image_id = i.id\n"
      "  left join folder on lf.folder_id = folder.id\n"
      "  where folder.id in (");
  q.push_bind(folder[0]);
  for (int64_t id : below) q.push_sql(", ").push_bind(id);
  q.push_sql(")");
  db::handle_attribute_filters(q, filters.attribute_filter);
  if (filters.text_filter) (void)db::handle_text_filter(q, *filters.text_filter);
  (void)db::handle_metadata_filters(q, filters.metadata_filters);
  q.push_sql(" group by i.id");
  auto clause = db::sort_clause(option, order);
  if (clause.ok() && *clause) q.push_sql(**clause);
  return q;
}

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
      theirs = run_text(raw, as_json_text(image_statement(raw, s.path, *filters, s.option, s.order)));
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
    const int runs = 5;
    bench::KorvelServer server(KORVEL_BINARY, xdg.string());
    if (!server.ok()) return 1;
    size_t bytes = 0;
    double ours = median_ms(runs, [&] { return server.call("get_catalog_dir_images", args).size(); }, &bytes);
    // The shell is started once and answers the same statement `runs` times.
    std::string script = ".mode json\n";
    std::string select = inline_binds(image_statement(raw, "/lib", *filters, "capture_time", "desc")) + ";\n";
    for (int k = 0; k < runs; ++k) script += select;
    auto start = Clock::now();
    int rc = bench::run_with_input({"sqlite3", "-readonly", db::get_db_path()}, script);
    double shell = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
    if (rc != 0) { std::fprintf(stderr, "sqlite3 shell failed (%d)\n", rc); return 1; }
    std::printf("\nThrough the server: get_catalog_dir_images at the root over korvel --serve against the\n"
                "sqlite3 shell, the same SELECT in .mode json to /dev/null (ms per answer)\n");
    std::printf("%-28s %10zu bytes %10.1f ms   sqlite3 shell %8.1f ms   ratio %5.2fx\n", "root, unfiltered", bytes,
                ours, shell, ours / shell);
    std::printf("peak RSS: korvel %.0f MiB, sqlite3 shell %.0f MiB\n", server.peak_rss_mib(),
                bench::children_peak_rss_mib());
  }

  sqlite3_close(raw);
  if (!std::getenv("KORVEL_BENCH_KEEP")) fs::remove_all(work);
  return 0;
}
