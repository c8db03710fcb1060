// The catalog's schema as the migrations build it, and the migration
// runner's bookkeeping and refusals.
#include <gtest/gtest.h>

#include <map>

#include "db/migrate.hpp"
#include "support/test_support.hpp"

namespace {

struct Catalog {
  // Must stay declared before conn: members are initialised in declaration order and open() reads
  // dir. Destruction runs the other way round, so the connection is gone before the directory
  // object is.
  testing_support::TempDir dir;
  db::Connection conn = open();
  // Runs as the initialiser of conn, so it may use only members declared above it. Nothing puts a
  // catalog.db in the directory beforehand, which is why create_if_missing is set.
  db::Connection open() {
    db::ConnectOptions o;
    o.path = (dir / "catalog.db").string();
    o.create_if_missing = true;
    o.journal_mode = "WAL";
    return db::Connection::open(o).value();
  }
  // Reads only the first column of each row, in the order the query gives. That column has to be
  // non-null text, since a row that fails to read as text has no value to take.
  std::vector<std::string> strings(const std::string& sql) {
    std::vector<std::string> out;
    // The rows are built into a vector of their own because a range-for keeps alive only the
    // object it iterates over, not the temporary result that value() was called on.
    for (auto& r : std::vector<db::Row>(conn.fetch_all(db::Query(sql)).value())) out.push_back(r.text_at(0).value());
    return out;
  }
};

std::vector<std::string> columns(db::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  for (auto& r :
       std::vector<db::Row>(c.fetch_all(db::Query("SELECT name FROM pragma_table_info(?)").bind(table)).value()))
    out.push_back(r.text("name").value());
  return out;
}

TEST(Schema, FreshCatalogHasEveryTableColumnTriggerAndIndex) {
  Catalog cat;
  ASSERT_TRUE(db::prepare_catalog(cat.conn).ok());
  // Ordering by rowid makes creation order part of the check: the bookkeeping table comes first,
  // then the tables in the order the scripts create them. A new table has to be added to this list
  // at its place, not just anywhere. Names starting with sqlite_ are SQLite's own tables.
  EXPECT_EQ(
      cat.strings("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid"),
      (std::vector<std::string>{"_migrations", "folder", "library_file", "image", "exif", "iptc", "thumbnail", "tag",
                                "metadata_preset", "image_embedding", "folder_fill_pending", "deletion_pending"}));
  std::vector<std::string> exif_meta = {"camera_make",
                                        "camera_model",
                                        "exposure_time",
                                        "f_number",
                                        "exposure_program",
                                        "iso_speed",
                                        "exif_version",
                                        "datetime_original",
                                        "date_day",
                                        "date_month",
                                        "date_year",
                                        "offset_time_original",
                                        "shutter_speed",
                                        "aperture_value",
                                        "brightness_value",
                                        "metering_mode",
                                        "flash",
                                        "exposure_mode",
                                        "white_balance",
                                        "focal_length",
                                        "focal_length_in_35mm_film",
                                        "sharpness",
                                        "lens_specification",
                                        "lens_make",
                                        "lens_model",
                                        "body_serial_number",
                                        "saturation",
                                        "contrast",
                                        "gps_latitude",
                                        "gps_longitude",
                                        "gps_altitude",
                                        "gps_timestamp",
                                        "gps_status",
                                        "artist"};
  std::vector<std::string> iptc_meta = {"title",
                                        "caption",
                                        "copyright",
                                        "copyright_status",
                                        "copyright_info_url",
                                        "rights_usage_terms",
                                        "address",
                                        "city",
                                        "province_state",
                                        "location_code",
                                        "creator",
                                        "byline_title",
                                        "country_iso_code",
                                        "country_name",
                                        "headline",
                                        "subject",
                                        "category",
                                        "writer",
                                        "supp_category",
                                        "date_created",
                                        "sub_location",
                                        "special_instructions",
                                        "credit",
                                        "source",
                                        "phone",
                                        "email",
                                        "website",
                                        "job_title"};
  // The key and timestamp columns come first in the table, so the metadata names are appended
  // behind them: 4 + 34 = 38 columns for exif. The iptc table has no timestamps, which gives 2 +
  // 28 = 30.
  std::vector<std::string> exif_cols = {"id", "image_id", "created_at", "modified_at"};
  exif_cols.insert(exif_cols.end(), exif_meta.begin(), exif_meta.end());
  std::vector<std::string> iptc_cols = {"id", "image_id"};
  iptc_cols.insert(iptc_cols.end(), iptc_meta.begin(), iptc_meta.end());
  // Covers ten of the twelve tables above; folder_fill_pending and deletion_pending are checked by
  // name there, but their columns are not listed here.
  std::map<std::string, std::vector<std::string>> expected = {
      {"folder", {"id", "name", "path", "parent_id", "created_at", "modified_at"}},
      {"library_file",
       {"id", "original_file_name", "base_name", "extension", "file_created_time", "file_modified_time", "image_path",
        "source_image_path", "folder_id", "created_at", "modified_at"}},
      {"image",
       {"id", "library_file_id", "created_at", "modified_at", "rating", "flag", "color_label", "aspect_ratio_cache",
        "bit_depth", "capture_time", "color_channels", "edit_lock", "file_format", "file_height", "file_width",
        "orientation", "original_capture_time", "panning_distance_h", "panning_distance_v"}},
      {"exif", exif_cols},
      {"iptc", iptc_cols},
      {"thumbnail", {"id", "created_at", "image_id", "path", "height", "width", "imagedata"}},
      {"tag", {"image_id", "tag_name", "auto_generated"}},
      {"metadata_preset", {"id", "name", "fields", "created_at", "modified_at"}},
      {"image_embedding", {"id", "image_id", "embedding"}},
      {"_migrations", {"version", "description", "installed_on", "success", "checksum", "execution_time"}},
  };
  // Vector equality compares positions too, so a column that was moved fails just like one that
  // was renamed or dropped.
  for (auto& [table, cols] : expected) EXPECT_EQ(columns(cat.conn, table), cols) << table;

  // Declared types (as SQLite reports them), not-null and defaults of the image table.
  auto info = cat.conn
                  .fetch_all(db::Query("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info('image')"))
                  .value();
  // Each column is folded into "type|notnull|default". The default is the SQL text of the
  // expression, so a string default keeps its quotes, and a column without a default ends in an
  // empty part.
  std::map<std::string, std::string> decl;
  for (auto& r : info)
    decl[r.text("name").value()] = r.text("type").value() + "|" + std::to_string(r.i64("notnull").value()) + "|" +
                                   r.opt_text("dflt_value").value().value_or("");
  // Reads as type INTEGER, nullable, default 0; the middle digit is the not-null flag. Looking up
  // a column that does not exist would give an empty string, which matches none of these
  // expectations because each contains two bars.
  EXPECT_EQ(decl["rating"], "INTEGER|0|0");
  EXPECT_EQ(decl["flag"], "varchar|0|'unpicked'");
  EXPECT_EQ(decl["color_label"], "varchar|1|'none'");
  // An empty first part means the column was declared without a type: this one is not null with
  // default -1.
  EXPECT_EQ(decl["aspect_ratio_cache"], "|1|-1");
  EXPECT_EQ(decl["file_format"], "|1|'unset'");
  EXPECT_EQ(decl["capture_time"], "|0|");

  // Foreign keys: table.column -> parent, all cascading.
  std::vector<std::string> fks;
  // The thumbnail table is asked as well although no entry for it is expected below, so a foreign
  // key added to it would fail the comparison.
  for (const char* t :
       {"folder", "library_file", "image", "exif", "iptc", "tag", "image_embedding", "thumbnail", "deletion_pending"}) {
    for (auto& r : std::vector<db::Row>(
             cat.conn
                 .fetch_all(
                     db::Query("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?)").bind(t))
                 .value()))
      fks.push_back(std::string(t) + "." + r.text("from").value() + "->" + r.text("table").value() + "." +
                    r.text("to").value() + " " + r.text("on_delete").value());
  }
  // The entries follow the order of the table loop above, not the alphabet. A table with a new key
  // needs its entry at the matching position.
  EXPECT_EQ(fks,
            (std::vector<std::string>{"folder.parent_id->folder.id CASCADE",
                                      "library_file.folder_id->folder.id CASCADE",
                                      "image.library_file_id->library_file.id CASCADE",
                                      "exif.image_id->image.id CASCADE", "iptc.image_id->image.id CASCADE",
                                      "tag.image_id->image.id CASCADE", "image_embedding.image_id->image.id CASCADE",
                                      "deletion_pending.library_file_id->library_file.id CASCADE"}));
  for (const char* name : {"folder_parent_id_fk", "folder_id_fk", "image_library_file_id_fk", "exif_image_id_fk",
                           "iptc_image_id_fk", "tag_image_id_fk", "image_embedding_image_id_fk"}) {
    auto n = cat.conn
                 .fetch_one(db::Query("SELECT count(*) FROM sqlite_master WHERE sql LIKE ?")
                                .bind("%CONSTRAINT " + std::string(name) + " %"))
                 .value();
    EXPECT_EQ(n.i64_at(0).value(), 1) << name;
  }

  // The list is exact, so a trigger that is added or renamed has to be entered here. There is none
  // that updates modified_at on exif, which the trigger test further down relies on.
  EXPECT_EQ(cat.strings("SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
            (std::vector<std::string>{"thumbnail_goes_with_its_file", "update_folder_modified_time",
                                      "update_image_modified_time", "update_library_file_modified_time",
                                      "update_metadata_preset_modified_time"}));
  // Indexes that SQLite creates by itself for UNIQUE and PRIMARY KEY constraints have a null sql
  // column; the filter leaves those created by a CREATE INDEX statement.
  auto indexes = cat.strings("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY rowid");
  // Has to be an ASSERT, because front() and back() on an empty vector are undefined. The number
  // includes the two lookup indexes, so it changes with every index added or removed.
  ASSERT_EQ(indexes.size(), 75u);
  EXPECT_EQ(indexes.front(), "idx_folders_parent_id");
  EXPECT_EQ(indexes.back(), "image_library_file_id");
  // Origin 'c' marks an index made by CREATE INDEX, as opposed to one backing a table constraint.
  // The uniqueness of image paths therefore rests on this index, and dropping it would let
  // duplicate paths in.
  EXPECT_EQ(cat.strings("SELECT name FROM pragma_index_list('library_file') WHERE \"unique\" = 1 AND origin = 'c'"),
            (std::vector<std::string>{"image_path"}));
  // Every index is on one column.
  for (auto& name : indexes) {
    auto n = cat.conn.fetch_one(db::Query("SELECT count(*) FROM pragma_index_info(?)").bind(name)).value();
    EXPECT_EQ(n.i64_at(0).value(), 1) << name;
  }
}

// The lookups made once per added or ingested file, and the cascade of a
// deleted file, find their rows through indexes: a scan of a whole table
// per file makes adding a large folder slow down with every file added.
TEST(Schema, PerFileLookupsUseIndexesNotScans) {
  Catalog cat;
  // prepare_catalog is needed here: the image lookup by library_file_id relies on an index that
  // apply_migrations alone does not make.
  ASSERT_TRUE(db::prepare_catalog(cat.conn).ok());
  for (const char* sql :
       {"Select image.id as id, library_file.image_path as image_path from image join library_file on "
        "image.library_file_id = library_file.id where library_file.source_image_path=?",
        "Select library_file.id as library_file_id, image.id as id from library_file left join image on "
        "image.library_file_id = library_file.id where library_file.image_path=?",
        "SELECT id FROM image WHERE library_file_id=?"}) {
    SCOPED_TRACE(sql);
    // EXPLAIN QUERY PLAN describes the query without running it, so the empty tables do not
    // matter. A value is still bound because the SQL layer refuses a statement with too few values
    // for its placeholders.
    auto plan = cat.conn.fetch_all(db::Query(std::string("EXPLAIN QUERY PLAN ") + sql).bind("x")).value();
    // Without this, an empty plan would skip the loop and pass.
    ASSERT_FALSE(plan.empty());
    for (const auto& step : plan) {
      std::string detail = step.text("detail").value();
      // SQLite words a step as SCAN when it walks a whole table or index and as SEARCH when it
      // looks rows up by key. A join has a step for each table, so a scan on either side fails.
      EXPECT_EQ(detail.find("SCAN"), std::string::npos) << detail;
    }
  }
}

TEST(Schema, BookkeepingRecordsBothVersionsOnceAndRefusesChanges) {
  Catalog cat;
  ASSERT_TRUE(db::apply_migrations(cat.conn, db::embedded_migrations()).ok());
  ASSERT_TRUE(db::apply_migrations(cat.conn, db::embedded_migrations()).ok());  // second start: no change
  auto rows = cat.conn.fetch_all(db::Query("SELECT * FROM _migrations ORDER BY version")).value();
  const std::vector<std::string> descriptions = {"base", "embeddings"};
  ASSERT_EQ(rows.size(), descriptions.size());
  const auto& m = db::embedded_migrations();
  // Row i is compared with embedded script i, so the embedded list must be in version order
  // starting at 1: index 0 holds version 1, "base", and index 1 holds version 2, "embeddings".
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].i64("version").value(), int64_t(i + 1));
    EXPECT_EQ(rows[i].text("description").value(), descriptions[i]);
    EXPECT_EQ(rows[i].i64("success").value(), 1);
    EXPECT_EQ(rows[i].blob("checksum").value(), m[i].checksum);
    EXPECT_EQ(rows[i].blob("checksum").value().size(), 48u);
    EXPECT_GE(rows[i].i64("execution_time").value(), 0);
  }

  // A changed script is refused.
  auto changed = m;
  // Flipping all eight bits guarantees a different byte whatever its value was.
  changed[0].checksum[0] ^= 0xff;
  auto refused = db::apply_migrations(cat.conn, changed);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display.find("modified"), std::string::npos);
  // So is a catalog whose recorded checksum was changed.
  ASSERT_TRUE(cat.conn
                  .execute(db::Query("UPDATE _migrations SET checksum = ? WHERE version = 2")
                               .bind(db::Blob{std::vector<uint8_t>(48, 0)}))
                  .ok());
  EXPECT_FALSE(db::apply_migrations(cat.conn, m).ok());
  // Putting the real checksum back and seeing the runner succeed shows that the checksum alone
  // caused the refusal. It also gives the next steps a catalog with nothing else wrong in it.
  ASSERT_TRUE(
      cat.conn.execute(db::Query("UPDATE _migrations SET checksum = ? WHERE version = 2").bind(db::Blob{m[1].checksum}))
          .ok());
  ASSERT_TRUE(db::apply_migrations(cat.conn, m).ok());
  // A version the program does not know is refused.
  const int64_t later = static_cast<int64_t>(m.size()) + 1;
  ASSERT_TRUE(
      cat.conn
          .execute(db::Query("INSERT INTO _migrations (version, description, success, checksum, execution_time) "
                             "VALUES (?, 'later', 1, x'00', 0)")
                       .bind(later))
          .ok());
  EXPECT_FALSE(db::apply_migrations(cat.conn, m).ok());
  // So is a partly applied one.
  ASSERT_TRUE(cat.conn.execute(db::Query("UPDATE _migrations SET success = 0 WHERE version = ?").bind(later)).ok());
  auto dirty = db::apply_migrations(cat.conn, m);
  ASSERT_FALSE(dirty.ok());
  EXPECT_NE(dirty.error().display.find("partially applied"), std::string::npos);
}

