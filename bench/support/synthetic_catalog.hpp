// A synthetic catalog of 100 folders of 1,000 images for the benchmarks
// of the catalog's lists, and the sqlite3 shell that answers the same
// statements beside the real binary.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "support/piped_child.hpp"
#include "db/queries.hpp"

extern char** environ;

namespace bench {

inline constexpr int kFolders = 100;
inline constexpr int kPerFolder = 1000;

inline const char* kMakes[] = {"Canon", "Nikon", "Sony", "Fujifilm", "Leica"};
inline const char* kFlags[] = {"unpicked", "picked", "rejected"};
inline const char* kLabels[] = {"none", "red", "yellow", "green", "blue"};
inline const char* kWords[] = {"sun", "beach", "mountain", "city", "night", "forest", "family", "dog"};

inline void fill_catalog() {
  auto conn = db::get_write_pool().acquire();
  if (!conn.ok()) {
    std::fprintf(stderr, "%s\n", conn.error().display.c_str());
    std::exit(1);
  }
  auto& c = **conn;
  auto check = [](auto r) {
    if (!r.ok()) {
      std::fprintf(stderr, "fill: %s\n", r.error().display.c_str());
      std::exit(1);
    }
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
      ql.bind(image_id)
          .bind(file)
          .bind("IMG_" + std::to_string(image_id))
          .bind(path + "/" + file)
          .bind("/src/" + file)
          .bind(int64_t{f + 2});
      check(c.execute(ql));
      db::Query qi(
          "insert into image (id, library_file_id, rating, flag, color_label, capture_time, file_width, "
          "file_height) values (?, ?, ?, ?, ?, ?, 6000, 4000)");
      qi.bind(image_id)
          .bind(image_id)
          .bind(int64_t{image_id % 6})
          .bind(kFlags[image_id % 3])
          .bind(kLabels[image_id % 5])
          .bind("2024-03-05 14:07:" + std::to_string(image_id % 60));
      check(c.execute(qi));
      for (int t = 0; t < static_cast<int>(image_id % 3); ++t) {
        db::Query qt("insert into tag (image_id, tag_name) values (?, ?)");
        qt.bind(image_id).bind(kWords[(image_id + t * 3) % 8]);
        check(c.execute(qt));
      }
      db::Query qe("insert into exif (image_id, camera_make, camera_model, date_year) values (?, ?, ?, ?)");
      qe.bind(image_id)
          .bind(kMakes[image_id % 5])
          .bind("Model " + std::to_string(image_id % 17))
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

// The statement with its values written into the text, for the shell.
inline std::string inline_binds(const db::Query& q) {
  std::string out;
  size_t k = 0;
  for (char c : q.sql()) {
    if (c != '?') {
      out.push_back(c);
      continue;
    }
    const auto& v = q.binds().at(k++);
    if (auto* i = std::get_if<int64_t>(&v)) out += std::to_string(*i);
    else if (auto* s = std::get_if<std::string>(&v)) {
      out.push_back('\'');
      for (char ch : *s) {
        out.push_back(ch);
        if (ch == '\'') out.push_back('\'');
      }
      out.push_back('\'');
    } else out += "NULL";
  }
  return out;
}

// The image statement that get_images_in_path runs, with the same text and
// binds.
inline db::Query image_statement(const std::string& path, const db::Filters& filters, const std::string& option,
                                 const std::string& order) {
  auto q = db::image_query(path, filters, option, order);
  if (!q.ok() || !*q) {
    std::fprintf(stderr, "no statement for %s\n", path.c_str());
    std::exit(1);
  }
  return std::move(**q);
}

// The CPU time the process has used so far, in clock ticks.
inline long cpu_ticks(pid_t pid) {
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
inline bool wait_until_quiet(pid_t pid, std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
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

// The sqlite3 shell kept running on the catalog in `.mode json`.
class Shell {
 public:
  explicit Shell(const std::string& db_path) {
    pid_ = bench_support::spawn_piped({"sqlite3", "-readonly", db_path}, to_, from_);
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
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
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

}  // namespace bench
