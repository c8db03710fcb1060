/*
 * Edits, reads and maintains the catalog through two pools: lookups and the integrity check use
 * the read pool, changes and compaction the write pool. Column edits are driven by MetadataColumn
 * entries, whose names become SQL text while the values are bound. Single attributes and whole
 * metadata edits share image_column_value, so a rating becomes a number by one rule. Keyword
 * changes run in a transaction that is committed at its end. A backup is copied into a temporary
 * file and gets its final name only when complete.
 */
#include "db/catalog.hpp"

#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

#include "db/catalog_check.hpp"
#include "db/columns.hpp"
#include "db/db.hpp"
#include "db/filters.hpp"
#include "base/log.hpp"

namespace db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDbTarget = "Korvel::db";

// One edited field matched to its column, with the value ready to bind. The column is pointed to,
// not owned.
struct Routed {
  const MetadataColumn* column;
  Value value;
};

// INSERT ... ON CONFLICT(image_id) DO UPDATE for the routed columns.
Status upsert(const char* table, uint32_t image_id, const std::vector<Routed>& share) {
  // `share` must not be empty, or nothing would follow SET. For one column c the text is "INSERT
  // INTO t (image_id, c) VALUES (?, ?) ON CONFLICT(image_id) DO UPDATE SET c=? WHERE image_id=?",
  // so each value is bound twice. Table and column names go in as SQL text and must come from
  // code, not from input.
  Query q("INSERT INTO ");
  q.push_sql(table).push_sql(" (image_id");
  for (const auto& r : share) q.push_sql(", ").push_sql(r.column->column);
  q.push_sql(") VALUES (").push_bind(int64_t{image_id});
  for (const auto& r : share) q.push_sql(", ").push_bind(r.value);
  q.push_sql(") ON CONFLICT(image_id) DO UPDATE SET ");
  for (size_t i = 0; i < share.size(); ++i) {
    if (i) q.push_sql(", ");
    q.push_sql(share[i].column->column).push_sql("=").push_bind(share[i].value);
  }
  q.push_sql(" WHERE image_id=").push_bind(int64_t{image_id});
  auto r = get_write_pool().execute(q);
  if (!r.ok()) return std::move(r).error();
  return utils::ok_status();
}

// Drops the number that a successful execute gives; callers see only success or the error.
Status done(Result<uint64_t> r) {
  if (!r.ok()) return std::move(r).error();
  return utils::ok_status();
}

// The process's file-creation mask, read without changing it.
mode_t process_umask() {
  // umask() tells the mask only by setting a new one, which would for a moment change the mode of
  // files that other threads create. 022 is the answer when the file or its line cannot be read.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  mode_t mask = 022;
  if (!f) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned m = 0;
    if (std::sscanf(line, "Umask: %o", &m) == 1) {
      mask = static_cast<mode_t>(m);
      break;
    }
  }
  std::fclose(f);
  return mask;
}

// Parts of fixed width from year down to second make names built from this sort by time, which
// newest_in relies on when it takes the greatest name.
std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

// The first text reads like "Permission denied (/backups)"; the second, the debug form, carries
// the error number as well.
Error os_error(const std::error_code& ec, const std::string& what) {
  return Error::with_debug(ec.message() + " (" + what + ")", "Os { code: " + std::to_string(ec.value()) +
                                                                 ", message: " + utils::debug_quoted(ec.message()) +
                                                                 ", path: " + utils::debug_quoted(what) + " }");
}

}  // namespace

Result<Exif> get_exif(int64_t image_id) {
  auto row = get_read_pool().fetch_one(Query("Select * from exif where image_id=?").bind(image_id));
  if (!row.ok()) return std::move(row).error();
  return exif_from_row(*row);
}

Result<Iptc> get_iptc(int64_t image_id) {
  auto row = get_read_pool().fetch_one(Query("Select * from iptc where image_id=?").bind(image_id));
  if (!row.ok()) return std::move(row).error();
  return iptc_from_row(*row);
}