// The catalog the program makes records the schema's two migrations only,
// so that any program applying those two opens it; the indexes the lookups
// need are there all the same. A catalog of an earlier build, which
// recorded them as migrations 3 and 4, loses those two rows and keeps its
// data and indexes; any other unknown version is still refused.
TEST(Schema, LookupIndexesAreMadeOutsideTheBookkeeping) {
  // Joins number and description, as in "1 base", so one comparison covers both.
  const auto versions = [](Catalog& cat) {
    std::vector<std::string> out;
    for (auto& v : cat.strings("SELECT version || ' ' || description FROM _migrations ORDER BY version"))
      out.push_back(v);
    return out;
  };
  const auto lookup_indexes = [](Catalog& cat) {
    return cat.strings(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
        "('image_embedding_image_id', 'image_library_file_id') ORDER BY name");
  };
  const std::vector<std::string> two = {"1 base", "2 embeddings"};
  const std::vector<std::string> both = {"image_embedding_image_id", "image_library_file_id"};

  Catalog fresh;
  ASSERT_TRUE(db::prepare_catalog(fresh.conn).ok());
  EXPECT_EQ(versions(fresh), two);
  EXPECT_EQ(lookup_indexes(fresh), both);
  // The plain runner refuses versions it does not know, so success here shows that prepare_catalog
  // left no extra row behind.
  ASSERT_TRUE(db::apply_migrations(fresh.conn, db::embedded_migrations()).ok());  // as another program would

  Catalog old;
  // Starts from the migrations alone: after prepare_catalog the two indexes would already exist
  // and the CREATE INDEX statements below would fail.
  ASSERT_TRUE(db::apply_migrations(old.conn, db::embedded_migrations()).ok());
  ASSERT_TRUE(
      old.conn
          .execute_script("CREATE INDEX image_embedding_image_id ON image_embedding (image_id);"
                          "CREATE INDEX image_library_file_id ON image (library_file_id);"
                          "INSERT INTO _migrations (version, description, success, checksum, execution_time) VALUES "
                          "(3, 'image_embedding_index', 1, zeroblob(48), 10), "
                          "(4, 'image_library_file_index', 1, zeroblob(48), 10);"
                          "INSERT INTO folder (name, path) VALUES ('f', '/f');")
          .ok());
  ASSERT_FALSE(db::apply_migrations(old.conn, db::embedded_migrations()).ok());  // as another program refuses it
  // Succeeds on the very catalog the runner has just refused, so rows 3 and 4 have to be gone
  // before unknown versions are checked.
  ASSERT_TRUE(db::prepare_catalog(old.conn).ok());
  EXPECT_EQ(versions(old), two);
  EXPECT_EQ(lookup_indexes(old), both);
  EXPECT_EQ(old.strings("SELECT path FROM folder"), std::vector<std::string>{"/f"});
  // Covers a start where the rows are already removed and the indexes already exist; neither may
  // be an error.
  ASSERT_TRUE(db::prepare_catalog(old.conn).ok());  // the next start
  ASSERT_TRUE(db::apply_migrations(old.conn, db::embedded_migrations()).ok());

  // Only those exact rows go.
  ASSERT_TRUE(old.conn
                  .execute_script("INSERT INTO _migrations (version, description, success, checksum, execution_time) "
                                  "VALUES (3, 'something else', 1, zeroblob(48), 10)")
                  .ok());
  // The row inserted above has the same version, success flag, checksum and execution time as the
  // one removed earlier and differs only in its description. That difference must be enough to
  // keep it and have the catalog refused.
  auto refused = db::prepare_catalog(old.conn);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display.find("migration 3 was previously applied"), std::string::npos)
      << refused.error().display;
}

