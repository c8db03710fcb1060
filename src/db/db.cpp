#include "db/db.hpp"
#include "utils/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "db/catalog_check.hpp"
#include "db/migrate.hpp"
#include "base/log.hpp"
#include "base/test_hooks.hpp"
#include "utils/os_error.hpp"

namespace db {

std::optional<long> test_hook_number(const char* name) {
  const char* value = std::getenv(name);
  if (!test_hooks::enabled() || !value) return std::nullopt;
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  if (!end || *end != '\0' || n <= 0) return std::nullopt;
  return n;
}

namespace {

constexpr const char* kTarget = "Korvel::db";

// How long an idle connection of the shared pools stays open. The tests
// may set it in milliseconds with KORVEL_TEST_POOL_IDLE_MS, to see the
// connections go without waiting.
std::chrono::milliseconds shared_idle_timeout() {
  if (auto ms = test_hook_number("KORVEL_TEST_POOL_IDLE_MS")) return std::chrono::milliseconds(*ms);
  return std::chrono::seconds(60);
}

PoolOptions shared_pool_options(uint32_t max) {
  PoolOptions o;
  o.max_connections = max;
  o.acquire_timeout = std::chrono::seconds(30);
  o.idle_timeout = shared_idle_timeout();
  o.max_lifetime = std::chrono::seconds(1800);
  // A connection that a burst left idle keeps its file open for the next
  // one, but not the pages it read.
  o.release_memory_after = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), o.idle_timeout);
  o.test_before_acquire = true;
  return o;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// A shared pool that cannot be built once the process runs (its catalog
// opened at start) does not end the process: the failure is logged, and
// the pool opens its connections when they are asked for, so each call
// that cannot have one fails with the cause on its own.
Pool or_lazy(Result<Pool> r, uint32_t max) {
  if (r.ok()) return std::move(r).value();
  logging::error(kTarget, "Error getting common db pool" + r.error().debug);
  return Pool::lazy(shared_connect_options(), shared_pool_options(max));
}

std::mutex read_memo_mu;
std::optional<Pool> read_memo;
std::mutex write_memo_mu;
std::map<std::optional<uint32_t>, Pool> write_memo;

std::mutex db_path_mu;
std::optional<std::string> db_path;

}  // namespace

std::string get_db_path() {
  std::lock_guard lock(db_path_mu);
  if (!db_path) fatal("the catalog is used before its data folder is set");
  return *db_path;
}

void use_data_dir(const std::filesystem::path& data_dir) {
  std::string path = utils::lossy_utf8(data_dir.string()) + "/korvel_database.db";
  {
    std::lock_guard lock(db_path_mu);
    if (db_path == path) return;
    db_path = std::move(path);
  }
  std::lock_guard read_lock(read_memo_mu);
  read_memo.reset();
  std::lock_guard write_lock(write_memo_mu);
  write_memo.clear();
}

ConnectOptions shared_connect_options() {
  ConnectOptions c;
  c.path = get_db_path();
  c.create_if_missing = true;
  c.journal_mode = "WAL";
  c.busy_timeout = std::chrono::seconds(5);
  c.foreign_keys = true;
  // The tests make the catalog's writes fail at a size of their choosing
  // with KORVEL_TEST_MAX_PAGE_COUNT, as on a full disk.
  if (auto pages = test_hook_number("KORVEL_TEST_MAX_PAGE_COUNT")) c.max_page_count = *pages;
  return c;
}

uint32_t read_pool_size() {
  // Every reader holds its connection for one statement: more connections
  // than threads that can run one at a time only keep memory and
  // descriptors. Callers beyond them wait their turn.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<uint32_t>(2 * cores, 8, 64);
}

Result<Pool> get_read_pool_no_cache() {
  return Pool::connect(shared_connect_options(), shared_pool_options(read_pool_size()));
}

Result<Pool> get_write_pool_no_cache(std::optional<uint32_t> max_connections) {
  return Pool::connect(shared_connect_options(), shared_pool_options(max_connections.value_or(1)));
}

Pool get_read_pool() {
  {
    std::lock_guard lock(read_memo_mu);
    if (read_memo) return *read_memo;
  }
  Pool built = or_lazy(get_read_pool_no_cache(), read_pool_size());
  std::lock_guard lock(read_memo_mu);
  read_memo = built;
  return built;
}

namespace {

Result<Pool> memo_write_pool(std::optional<uint32_t> max_connections) {
  {
    std::lock_guard lock(write_memo_mu);
    auto it = write_memo.find(max_connections);
    if (it != write_memo.end()) return it->second;
  }
  auto built = get_write_pool_no_cache(max_connections);
  if (!built.ok()) return built;
  std::lock_guard lock(write_memo_mu);
  write_memo.insert_or_assign(max_connections, *built);
  return built;
}

}  // namespace

Pool get_write_pool(std::optional<uint32_t> max_connections) {
  auto pool = memo_write_pool(max_connections);
  if (pool.ok()) return std::move(pool).value();
  Pool built = or_lazy(std::move(pool), max_connections.value_or(1));
  std::lock_guard lock(write_memo_mu);
  return write_memo.try_emplace(max_connections, built).first->second;
}

Result<int64_t> get_folder_id(const std::string& path) {
  ConnectOptions c;
  c.path = get_db_path();
  c.create_if_missing = false;
  c.busy_timeout = std::chrono::seconds(5);
  c.foreign_keys = true;
  auto pool = Pool::connect(c, PoolOptions{});
  if (!pool.ok()) return std::move(pool).error();
  auto row = pool->fetch_one(Query("Select id from folder where path=?").bind(path));
  if (!row.ok()) return std::move(row).error();
  return row->i64_at(0);
}

