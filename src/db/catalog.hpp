// Catalog reads and edits behind the catalog commands: metadata, keywords,
// image attributes, metadata presets, integrity check, backup, compaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/columns.hpp"
#include "db/records.hpp"
#include "db/sql.hpp"
#include "db/tag_change.hpp"

namespace db {

// The EXIF / IPTC row of an image; no row gives the row-not-found error.
Result<Exif> get_exif(int64_t image_id);
Result<Iptc> get_iptc(int64_t image_id);

// Adds and removes keywords of the images in one transaction; adding a
// keyword an image has already changes nothing.
Status update_tags(const std::vector<TagChange>& changes);
// Every keyword in the catalog, once each.
Result<std::vector<std::string>> get_keywords();

// Reads a rating text: a whole decimal number 0..4294967295 (a leading
// "+" allowed). Fails with a description of the value otherwise.
Result<uint32_t> parse_rating(const std::string& value);

// The one writer of the image attributes (rating, flag, color_label): sets
// the column for the images. A rating must be a whole number (parse_rating;
// a blank one is refused too); flags and labels are stored as sent.
Status set_image_column(const std::vector<uint32_t>& image_ids, const MetadataColumn& column, const std::string& value);
// The value that column gets for the text `value`, by the rule above.
Result<Value> image_column_value(const MetadataColumn& column, const std::string& value);

// Sets rating, flag or color_label (name case ignored) of the images.
Status update_image_attribute(const std::vector<uint32_t>& image_ids, const std::string& attribute,
                              const std::string& value);
Status update_flag(uint32_t image_id, const std::string& flag);
Status update_color_label(uint32_t image_id, const std::string& color_label);
Status update_image_rating(uint32_t image_id, uint32_t rating);

Result<std::vector<MetadataPreset>> get_metadata_presets();
// Updates the preset with `id`, or inserts a new one when there is none.
Status update_metadata_preset(std::optional<int64_t> id, const std::string& name, const std::string& fields);
Status delete_metadata_preset(int64_t id);

// The field under which an applied metadata preset sends its keywords.
inline constexpr std::string_view kPresetKeywordsField = "tag";
// The keywords of a preset's keyword text: pieces between commas and line
// breaks, surrounding blanks removed, empty pieces and repeats left out.
std::vector<std::string> split_keywords(const std::string& text);

// Writes edited metadata fields of one image, sorted by the table that
// holds them; names that are no editable column are dropped. The keywords
// of a preset's "tag" field are added to the image's keywords (those it
// has already stay), all of them or none.
using FieldPairs = std::vector<std::pair<std::string, std::string>>;
Status update_metadata(uint32_t image_id, const FieldPairs& fields);

// "PRAGMA integrity_check" must answer "ok". Otherwise the error is the
// sentence "Database integrity check failed for the catalog <path>: " and
// the check's first findings (or why it could not run).
Status check_integrity();
// A backup goes into a folder named by an absolute path: an empty one would
// put it into "/", a relative one below wherever the program was started.
// The error says which it is.
Status check_backup_folder(const std::string& backup_path);
// Copies the catalog with SQLite's online backup into `backup_path` as
// "korvel_catalog_backup_%Y-%m-%d_%H-%M-%S.db" (local time): written to a
// temporary file of its own in that folder (named by backup_temporary_prefix
// and made unique by mkstemp) and renamed when complete. Temporaries that
// processes no longer running left in that folder are removed first. Gives
// the path. A folder that check_backup_folder refuses is refused.
Result<std::string> backup_catalog(const std::string& backup_path);
// The start of the temporary file names of backups by process `pid` for
// the backup file `name`.
std::string backup_temporary_prefix(const std::string& name, long pid);
// Removes, from `folder`, the backup temporaries (and their journals) of
// processes that no longer run; gives how many files went.
size_t remove_stale_backup_temporaries(const std::string& folder);
// "VACUUM;" on the write pool; its error is the database's.
Status optimize_db();

}  // namespace db
