#include "db/migrate.hpp"

#include <algorithm>
#include <chrono>

namespace db {

namespace {

Error migrate_error(const std::string& display, const std::string& debug) { return Error::with_debug(display, debug); }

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

  auto dirty = conn.fetch_optional(
      Query("SELECT version FROM _migrations WHERE success = false ORDER BY version LIMIT 1"));
  if (!dirty.ok()) return std::move(dirty).error();
  if (*dirty) {
    auto v = (*dirty)->i64("version");
    if (!v.ok()) return std::move(v).error();
    return migrate_error("migration " + std::to_string(*v) +
                             " is partially applied; fix and remove row from `_migrations` table",
                         "Dirty(" + std::to_string(*v) + ")");
  }

  auto applied = conn.fetch_all(Query("SELECT version, checksum FROM _migrations ORDER BY version"));
  if (!applied.ok()) return std::move(applied).error();
  struct Applied {
    int64_t version;
    std::vector<uint8_t> checksum;
  };
  std::vector<Applied> recorded;
  for (const Row& row : *applied) {
    auto v = row.i64("version");
    if (!v.ok()) return std::move(v).error();
    auto c = row.blob("checksum");
    if (!c.ok()) return std::move(c).error();
    recorded.push_back({*v, std::move(c).value()});
  }
  for (const auto& r : recorded) {
    bool known = std::any_of(migrations.begin(), migrations.end(),
                             [&](const Migration& m) { return m.version == r.version; });
    if (!known) {
      return migrate_error("migration " + std::to_string(r.version) +
                               " was previously applied but is missing in the resolved migrations",
                           "VersionMissing(" + std::to_string(r.version) + ")");
    }
  }

  for (const Migration& m : migrations) {
    auto found = std::find_if(recorded.begin(), recorded.end(),
                              [&](const Applied& a) { return a.version == m.version; });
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
    Query insert(
        "INSERT INTO _migrations (version, description, success, checksum, execution_time) VALUES (?, ?, TRUE, ?, -1)");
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

namespace {

// Indexes the lookups need and tables of work under way that the two
// migrations do not make. They are
// made at every start, outside the bookkeeping, so that the catalog stays
// one that any program applying those two migrations can open.
constexpr const char* kLookupIndexes =
    // Whether an image is embedded is asked once per image of every
    // indexing run, and deleting an image cascades to its rows: both look
    // rows up by image id.
    "CREATE INDEX IF NOT EXISTS image_embedding_image_id ON image_embedding (image_id);\n"
    // Every file lookup (is this path in the catalog, was this source file
    // ingested before) goes from a library_file row to its image row, and
    // deleting a library_file row cascades to its image: both look image
    // rows up by library file id.
    "CREATE INDEX IF NOT EXISTS image_library_file_id ON image (library_file_id);\n"
    // Work that a fault can cut short, recorded before it starts and
    // removed when it is done, so that the next run finishes it: a folder
    // whose files are being added from the disk the first time it is
    // listed (a catalog made before this table, whose folders have rows,
    // has none under way), and the library files whose image files are
    // being deleted (a row goes with its library file).
    "CREATE TABLE IF NOT EXISTS folder_fill_pending (path TEXT PRIMARY KEY NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS deletion_pending (\n"
    "    library_file_id INTEGER PRIMARY KEY NOT NULL,\n"
    "    CONSTRAINT deletion_pending_library_file_id_fk FOREIGN KEY (library_file_id) REFERENCES library_file (id) "
    "ON DELETE CASCADE\n"
    ");";

// Earlier builds made those indexes as migrations 3 and 4 and recorded
// them; a program that knows only the two migrations refuses a catalog with
// those rows. Only these two exact rows go: any other unknown version is
// still refused by the runner.
constexpr const char* kRetiredMigrations =
    "DELETE FROM _migrations WHERE (version = 3 AND description = 'image_embedding_index') OR "
    "(version = 4 AND description = 'image_library_file_index')";

// The thumbnail cache keeps its rows by the photo's path, with no tie to
// the catalog's rows: a photo deleted, or a folder removed from the
// catalog, kept every thumbnail of it, in the catalog and in each backup.
// A trigger takes a file's thumbnails with its row, however the row goes
// (its cascades included). Catalogs of builds before it hold such rows
// already: they go once, when the trigger is made, found through the
// thumbnail index by path alone (no thumbnail's data is read).
constexpr const char* kThumbnailTrigger = "thumbnail_goes_with_its_file";
constexpr const char* kThumbnailTriggerSql =
    "CREATE TRIGGER thumbnail_goes_with_its_file AFTER DELETE ON library_file BEGIN\n"
    "    DELETE FROM thumbnail WHERE path = OLD.image_path;\n"
    "END;";
constexpr const char* kOrphanThumbnails =
    "DELETE FROM thumbnail WHERE id IN (SELECT id FROM thumbnail INDEXED BY thumbnail_path WHERE path NOT IN "
    "(SELECT image_path FROM library_file))";

Status tie_thumbnails_to_files(Connection& conn) {
  auto made = conn.fetch_optional(
      Query("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?").bind(std::string(kThumbnailTrigger)));
  if (!made.ok()) return std::move(made).error();
  if (*made) return utils::ok_status();
  auto st = conn.execute_script("BEGIN");
  if (!st.ok()) return st;
  st = conn.execute_script(kThumbnailTriggerSql);
  if (st.ok()) {
    auto gone = conn.execute(Query(kOrphanThumbnails));
    if (!gone.ok()) st = std::move(gone).error();
  }
  if (st.ok()) st = conn.execute_script("COMMIT");
  if (!st.ok()) (void)conn.execute_script("ROLLBACK");
  return st;
}

}  // namespace

Status prepare_catalog(Connection& conn) {
  auto bookkept = conn.fetch_optional(
      Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?").bind(std::string(kMigrationsTable)));
  if (!bookkept.ok()) return std::move(bookkept).error();
  if (*bookkept) {
    auto retired = conn.execute_script(kRetiredMigrations);
    if (!retired.ok()) return retired;
  }
  auto migrated = apply_migrations(conn, embedded_migrations());
  if (!migrated.ok()) return migrated;
  auto indexed = conn.execute_script(kLookupIndexes);
  if (!indexed.ok()) return indexed;
  return tie_thumbnails_to_files(conn);
}

}  // namespace db