// The commit comes last, so an error inside the loops returns without one. Within a change the
// additions run before the removals: a name in both lists ends up removed.
Status update_tags(const std::vector<TagChange>& changes) {
  auto tx = get_write_pool().begin();
  if (!tx.ok()) return std::move(tx).error();
  for (const TagChange& c : changes) {
    for (const auto& name : c.tags_to_add) {
      // A keyword the image has already stays as it is.
      auto r = tx->execute(Query("INSERT into tag (image_id, tag_name, auto_generated) values (?, ?, ?) "
                                 "ON CONFLICT (image_id, tag_name) DO NOTHING")
                               .bind(c.image_id)
                               .bind(name)
                               .bind(int64_t{c.auto_generated ? 1 : 0}));
      if (!r.ok()) return std::move(r).error();
    }
    for (const auto& name : c.tags_to_remove) {
      auto r = tx->execute(Query("DELETE from tag where image_id=? and tag_name=?").bind(c.image_id).bind(name));
      if (!r.ok()) return std::move(r).error();
    }
  }
  return tx->commit();
}

// The query asks for no order, so callers must not count on one.
Result<std::vector<std::string>> get_keywords() {
  auto rows = get_read_pool().fetch_all(Query("SELECT DISTINCT tag_name from tag"));
  if (!rows.ok()) return std::move(rows).error();
  std::vector<std::string> out;
  for (const Row& r : *rows) {
    auto t = r.text("tag_name");
    if (!t.ok()) return std::move(t).error();
    out.push_back(std::move(t).value());
  }
  return out;
}

Result<uint32_t> parse_rating(const std::string& value) {
  std::string_view digits(value);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Ten digits hold the largest value and keep the sum far from overflowing 64 bits. "4294967296"
  // is summed and then refused by the range test; eleven digits are refused before the sum, even
  // with leading zeros. One "+" was taken off above, so "+5" gives 5 and "++5" fails here.
  bool ok = !digits.empty() && digits.size() <= 10 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  uint64_t n = 0;
  if (ok) {
    for (char c : digits) n = n * 10 + static_cast<uint64_t>(c - '0');
    ok = n <= 4294967295ULL;
  }
  if (!ok) {
    return Error::text("invalid rating " + utils::debug_quoted(value) +
                       ", expected a whole number from 0 to 4294967295");
  }
  return static_cast<uint32_t>(n);
}

Result<Value> image_column_value(const MetadataColumn& column, const std::string& value) {
  // Other columns are bound as the text that came. A rating is bound as a number, so "+4" and "04"
  // both become 4.
  if (column.column != "rating") return Value(value);
  auto r = parse_rating(value);
  if (!r.ok()) return std::move(r).error();
  return Value(int64_t{*r});
}

Status set_image_column(const std::vector<uint32_t>& image_ids, const MetadataColumn& column,
                        const std::string& value) {
  // The column's name becomes part of the SQL below and the table is fixed, so a column of another
  // table, or one that is not editable, must be refused first.
  if (column.table != ColumnTable::Image || !column.editable)
    return Error::text("invalid image attribute " + utils::debug_quoted(std::string(column.column)));
  auto bound = image_column_value(column, value);
  if (!bound.ok()) return std::move(bound).error();
  // Tested after the value, so a bad rating is reported even when no image is given.
  if (image_ids.empty()) return utils::ok_status();
  Query q("UPDATE image SET ");
  q.push_sql(column.column).push_sql("=").push_bind(std::move(*bound)).push_sql(" WHERE id IN (");
  for (size_t i = 0; i < image_ids.size(); ++i) {
    if (i) q.push_sql(", ");
    q.push_bind(image_ids[i]);
  }
  q.push_sql(")");
  return done(get_write_pool().execute(q));
}

namespace {
// Dereferences without a test, so it is only for names that the column table is known to hold. A
// name that comes from a caller goes through update_image_attribute, which tests the pointer.
const MetadataColumn& image_column(std::string_view name) { return *find_column(ColumnTable::Image, name); }
}  // namespace

