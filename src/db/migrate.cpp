#include "db/migrate.hpp"

#include <algorithm>
#include <chrono>

namespace db {

namespace {

Error migrate_error(const std::string& display, const std::string& debug) {
  return Error::with_debug(display, debug);
}

}  // namespace

Status apply_migrations(Connection& conn, const std::vector<Migration>& migrations) {
  auto created = conn.execute_script(
      "CREATE TABLE IF NOT EXISTS _migrations (\n"
      "    version BIGINT PRIMARY KEY,\n"
      "    description TEXT NOT NULL,\n"
      "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
      "    success BOOLEAN NOT NULL,\n"
      "    checksum BLOB NOT NULL,\n"
      "    execution_time BIGINT NOT NULL\n"
      ");");
  if (!created.ok()) return created;

  auto dirty = conn.fetch_optional(Query("SELECT version FROM _migrations WHERE success = false ORDER BY version LIMIT 1"));
  if (!dirty.ok()) return std::move(dirty).error();
  if (*dirty) {
    auto v = (*dirty)->i64("version");
    if (!v.ok()) return std::move(v).error();
    return migrate_error("migration " + std::to_string(*v) + " is partially applied; fix and remove row from `_migrations` table",
                         "Dirty(" + std::to_string(*v) + ")");
  }

  auto applied = conn.fetch_all(Query("SELECT version, checksum FROM _migrations ORDER BY version"));
  if (!applied.ok()) return std::move(applied).error();
  struct Applied { int64_t version; std::vector<uint8_t> checksum; };
  std::vector<Applied> recorded;
  for (const Row& row : *applied) {
    auto v = row.i64("version");
    if (!v.ok()) return std::move(v).error();
    auto c = row.blob("checksum");
    if (!c.ok()) return std::move(c).error();
    recorded.push_back({*v, std::move(c).value()});
  }
  for (const auto& r : recorded) {
    bool known = std::any_of(migrations.begin(), migrations.end(), [&](const Migration& m) { return m.version == r.version; });
    if (!known) {
      return migrate_error("migration " + std::to_string(r.version) + " was previously applied but is missing in the resolved migrations",
                           "VersionMissing(" + std::to_string(r.version) + ")");
    }
  }

  for (const Migration& m : migrations) {
    auto found = std::find_if(recorded.begin(), recorded.end(), [&](const Applied& a) { return a.version == m.version; });
    if (found != recorded.end()) {
      if (found->checksum != m.checksum) {
        return migrate_error("migration " + std::to_string(m.version) + " was previously applied but has been modified",
                             "VersionMismatch(" + std::to_string(m.version) + ")");
      }
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    auto begun = conn.execute_script("BEGIN");
    if (!begun.ok()) return begun;
    auto fail = [&](Error e) -> Status {
      if (!conn.autocommit()) (void)conn.execute_script("ROLLBACK");
      return e;
    };
    auto ran = conn.execute_script(m.script);
    if (!ran.ok()) return fail(std::move(ran).error());
    Query insert("INSERT INTO _migrations (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)");
    insert.bind(m.version).bind(m.description).bind(Blob{m.checksum});
    auto inserted = conn.execute(insert);
    if (!inserted.ok()) return fail(std::move(inserted).error());
    auto committed = conn.execute_script("COMMIT");
    if (!committed.ok()) return fail(std::move(committed).error());
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    Query timing("UPDATE _migrations SET execution_time = ? WHERE version = ?");
    timing.bind(int64_t{elapsed.count()}).bind(m.version);
    auto timed = conn.execute(timing);
    if (!timed.ok()) return std::move(timed).error();
  }
  return utils::ok_status();
}

}  // namespace db
