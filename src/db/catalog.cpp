#include "db/catalog.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>

#include "db/db.hpp"
#include "platform/log.hpp"

namespace db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDbTarget = "Korvel::db";

const std::vector<std::string>& image_fields() {
  static const std::vector<std::string> v = {"rating", "flag", "color_label"};
  return v;
}
const std::vector<std::string>& library_file_fields() {
  static const std::vector<std::string> v = {"original_file_name"};
  return v;
}
const std::vector<std::string>& exif_fields() {
  static const std::vector<std::string> v = {
      "camera_make", "camera_model", "exposure_time", "f_number", "exposure_program", "iso_speed", "exif_version",
      "datetime_original", "date_day", "date_month", "date_year", "offset_time_original", "shutter_speed",
      "aperture_value", "brightness_value", "metering_mode", "flash", "exposure_mode", "white_balance",
      "focal_length", "focal_length_in_35mm_film", "sharpness", "lens_specification", "lens_make", "lens_model",
      "body_serial_number", "saturation", "contrast", "gps_latitude", "gps_longitude", "gps_altitude",
      "gps_timestamp", "gps_status", "artist"};
  return v;
}
// Every metadata column of iptc (the page edits byline_title and
// rights_usage_terms too).
const std::vector<std::string>& iptc_fields() {
  static const std::vector<std::string> v = {
      "title", "caption", "copyright", "copyright_status", "copyright_info_url", "address", "city",
      "province_state", "location_code", "creator", "country_iso_code", "country_name", "headline", "subject",
      "category", "writer", "supp_category", "date_created", "sub_location", "special_instructions", "credit",
      "source", "phone", "email", "website", "job_title", "byline_title", "rights_usage_terms"};
  return v;
}

// The fixed column name equal to `name`, or null.
const std::string* fixed_name(const std::vector<std::string>& list, const std::string& name) {
  auto it = std::find(list.begin(), list.end(), name);
  return it == list.end() ? nullptr : &*it;
}

struct Routed {
  const std::string* column;
  Value value;
};

// INSERT ... ON CONFLICT(image_id) DO UPDATE for the routed columns.
Status upsert(const char* table, uint32_t image_id, const std::vector<Routed>& share) {
  Query q("INSERT INTO ");
  q.push_sql(table).push_sql(" (image_id");
  for (const auto& r : share) q.push_sql(", ").push_sql(*r.column);
  q.push_sql(") VALUES (").push_bind(int64_t{image_id});
  for (const auto& r : share) q.push_sql(", ").push_bind(r.value);
  q.push_sql(") ON CONFLICT(image_id) DO UPDATE SET ");
  for (size_t i = 0; i < share.size(); ++i) {
    if (i) q.push_sql(", ");
    q.push_sql(*share[i].column).push_sql("=").push_bind(share[i].value);
  }
  q.push_sql(" WHERE image_id=").push_bind(int64_t{image_id});
  auto r = get_write_pool().execute(q);
  if (!r.ok()) return std::move(r).error();
  return utils::ok_status();
}