Status update_image_attribute(const std::vector<uint32_t>& image_ids, const std::string& attribute,
                              const std::string& value) {
  std::string lower = attribute;
  // tolower is defined only for unsigned char values (and EOF); a plain char above 127 may be
  // negative.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const MetadataColumn* column = find_column(ColumnTable::Image, lower);
  if (!column) return Error::text("invalid image attribute " + utils::debug_quoted(attribute));
  return set_image_column(image_ids, *column, value);
}

Status update_flag(uint32_t image_id, const std::string& flag) {
  return set_image_column({image_id}, image_column("flag"), flag);
}

Status update_color_label(uint32_t image_id, const std::string& color_label) {
  return set_image_column({image_id}, image_column("color_label"), color_label);
}

// Turned back into text to pass through the same writer as a typed rating; every uint32_t lies
// within the range parse_rating accepts.
Status update_image_rating(uint32_t image_id, uint32_t rating) {
  return set_image_column({image_id}, image_column("rating"), std::to_string(rating));
}

std::vector<std::string> split_keywords(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  // Ends the current piece: trims it, keeps it when it is neither blank nor a repeat, and empties
  // the buffer. "a, b,,a\r\nc" gives "a", "b" and "c": the second "a" is a repeat, and the pieces
  // between the two commas and between \r and \n are empty. Repeats are compared byte for byte, so
  // "Sea" and "sea" both stay.
  auto flush = [&] {
    size_t b = 0, e = piece.size();
    while (b < e && std::isspace(static_cast<unsigned char>(piece[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(piece[e - 1]))) --e;
    std::string k = piece.substr(b, e - b);
    if (!k.empty() && !is_blank(k) && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
    piece.clear();
  };
  for (char c : text) {
    if (c == ',' || c == '\n' || c == '\r') flush();
    else piece.push_back(c);
  }
  // The last piece has no separator after it to end it.
  flush();
  return out;
}

Status add_keywords(int64_t image_id, const std::vector<std::string>& keywords) {
  // update_metadata calls this even for an edit without keywords; such a call opens no
  // transaction.
  if (keywords.empty()) return utils::ok_status();
  auto tx = get_write_pool().begin();
  if (!tx.ok()) return std::move(tx).error();
  for (const auto& name : keywords) {
    // A keyword the image has already stays as it is.
    auto r = tx->execute(Query("INSERT into tag (image_id, tag_name, auto_generated) values (?, ?, ?) "
                               "ON CONFLICT(image_id, tag_name) DO NOTHING")
                             .bind(image_id)
                             .bind(name)
                             .bind(int64_t{0}));
    if (!r.ok()) return std::move(r).error();
  }
  return tx->commit();
}

Result<std::vector<MetadataPreset>> get_metadata_presets() {
  return fetch_records(get_read_pool(), Query("Select * from metadata_preset"), &metadata_preset_from_row);
}

Status update_metadata_preset(std::optional<int64_t> id, const std::string& name, const std::string& fields) {
  // A given id never leads to an insert: when no preset has it, the UPDATE matches no row.
  if (id) {
    return done(get_write_pool().execute(
        Query("UPDATE metadata_preset set name=?, fields=? where id=?").bind(name).bind(fields).bind(*id)));
  }
  return done(get_write_pool().execute(
      Query("INSERT into metadata_preset (name, fields) values (?, ?)").bind(name).bind(fields)));
}

Status delete_metadata_preset(int64_t id) {
  return done(get_write_pool().execute(Query("DELETE from metadata_preset where id=?").bind(id)));
}

// Sorts all the fields by table before the first write, so a refused rating returns with nothing
// changed. The writes are then separate statements, in the order image, library_file, exif, iptc,
// keywords, and the first failure ends the call.
Status update_metadata(uint32_t image_id, const FieldPairs& fields) {
  Pool pool = get_write_pool();
  std::vector<Routed> image, file, exif, iptc;
  std::vector<std::string> keywords;
  for (const auto& [name, value] : fields) {
    // Handled before the column lookup, since this field holds a list and not one column's value.
    // Several such fields are merged, with repeats dropped across them.
    if (name == kPresetKeywordsField) {
      for (auto& k : split_keywords(value))
        if (std::find(keywords.begin(), keywords.end(), k) == keywords.end()) keywords.push_back(std::move(k));
      continue;
    }
    const MetadataColumn* c = editable_column(name);
    if (!c) continue;
    switch (c->table) {
      case ColumnTable::Image: {
        // The metadata editor clears a rating with a blank field; the
        // attribute setters refuse one like any other text that is no number.
        auto v = c->column == "rating" && is_blank(value) ? Result<Value>(Value(int64_t{0}))
                                                          : image_column_value(*c, value);
        if (!v.ok()) return std::move(v).error();
        image.push_back({c, std::move(*v)});
        break;
      }
      case ColumnTable::LibraryFile: file.push_back({c, value}); break;
      case ColumnTable::Exif: exif.push_back({c, value}); break;
      case ColumnTable::Iptc: iptc.push_back({c, value}); break;
      // Keywords are rows of their own and are taken from the preset field above, so there is no
      // column to set here.
      case ColumnTable::Tag: break;
    }
  }
  if (!image.empty()) {
    Query q("UPDATE image SET ");
    for (size_t i = 0; i < image.size(); ++i) {
      if (i) q.push_sql(", ");
      q.push_sql(image[i].column->column).push_sql("=").push_bind(image[i].value);
    }
    q.push_sql(" WHERE id=").push_bind(image_id);
    auto st = done(pool.execute(q));
    if (!st.ok()) return st;
  }
  if (!file.empty()) {
    Query q("UPDATE library_file SET ");
    for (size_t i = 0; i < file.size(); ++i) {
      if (i) q.push_sql(", ");
      q.push_sql(file[i].column->column).push_sql("=").push_bind(file[i].value);
    }
    // These columns belong to the file row that the image points to, so the change shows for every
    // image with the same library_file_id.
    q.push_sql(" WHERE id=(SELECT library_file_id FROM image WHERE id=").push_bind(image_id).push_sql(")");
    auto st = done(pool.execute(q));
    if (!st.ok()) return st;
  }
  if (!exif.empty()) {
    // An image may have no exif or iptc row yet, so these two tables are upserted, where the image
    // and file rows are only updated.
    auto st = upsert("exif", image_id, exif);
    if (!st.ok()) return st;
  }
  if (!iptc.empty()) {
    auto st = upsert("iptc", image_id, iptc);
    if (!st.ok()) return st;
  }
  return add_keywords(image_id, keywords);
}

Status check_integrity() {
  // Said as a sentence that names the catalog file: the page shows it as it is.
  const std::string failed = "Database integrity check failed for the catalog " + get_db_path() + ": ";
  auto rows = get_read_pool().fetch_all(Query("PRAGMA integrity_check;"));
  if (!rows.ok()) return Error::text(failed + rows.error().display);
  if (rows->empty()) return Error::text(failed + "the check gave no answer");
  std::vector<std::string> findings;
  for (const auto& row : *rows) {
    auto text = row.text_at(0);
    if (!text.ok()) return Error::text(failed + text.error().display);
    findings.push_back(*text);
  }
  // A sound catalog answers with exactly one row, "ok"; anything else is a list of findings.
  if (findings.size() == 1 && findings[0] == "ok") {
    logging::info(kDbTarget, "Database integrity check passed.");
    return utils::ok_status();
  }
  // The first findings; SQLite stops listing at 100.
  constexpr size_t kShown = 3;
  std::string message = failed;
  for (size_t i = 0; i < findings.size() && i < kShown; ++i) message += (i ? "; " : "") + findings[i];
  // With 5 findings the text shows 3 and ends in "(and 2 more findings)". With 100 the list may
  // have been cut short, so it says "(and at least 97 more findings)".
  if (findings.size() > kShown) {
    size_t more = findings.size() - kShown;
    message += " (and " + std::string(findings.size() >= 100 ? "at least " : "") + std::to_string(more) + " more " +
               (more == 1 ? "finding" : "findings") + ")";
  }
  logging::warn(kDbTarget, message);
  // Reached only when the check ran and listed findings; one that could not run has returned above
  // without this note.
  note_corruption();
  return Error::text(message);
}

Status check_backup_folder(const std::string& backup_path) {
  if (backup_path.empty()) return Error::text("no backup folder is chosen");
  if (backup_path.find('\0') != std::string::npos)
    return Error::text("the backup folder " + utils::debug_quoted(backup_path) + " holds a NUL character");
  if (backup_path.front() != '/')
    return Error::text("the backup folder " + utils::debug_quoted(backup_path) +
                       " is not an absolute path (it would depend on where the program was started)");
  return utils::ok_status();
}

// The order matters: the folder is checked and created, old temporaries go, the copy is made and
// finished under its temporary name, then it is renamed, and only then recorded. A failure before
// the rename therefore leaves no file under a backup's final name.
Result<std::string> backup_catalog(const std::string& backup_path) {
  if (auto folder = check_backup_folder(backup_path); !folder.ok()) return std::move(folder).error();
  std::string db_path = get_db_path();
  std::error_code ec;
  if (!fs::exists(db_path, ec)) {
    std::string message = "Database file does not exist at " + utils::debug_quoted(db_path);
    logging::warn(kDbTarget, message);
    return Error::text(message);
  }
  std::string stamp = local_stamp();
  fs::create_directories(fs::path(backup_path), ec);
  if (ec) return os_error(ec, backup_path);
  std::string name = "korvel_catalog_backup_" + stamp + ".db";
  std::string target = backup_path + "/" + name;
  (void)remove_stale_backup_temporaries(backup_path);
  // Every call writes a file of its own, however many run at once.
  std::string templ = backup_path + "/" + backup_temporary_prefix(name, ::getpid()) + "XXXXXX";
  // mkstemp writes its letters over the X's, so it needs a writable copy that ends in a NUL.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd < 0) return os_error(std::error_code(errno, std::generic_category()), backup_path);
  // mkstemp makes the file private; a backup gets the usual mode.
  (void)::fchmod(fd, 0666 & ~process_umask());
  ::close(fd);
  // The file stays, empty, after the descriptor is closed. It keeps the name taken, and SQLite
  // opens an empty file as a new database.
  std::string partial(buf.data());
  int64_t images = -1;

  auto src = get_read_pool().acquire();
  // No database has been opened on the temporary yet, so there are no journal files to remove with
  // it.
  if (!src.ok()) {
    std::error_code ignore;
    fs::remove(partial, ignore);
    return std::move(src).error();
  }
  ConnectOptions dest_options;
  dest_options.path = partial;
  dest_options.create_if_missing = true;
  dest_options.foreign_keys = false;
  // Each failure from here to the rename calls this. Errors of the removal are dropped, so that
  // the caller gets the cause and not a complaint about a journal that was never there.
  auto cleanup = [&] {
    std::error_code ignore;
    fs::remove(partial, ignore);
    fs::remove(partial + "-journal", ignore);
    fs::remove(partial + "-wal", ignore);
    fs::remove(partial + "-shm", ignore);
  };
  {
    // The enclosing block ends the life of `dest` before the file is renamed.
    auto dest = Connection::open(dest_options);
    if (!dest.ok()) {
      cleanup();
      return std::move(dest).error();
    }
    // One step copies the whole catalog under one read transaction, so the
    // copy is a consistent snapshot that includes what is still in the log.
    sqlite3_backup* b = sqlite3_backup_init(dest->raw(), "main", (*src)->raw(), "main");
    if (!b) {
      // A failed init leaves its error on the destination connection, so it is read from there.
      Error e = SqlError::from_connection(dest->raw(), sqlite3_errcode(dest->raw()));
      cleanup();
      return e;
    }
    int rc;
    int busy_waits = 0;
    // A step of -1 copies all remaining pages, so success shows as SQLITE_DONE. Busy or locked is
    // tried at most 100 times with a pause of 50 ms after each, 5 seconds of pauses in all; any
    // other error ends the loop at once.
    do {
      rc = sqlite3_backup_step(b, -1);
      if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
    } while (rc == SQLITE_OK || ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++busy_waits < 100));
    // Called however the loop ended, as it releases the backup object, and while both connections
    // are still open.
    int finish = sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE || finish != SQLITE_OK) {
      // The step's code is the earlier cause; the code of finish counts only when the copying
      // itself was done.
      Error e = SqlError::from_connection(dest->raw(), rc != SQLITE_DONE ? rc : finish);
      cleanup();
      return e;
    }
    // The copy stands alone: no write-ahead log beside it. It carries an
    // application id of its own, so that a start tells it from the
    // catalog even when it is copied over the catalog's file in place.
    uint32_t stamp_id = 0;
    while (stamp_id == 0) sqlite3_randomness(sizeof stamp_id, &stamp_id);
    auto st = dest->execute_script("PRAGMA application_id = " + std::to_string(static_cast<int32_t>(stamp_id)) +
                                   "; PRAGMA journal_mode = DELETE;");
    if (!st.ok()) {
      cleanup();
      return std::move(st).error();
    }
    // Counted in the copy, since the catalog may have changed after the snapshot. A copy whose
    // image table cannot be read fails the backup here.
    auto counted = dest->fetch_one(Query("select count(*) from image"));
    if (!counted.ok()) {
      cleanup();
      return std::move(counted).error();
    }
    auto count = counted->i64_at(0);
    // A count that cannot be read as a number does not fail the backup; it is recorded as -1.
    images = count.ok() ? *count : -1;
  }
  // Within one folder a rename is atomic, so the final name never shows a half-written file.
  fs::rename(partial, target, ec);
  if (ec) {
    cleanup();
    return os_error(ec, target);
  }
  // What a start names when the catalog is found damaged or gone.
  record_backup(backup_path, name, images);
  return target;
}

// Must keep to the pattern in remove_stale_backup_temporaries, which reads the process id back out
// of the name: process 4711 gives "<name>.partial-4711-", and mkstemp's six characters follow.
std::string backup_temporary_prefix(const std::string& name, long pid) {
  return name + ".partial-" + std::to_string(pid) + "-";
}

size_t remove_stale_backup_temporaries(const std::string& folder) {
  // The first group is the process id; mkstemp's six characters and a journal ending may follow.
  // The whole name must match, so finished backups, which end in ".db", are not touched.
  static const std::regex kTemporary(
      R"(korvel_catalog_backup_.*\.db\.partial-([0-9]{1,10})(-[A-Za-z0-9_]{6})?(-journal|-wal|-shm)?)");
  size_t removed = 0;
  std::error_code ec;
  // The error_code forms end the loop instead of throwing, so a folder that cannot be read just
  // gives 0.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    std::smatch m;
    if (!std::regex_match(file, m, kTemporary)) continue;
    long pid = std::stol(m[1].str());
    // This process may have another backup under way, so its own files stay. Zero must not reach
    // kill, where it means the whole process group. Signal 0 sends nothing and only asks whether
    // the process exists; a refusal for lack of permission means that it does, so only ESRCH
    // counts as gone.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Only a process that is gone for certain leaves its files behind.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    // A file that cannot be removed is left out of the count and does not stop the loop.
    if (it->is_regular_file(rm) && fs::remove(it->path(), rm)) ++removed;
  }
  if (removed)
    logging::info(kDbTarget,
                  "Removed " + std::to_string(removed) + " stale backup file(s) in " + utils::debug_quoted(folder));
  return removed;
}

Status optimize_db() {
  // VACUUM cannot run inside a transaction, so it goes straight to the pool without begin().
  auto r = get_write_pool().execute(Query("VACUUM;"));
  if (!r.ok()) return std::move(r).error();
  return utils::ok_status();
}

}  // namespace db