Status run_migrations() {
  Pool pool = get_write_pool();
  logging::info(kTarget, "Starting db migrations");
  {
    auto conn = pool.acquire();
    if (!conn.ok()) return std::move(conn).error();
    auto st = prepare_catalog(**conn);
    if (!st.ok()) return st;
  }
  logging::info(kTarget, "Migration successfull");
  auto row = pool.fetch_one(Query("Select 1 + 1 as sum"));
  if (!row.ok()) return std::move(row).error();
  auto sum = row->i32("sum");
  if (!sum.ok()) return std::move(sum).error();
  logging::info(kTarget, "Sum " + std::to_string(*sum));
  return utils::ok_status();
}

Status create_catalog_file(const std::string& path) {
  // Exclusive: a catalog that another process made since the existence
  // check is an error here, never emptied.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return utils::os_error(errno);
  if (::close(fd) != 0) return utils::os_error(errno);
  return utils::ok_status();
}

Status open_catalog(const std::filesystem::path& data_dir, const StartChoice& choice) {
  use_data_dir(data_dir);
  std::string path = get_db_path();
  logging::info(kTarget, "Db path " + utils::debug_quoted(path));
  // Every failure names the file, for the person who has to mend it.
  auto cannot_open = [&](const std::string& prefix, const std::string& cause) {
    std::string text = prefix + "the catalog " + utils::debug_quoted(path) + " cannot be opened: " + cause;
    return utils::Error::with_debug(text, text);
  };
  if (path.find('\0') != std::string::npos)
    return cannot_open("", "error with configuration: path holds a NUL character");
  // Nothing is written into a damaged catalog, nor a new one made in place
  // of one that is gone.
  if (auto sound = check_catalog_at_start(path, data_dir, choice); !sound.ok()) return sound;
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  logging::info(kTarget, std::string("Db exists ") + (exists ? "true" : "false"));
  if (!exists) {
    std::filesystem::path p(path);
    std::error_code mk;
    std::string failure;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), mk);
    bool created = false;
    if (!mk) {
      auto made = create_catalog_file(path);
      created = made.ok();
      if (!created) failure = made.error().debug;
    } else {
      failure = utils::os_error(mk.value()).debug;
    }
    if (!created) {
      logging::info(kTarget, "Error creating file " + failure);
    } else {
      logging::info(kTarget, "Creating database");
      ConnectOptions c;
      c.path = path;
      c.create_if_missing = true;
      c.journal_mode = "WAL";
      auto conn = Connection::open(c);
      if (conn.ok()) {
        logging::info(kTarget, "Created database using Sqlite::create_database call");
      } else {
        logging::info(kTarget, "Error creating database " + conn.error().debug);
      }
    }
  }
  // The log that the pools write belongs to this file.
  record_catalog_identity(path);
  // The write pool opens its first connection at once: a catalog that is
  // not a database, or that another program holds locked, fails here.
  auto pool = memo_write_pool(std::nullopt);
  if (!pool.ok()) {
    logging::error(kTarget, "Error getting common db pool" + pool.error().debug);
    if (pool.error().display.find("(code: 5)") != std::string::npos) {
      std::string text = held_locked_text(path);
      return utils::Error::with_debug(text, text);
    }
    return cannot_open("Error getting common db pool: ", pool.error().display);
  }
  auto st = run_migrations();
  if (!st.ok()) return cannot_open("", st.error().display);
  // The other pools that the process uses from its start are built now,
  // before anything is served: a pool built later may meet a process whose
  // descriptors its clients took.
  auto read = get_read_pool_no_cache();
  if (!read.ok()) return cannot_open("Error getting common db pool: ", read.error().display);
  {
    std::lock_guard lock(read_memo_mu);
    read_memo = *read;
  }
  auto thumbnails = memo_write_pool(kThumbnailCachePool);
  if (!thumbnails.ok()) return cannot_open("Error getting common db pool: ", thumbnails.error().display);
  return utils::ok_status();
}

void init(const std::filesystem::path& data_dir) {
  auto st = open_catalog(data_dir, {});
  if (!st.ok()) fatal("Error: " + st.error().display);
}

void close_catalog() {
  std::optional<std::string> path;
  {
    std::lock_guard lock(db_path_mu);
    path = db_path;
  }
  if (!path) return;
  {
    std::lock_guard lock(read_memo_mu);
    read_memo.reset();
  }
  {
    std::lock_guard lock(write_memo_mu);
    write_memo.clear();
  }
  ConnectOptions c;
  c.path = *path;
  c.busy_timeout = std::chrono::seconds(5);
  bool checkpointed = false;
  {
    auto conn = Connection::open(c);
    if (!conn.ok()) {
      logging::warn(kTarget, "the catalog cannot be closed: " + conn.error().display);
      return;
    }
    // A writer or reader still at work is waited for up to the busy
    // time-out; what it leaves in the log stays there, as safe as before.
    auto row = conn->fetch_one(Query("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (!row.ok()) logging::warn(kTarget, "the catalog's log cannot be checkpointed: " + row.error().display);
    else if (auto busy = row->i64_at(0); !busy.ok() || *busy != 0)
      logging::warn(kTarget, "the catalog's log is still in use: it stays beside the catalog");
    else checkpointed = true;
  }
  if (corruption_met()) {
    // The next start checks the whole file again.
    logging::error(kTarget, "the catalog was found damaged while it was used: its end is not recorded as clean");
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(*path).parent_path() / "catalog_clean_end", ec);
    return;
  }
  if (!checkpointed) return;
  // Once the connection is closed: the file as this end leaves it.
  record_clean_end(*path);
  logging::info(kTarget, "Catalog closed");
}

}  // namespace db