Status done(Result<uint64_t> r) {
  if (!r.ok()) return std::move(r).error();
  return utils::ok_status();
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

Error os_error(const std::error_code& ec, const std::string& what) {
  return Error::with_debug(ec.message() + " (" + what + ")",
                           "Os { code: " + std::to_string(ec.value()) + ", message: " + utils::debug_quoted(ec.message()) +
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

Status update_tags(const std::vector<TagChange>& changes) {
  auto tx = get_write_pool().begin();
  if (!tx.ok()) return std::move(tx).error();
  for (const TagChange& c : changes) {
    for (const auto& name : c.tags_to_add) {
      auto r = tx->execute(Query("INSERT into tag (image_id, tag_name, auto_generated) values (?, ?, ?)")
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

Status update_image_attribute(const std::vector<uint32_t>& image_ids, const std::string& attribute,
                              const std::string& value) {
  std::string lower = attribute;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string* column = fixed_name(image_fields(), lower);
  if (!column) return Error::text("invalid image attribute " + utils::debug_quoted(attribute));
  Value bound = value;
  if (*column == "rating") {
    auto r = parse_rating(value);
    if (!r.ok()) return std::move(r).error();
    bound = int64_t{*r};
  }
  if (image_ids.empty()) return utils::ok_status();
  Query q("UPDATE image SET ");
  q.push_sql(*column).push_sql("=").push_bind(bound).push_sql(" WHERE id IN (");
  for (size_t i = 0; i < image_ids.size(); ++i) {
    if (i) q.push_sql(", ");
    q.push_bind(image_ids[i]);
  }
  q.push_sql(")");
  return done(get_write_pool().execute(q));
}

Status update_flag(uint32_t image_id, const std::string& flag) {
  return done(get_write_pool().execute(Query("UPDATE image set flag=? where id=?").bind(flag).bind(image_id)));
}

Status update_color_label(uint32_t image_id, const std::string& color_label) {
  return done(
      get_write_pool().execute(Query("UPDATE image set color_label=? where id=?").bind(color_label).bind(image_id)));
}

Status update_image_rating(uint32_t image_id, uint32_t rating) {
  return done(get_write_pool().execute(Query("UPDATE image set rating=? where id=?").bind(rating).bind(image_id)));
}

Result<std::vector<MetadataPreset>> get_metadata_presets() {
  auto rows = get_read_pool().fetch_all(Query("Select * from metadata_preset"));
  if (!rows.ok()) return std::move(rows).error();
  return map_rows(*rows, &metadata_preset_from_row);
}

Status update_metadata_preset(std::optional<int64_t> id, const std::string& name, const std::string& fields) {
  if (id) {
    return done(get_write_pool().execute(
        Query("UPDATE metadata_preset set name=?, fields=? where id=?").bind(name).bind(fields).bind(*id)));
  }
  return done(
      get_write_pool().execute(Query("INSERT into metadata_preset (name, fields) values (?, ?)").bind(name).bind(fields)));
}

Status delete_metadata_preset(int64_t id) {
  return done(get_write_pool().execute(Query("DELETE from metadata_preset where id=?").bind(id)));
}

Status update_metadata(uint32_t image_id, const FieldPairs& fields) {
  Pool pool = get_write_pool();
  std::vector<Routed> image, file, exif, iptc;
  for (const auto& [name, value] : fields) {
    if (const std::string* c = fixed_name(image_fields(), name)) {
      Value v = value;
      if (*c == "rating") {
        bool blank = std::all_of(value.begin(), value.end(), [](unsigned char ch) { return std::isspace(ch); });
        if (blank) {
          v = int64_t{0};
        } else {
          auto r = parse_rating(value);
          if (!r.ok()) return std::move(r).error();
          v = int64_t{*r};
        }
      }
      image.push_back({c, std::move(v)});
    } else if (const std::string* c = fixed_name(library_file_fields(), name)) {
      file.push_back({c, value});
    } else if (const std::string* c = fixed_name(exif_fields(), name)) {
      exif.push_back({c, value});
    } else if (const std::string* c = fixed_name(iptc_fields(), name)) {
      iptc.push_back({c, value});
    }
  }
  if (!image.empty()) {
    Query q("UPDATE image SET ");
    for (size_t i = 0; i < image.size(); ++i) {
      if (i) q.push_sql(", ");
      q.push_sql(*image[i].column).push_sql("=").push_bind(image[i].value);
    }
    q.push_sql(" WHERE id=").push_bind(image_id);
    auto st = done(pool.execute(q));
    if (!st.ok()) return st;
  }
  if (!file.empty()) {
    Query q("UPDATE library_file SET ");
    for (size_t i = 0; i < file.size(); ++i) {
      if (i) q.push_sql(", ");
      q.push_sql(*file[i].column).push_sql("=").push_bind(file[i].value);
    }
    q.push_sql(" WHERE id=(SELECT library_file_id FROM image WHERE id=").push_bind(image_id).push_sql(")");
    auto st = done(pool.execute(q));
    if (!st.ok()) return st;
  }
  if (!exif.empty()) {
    auto st = upsert("exif", image_id, exif);
    if (!st.ok()) return st;
  }
  if (!iptc.empty()) {
    auto st = upsert("iptc", image_id, iptc);
    if (!st.ok()) return st;
  }
  return utils::ok_status();
}

Status check_integrity() {
  auto row = get_read_pool().fetch_one(Query("PRAGMA integrity_check;"));
  if (!row.ok()) return std::move(row).error();
  auto text = row->text_at(0);
  if (!text.ok()) return std::move(text).error();
  if (*text == "ok") {
    logging::info(kDbTarget, "Database integrity check passed.");
    return utils::ok_status();
  }
  std::string message = "Database integrity check failed: " + utils::debug_quoted(*text);
  logging::warn(kDbTarget, message);
  return Error::text(message);
}

Result<std::string> backup_catalog(const std::string& backup_path) {
  std::string db_path = get_db_path();
  std::error_code ec;
  if (!fs::exists(db_path, ec)) {
    std::string message = "Database file does not exist at " + utils::debug_quoted(db_path);
    logging::warn(kDbTarget, message);
    return Error::text(message);
  }
  std::string target = backup_path + "/korvel_catalog_backup_" + local_stamp() + ".db";
  fs::create_directories(fs::path(backup_path.empty() ? "/" : backup_path), ec);
  if (ec) return os_error(ec, backup_path);
  std::string partial = target + ".partial-" + std::to_string(::getpid());

  auto src = get_read_pool().acquire();
  if (!src.ok()) return std::move(src).error();
  ConnectOptions dest_options;
  dest_options.path = partial;
  dest_options.create_if_missing = true;
  dest_options.foreign_keys = false;
  auto cleanup = [&] {
    std::error_code ignore;
    fs::remove(partial, ignore);
    fs::remove(partial + "-journal", ignore);
    fs::remove(partial + "-wal", ignore);
    fs::remove(partial + "-shm", ignore);
  };
  {
    auto dest = Connection::open(dest_options);
    if (!dest.ok()) {
      cleanup();
      return std::move(dest).error();
    }
    // One step copies the whole catalog under one read transaction, so the
    // copy is a consistent snapshot that includes what is still in the log.
    sqlite3_backup* b = sqlite3_backup_init(dest->raw(), "main", (*src)->raw(), "main");
    if (!b) {
      Error e = SqlError::from_connection(dest->raw(), sqlite3_errcode(dest->raw()));
      cleanup();
      return e;
    }
    int rc;
    int busy_waits = 0;
    do {
      rc = sqlite3_backup_step(b, -1);
      if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
    } while (rc == SQLITE_OK || ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++busy_waits < 100));
    int finish = sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE || finish != SQLITE_OK) {
      Error e = SqlError::from_connection(dest->raw(), rc != SQLITE_DONE ? rc : finish);
      cleanup();
      return e;
    }
    // The copy stands alone: no write-ahead log beside it.
    auto st = dest->execute_script("PRAGMA journal_mode = DELETE;");
    if (!st.ok()) {
      cleanup();
      return std::move(st).error();
    }
  }
  fs::rename(partial, target, ec);
  if (ec) {
    cleanup();
    return os_error(ec, target);
  }
  return target;
}

Status optimize_db() {
  auto r = get_write_pool().execute(Query("VACUUM;"));
  if (!r.ok()) return Error::text("Error optimizing db " + r.error().debug);
  return utils::ok_status();
}

}  // namespace db
