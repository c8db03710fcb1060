// The catalog file and the shared connection pools through which all
// catalog access goes, and the start-up initialisation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/sql.hpp"

namespace db {

// A positive number given in the variable `name` to a process started for
// the tests (KORVEL_TEST_HOOKS=1); none otherwise, and none in every other
// process.
std::optional<long> test_hook_number(const char* name);

// The catalog file of this process: "<data folder>/korvel_database.db"
// (invalid UTF-8 replaced) for the folder given to `init` or `use_data_dir`.
// A process that uses the catalog before either is a fatal fault.
std::string get_db_path();

// Makes "<data_dir>/korvel_database.db" this process's catalog without
// touching the file. Pools built for another catalog are dropped, so a
// process (a test) can move to a catalog of its own.
void use_data_dir(const std::filesystem::path& data_dir);

// Connection settings of the shared pools: WAL, create when missing, busy
// time-out 5 s, foreign keys on.
ConnectOptions shared_connect_options();

// The shared read pool, of as many connections as the machine's cores can
// use (twice their number, 8 to 64), built at start-up (`open_catalog`) or
// on first use and kept for the process. Idle connections give their pages
// back after a second and close after a minute. A pool that cannot be
// built after start-up is logged ("Error getting common db pool" + cause)
// and opens its connections when asked: each call that cannot have one
// fails with the cause, and the process goes on.
Pool get_read_pool();
// The shared write pool for `max_connections` (1 connection when none);
// none and 1 are two different pools. Same rules as the read pool.
Pool get_write_pool(std::optional<uint32_t> max_connections = std::nullopt);
// The write pool of the thumbnail cache, built at start-up with the others.
inline constexpr uint32_t kThumbnailCachePool = 100;

// Builders behind the memos, for callers that want the failure as a value.
Result<Pool> get_read_pool_no_cache();
Result<Pool> get_write_pool_no_cache(std::optional<uint32_t> max_connections);

// The id of the folder row whose path is `path` (own short-lived pool).
Result<int64_t> get_folder_id(const std::string& path);

// Creates the empty catalog file at `path` (mode 0666 less the mask). A
// file already at `path` is an error (EEXIST) and stays as it is.
Status create_catalog_file(const std::string& path);

// Start-up: makes the catalog in `data_dir` this process's catalog, creates
// the file when missing, opens the shared write pool, migrates the catalog
// and opens the read pool and the thumbnail cache's write pool. A failure (a file that is no catalog, one that another
// program holds locked) names the file and its cause; the file is left as it is.
// `choice` says whether a missing or empty catalog may be begun afresh
// where one was before.
struct StartChoice {
  bool new_catalog = false;  // --new-catalog: a missing or empty catalog is begun afresh
  bool repair = false;       // --repair-catalog: indexes found out of step with their tables are rebuilt
};
Status open_catalog(const std::filesystem::path& data_dir, const StartChoice& choice);
// The same for programs without a window of their own: a failure is written
// to standard error ("Error: " and the text) and ends the process.
void init(const std::filesystem::path& data_dir);
// Applies the migrations on the default write pool and probes it.
Status run_migrations();

// At a clean exit: drops the shared pools (their idle connections close)
// and copies the write-ahead log into the catalog file, truncating the log,
// so that the catalog file alone holds every change. Connections still lent
// out are left to the end of the process. Nothing happens when this process
// has no catalog.
void close_catalog();

}  // namespace db