TEST(Schema, FailedMigrationLeavesNothingBehind) {
  Catalog cat;
  // Occupies the name of a table that the migrations create, which makes them fail partway
  // through.
  ASSERT_TRUE(cat.conn.execute_script("CREATE TABLE folder (x)").ok());
  ASSERT_FALSE(db::apply_migrations(cat.conn, db::embedded_migrations()).ok());
  // The query itself needs _migrations to exist, so the bookkeeping table outlives the failure
  // while no version is recorded in it.
  EXPECT_EQ(cat.conn.fetch_one(db::Query("SELECT count(*) FROM _migrations")).value().i64_at(0).value(), 0);
  EXPECT_TRUE(cat.strings("SELECT name FROM sqlite_master WHERE name = 'library_file'").empty());
  // Autocommit is off while a transaction is open, so this shows that the failed run ended its
  // transaction and the connection can be used again.
  EXPECT_TRUE(cat.conn.autocommit());
}

TEST(Schema, DefaultsUniquenessTriggersAndCascades) {
  Catalog cat;
  ASSERT_TRUE(db::apply_migrations(cat.conn, db::embedded_migrations()).ok());
  auto& c = cat.conn;
  // Parents are inserted before the rows that refer to them, as the foreign keys require. The
  // image sits in folder 2, a child of folder 1, so that the delete at the end has to travel
  // through every level. The thumbnail is tied to the file by path only and has no image_id.
  ASSERT_TRUE(
      c.execute_script("INSERT INTO folder (id, name, path) VALUES (1, 'a', '/a');"
                       "INSERT INTO folder (id, name, path, parent_id) VALUES (2, 'b', '/a/b', 1);"
                       "INSERT INTO library_file (id, image_path, folder_id) VALUES (1, '/a/b/x.jpg', 2);"
                       "INSERT INTO image (id, library_file_id) VALUES (1, 1);"
                       "INSERT INTO exif (image_id, camera_make) VALUES (1, 'X');"
                       "INSERT INTO iptc (image_id, title) VALUES (1, 'T');"
                       "INSERT INTO tag (image_id, tag_name) VALUES (1, 'k');"
                       "INSERT INTO image_embedding (image_id, embedding) VALUES (1, '[]');"
                       "INSERT INTO thumbnail (path, height, width, imagedata) VALUES ('/a/b/x.jpg', 1, 1, 'AA==');"
                       "INSERT INTO metadata_preset (name) VALUES ('p');")
          .ok());
  auto im = c.fetch_one(db::Query("SELECT * FROM image WHERE id=1")).value();
  EXPECT_EQ(im.i64("rating").value(), 0);
  EXPECT_EQ(im.text("flag").value(), "unpicked");
  EXPECT_EQ(im.text("color_label").value(), "none");
  EXPECT_EQ(im.i64("file_width").value(), 0);
  EXPECT_EQ(im.i64("file_height").value(), 0);

  // Each statement repeats one row from the setup: a file path, a folder path, a preset name and
  // the pair of image and tag name.
  for (const char* dup :
       {"INSERT INTO library_file (image_path) VALUES ('/a/b/x.jpg')", "INSERT INTO folder (path) VALUES ('/a')",
        "INSERT INTO metadata_preset (name) VALUES ('p')", "INSERT INTO tag (image_id, tag_name) VALUES (1, 'k')"})
    EXPECT_FALSE(c.execute(db::Query(dup)).ok()) << dup;

  // Planting an old fixed timestamp makes the trigger visible at once, without waiting for the
  // clock to move on between two updates.
  ASSERT_TRUE(c.execute_script("UPDATE image SET modified_at = '2000-01-01 00:00:00', created_at = created_at;"
                               "UPDATE exif SET modified_at = '2000-01-01 00:00:00';")
                  .ok());
  ASSERT_TRUE(c.execute(db::Query("UPDATE image SET rating = 2")).ok());
  ASSERT_TRUE(c.execute(db::Query("UPDATE exif SET camera_make = 'Y'")).ok());
  EXPECT_NE(c.fetch_one(db::Query("SELECT modified_at FROM image")).value().text_at(0).value(), "2000-01-01 00:00:00");
  // The exif table has a modified_at column but no trigger for it, so the planted value must
  // survive the update.
  EXPECT_EQ(c.fetch_one(db::Query("SELECT modified_at FROM exif")).value().text_at(0).value(), "2000-01-01 00:00:00");

  // Removing one row sets off the whole chain: folder 1, folder 2, the library file, the image,
  // and then its exif, iptc, tag and embedding rows.
  ASSERT_TRUE(c.execute(db::Query("DELETE FROM folder WHERE id = 1")).ok());
  for (const char* t : {"folder", "library_file", "image", "exif", "iptc", "tag", "image_embedding"}) {
    auto n = c.fetch_one(db::Query(std::string("SELECT count(*) FROM ") + t)).value();
    EXPECT_EQ(n.i64_at(0).value(), 0) << t;
  }
  // No foreign key leads to this table, so the cascade passes it by and the row stays.
  EXPECT_EQ(c.fetch_one(db::Query("SELECT count(*) FROM thumbnail")).value().i64_at(0).value(), 1);
}

}  // namespace
