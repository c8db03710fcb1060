#include "db/queries.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "db/db.hpp"
#include "base/log.hpp"

namespace db {

namespace {

// An image's keywords are all of its keywords, in the order they were
// given, whatever a keyword condition let through: the list is what the
// properties panel shows and edits. They are gathered only for an image
// that has any: in most catalogs most images have none, and one look into
// the keyword index costs far less than the gathering.
constexpr std::string_view kImageSelect =
    "select lf.original_file_name, lf.extension, lf.file_created_time, lf.image_path, i.id, i.library_file_id,\n"
    "       i.rating, i.flag, i.color_label, i.capture_time, i.file_width, i.file_height,\n"
    "       folder.path as parent_path,\n"
    "       case when exists (select 1 from tag as kw where kw.image_id = i.id) then\n"
    "         (select json_group_array(tag_name) from\n"
    "            (select kws.tag_name from tag as kws where kws.image_id = i.id order by kws.rowid))\n"
    "       else '[]' end as tags\n"
    "  from library_file as lf join image as i on lf.id == i.library_file_id\n";
// Joined only when a keyword condition reads it.
constexpr std::string_view kTagJoin = "  left join tag on tag.image_id = i.id\n";
// Joined only when a condition or the order reads their columns: the rows
// of a list without such a filter do not pay for them.
constexpr std::string_view kIptcJoin = "  left join iptc on iptc.image_id = i.id\n";
constexpr std::string_view kExifJoin = "  left join exif on exif.image_id = i.id\n";
constexpr std::string_view kFolderWhere =
    "  left join folder on lf.folder_id = folder.id\n"
    "  where folder.id in (";

// Runs an image statement and hands its images one by one to `on_image`,
// read in place row by row into one record that `on_image` may move from. A
// row that cannot be read fails the whole and no image is handed on after
// it; the statement still runs to its end, so that an error of the statement
// itself comes first.
Status each_image(const Pool& pool, const Query& q, const std::function<void(Image&)>& on_image) {
  ImageRowReader reader;
  Image image;
  std::optional<Error> unreadable;
  auto st = pool.for_each(q, [&](const RowView& row) {
    if (unreadable) return true;
    auto read = reader.read(row, image);
    if (read.ok()) on_image(image);
    else unreadable = std::move(read).error();
    return true;
  });
  if (!st.ok()) return st;
  if (unreadable) return std::move(*unreadable);
  return utils::ok_status();
}

Status append_images(const Pool& pool, const Query& q, std::vector<Image>& out) {
  return each_image(pool, q, [&](Image& image) { out.push_back(std::move(image)); });
}

// The number of ids bound in one statement, kept well below SQLite's limit
// of host parameters.
constexpr size_t kIdsPerStatement = 10000;

}  // namespace

Json to_json(const ColumnValue& v) { return Json{{"value", v.value}, {"count", v.count}}; }

Json to_json(const std::vector<ColumnValue>& list) {
  Json j = Json::array();
  for (const auto& v : list) j.push_back(to_json(v));
  return j;
}

std::vector<int64_t> handle_semantic_search_filters(const std::optional<std::string>& semantic_search_text, Query& q,
                                                    const SimilarImages& similar) {
  if (!semantic_search_text) return {};
  const std::string& text = *semantic_search_text;
  if (text.find_first_not_of(" \t\n\v\f\r") == std::string::npos) return {};
  if (!similar) {
    logging::warn("Korvel::semantic_search", "Semantic search not applied: no search given");
    return {};
  }
  auto ids = similar(text);
  if (!ids.ok()) {
    // The list is shown without the description rather than not at all.
    logging::warn("Korvel::semantic_search", "Semantic search not applied: " + ids.error().display);
    return {};
  }
  q.push_sql(" and i.id IN ( ");
  for (std::size_t k = 0; k < ids->size(); ++k) {
    if (k) q.push_sql(", ");
    q.push_bind((*ids)[k]);
  }
  q.push_sql(") ");
  return std::move(*ids);
}

Result<std::optional<Query>> image_query(const std::string& path, const Filters& filters,
                                         const std::string& sort_option, const std::string& sort_order,
                                         const SimilarImages& similar) {
  Pool pool = get_read_pool();

  Query lookup("select id from folder where path = ?");
  lookup.bind(path);
  auto folder = pool.fetch_optional(lookup);
  if (!folder.ok()) return std::move(folder).error();
  if (!*folder) return std::optional<Query>{};
  auto folder_id = (*folder)->i64("id");
  if (!folder_id.ok()) return std::move(folder_id).error();

  Query walk(
      "WITH RECURSIVE subfolder AS (SELECT id FROM folder WHERE parent_id = ? UNION ALL SELECT f.id FROM folder f "
      "INNER JOIN subfolder s ON f.parent_id = s.id) SELECT id FROM subfolder");
  walk.bind(*folder_id);
  auto below = pool.fetch_all(walk);
  if (!below.ok()) return std::move(below).error();

  // The folders, then the conditions and the order, written apart first so
  // that the joins they need are known.
  Query rest;
  rest.push_bind(*folder_id);
  for (const auto& row : *below) {
    auto id = row.i64("id");
    if (!id.ok()) return std::move(id).error();
    rest.push_sql(", ").push_bind(*id);
  }
  rest.push_sql(")");

  std::vector<int64_t> ranked = handle_semantic_search_filters(filters.semantic_search_text, rest, similar);
  handle_attribute_filters(rest, filters.attribute_filter);
  TablesRead reads;
  if (filters.text_filter) {
    auto st = handle_text_filter(rest, *filters.text_filter, reads);
    if (!st.ok()) return std::move(st).error();
  }
  auto st = handle_metadata_filters(rest, filters.metadata_filters, TableNames::Aliased, reads);
  if (!st.ok()) return std::move(st).error();
  std::optional<std::string> order;
  if (ranked.empty()) {
    auto sorted = sort_clause(sort_option, sort_order, reads);
    if (!sorted.ok()) return std::move(sorted).error();
    order = std::move(*sorted);
  }
  // Only the keyword join gives an image more than one row (every other
  // table joined holds at most one row per image): without it, grouping
  // would sort 100,000 rows for nothing, and the order it gave, by image
  // id, is asked for as such.
  if (reads.tag) rest.push_sql(" group by i.id");

  if (!ranked.empty()) {
    rest.push_sql(" ORDER BY CASE i.id ");
    for (size_t k = 0; k < ranked.size(); ++k)
      rest.push_sql(" WHEN ").push_bind(ranked[k]).push_sql(" THEN ").push_bind(static_cast<int64_t>(k));
    rest.push_sql(" END ");
  } else if (order) {
    rest.push_sql(*order);
  } else if (!reads.tag) {
    rest.push_sql(" ORDER BY i.id ASC");
  }

  // The joins of the tables that the conditions and the order read.
  Query q{std::string(kImageSelect)};
  if (reads.tag) q.push_sql(kTagJoin);
  if (reads.iptc) q.push_sql(kIptcJoin);
  if (reads.exif) q.push_sql(kExifJoin);
  q.push_sql(kFolderWhere).push_sql(rest.sql());
  for (const auto& v : rest.binds()) q.bind(v);
  return std::optional<Query>(std::move(q));
}

Status for_each_image_in_path(const std::string& path, const Filters& filters, const std::string& sort_option,
                              const std::string& sort_order, const std::function<void(Image&)>& on_image,
                              const SimilarImages& similar) {
  auto q = image_query(path, filters, sort_option, sort_order, similar);
  if (!q.ok()) return std::move(q).error();
  if (!*q) return utils::ok_status();
  return each_image(get_read_pool(), **q, on_image);
}

Result<std::vector<Image>> get_images_in_path(const std::string& path, const Filters& filters,
                                              const std::string& sort_option, const std::string& sort_order,
                                              const SimilarImages& similar) {
  std::vector<Image> out;
  auto st = for_each_image_in_path(
      path, filters, sort_option, sort_order, [&](Image& image) { out.push_back(std::move(image)); }, similar);
  if (!st.ok()) return std::move(st).error();
  return out;
}

Result<std::vector<Image>> get_images_for_ids(const std::vector<uint32_t>& ids) {
  if (ids.empty()) return std::vector<Image>{};
  Pool pool = get_read_pool();

  // An id given twice yields one record; long lists run in several
  // statements so that no statement binds more values than SQLite allows.
  std::vector<uint32_t> unique;
  unique.reserve(ids.size());
  std::unordered_set<uint32_t> seen;
  for (uint32_t id : ids)
    if (seen.insert(id).second) unique.push_back(id);

  std::vector<Image> out;
  for (size_t start = 0; start < unique.size(); start += kIdsPerStatement) {
    size_t end = std::min(unique.size(), start + kIdsPerStatement);
    Query q(
        "select lf.original_file_name, lf.extension, lf.file_created_time, lf.image_path, i.id, i.library_file_id,\n"
        "       i.rating, i.flag, i.color_label, i.capture_time, i.file_width, i.file_height,\n"
        "       folder.path as parent_path, '[null]' as tags\n"
        "  from library_file as lf join image as i on lf.id == i.library_file_id\n"
        "  join folder on lf.folder_id = folder.id\n"
        "  where i.id in (");
    for (size_t k = start; k < end; ++k) {
      if (k > start) q.push_sql(", ");
      q.push_bind(unique[k]);
    }
    q.push_sql(")");
    auto read = append_images(pool, q, out);
    if (!read.ok()) return std::move(read).error();
  }
  // The records come in the order of the ids asked for (the catalog's own
  // order is that of its rows): an export numbers them in this order.
  std::unordered_map<int64_t, size_t> position;
  position.reserve(unique.size());
  for (size_t k = 0; k < unique.size(); ++k) position.emplace(static_cast<int64_t>(unique[k]), k);
  std::stable_sort(out.begin(), out.end(),
                   [&](const Image& a, const Image& b) { return position[a.id] < position[b.id]; });
  return out;
}

namespace {

// A folder of the catalog's tree with the images of it and of its subfolders.
Result<fs_helpers::DirContent> catalog_folder_from_row(const Row& row) {
  auto name = row.text("folder_name");
  if (!name.ok()) return std::move(name).error();
  auto folder_path = row.text("folder_path");
  if (!folder_path.ok()) return std::move(folder_path).error();
  auto count = row.i64("image_count");
  if (!count.ok()) return std::move(count).error();
  return fs_helpers::DirContent{std::move(*name), std::move(*folder_path), true, *count};
}

}  // namespace

Result<std::vector<fs_helpers::DirContent>> get_catalog_folders_in_path(const std::string& path) {
  Query q(
      "WITH RECURSIVE found(id, root_id) AS (\n"
      "    SELECT f.id, f.id FROM folder f WHERE f.parent_id = (SELECT id FROM folder WHERE path = ?)\n"
      "  UNION ALL\n"
      "    SELECT f.id, found.root_id FROM folder f JOIN found ON f.parent_id = found.id)\n"
      "SELECT root.name AS folder_name, root.path AS folder_path, count(lf.id) AS image_count\n"
      "  FROM found JOIN folder root ON root.id = found.root_id\n"
      "  LEFT JOIN library_file lf ON lf.folder_id = found.id\n"
      "  GROUP BY root.id ORDER BY root.name ASC");
  q.bind(path);
  return fetch_records(get_read_pool(), q, &catalog_folder_from_row);
}

namespace {

Result<std::vector<ColumnValue>> run_column_values(const std::string& path, const std::string& column,
                                                   const std::vector<MetadataFilter>& metadata_filters) {
  auto selected = metadata_column(column, TableNames::Full);
  if (!selected) return Error::text("unknown column " + utils::debug_quoted(column));
  // Keywords are joined when the column or one of the filters needs them.
  bool with_tags = is_tag_column(column);
  for (const auto& f : metadata_filters) with_tags = with_tags || is_tag_column(f.field_name);

  // NULL and the empty text are one value, the browser's "Unknown".
  Query q("select coalesce(" + *selected + ", '') as \"column\", count(*) as \"count\" from library_file" +
          " join image on image.library_file_id = library_file.id");
  if (with_tags) q.push_sql(" left join tag on tag.image_id = image.id");
  q.push_sql(
      " join iptc on iptc.image_id = image.id join exif on exif.image_id = image.id"
      " join folder on library_file.folder_id = folder.id");
  // The folder itself and its real subfolders, compared exactly: no
  // wildcards, and /photos/2023 does not take in /photos/2023-extra.
  std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
  q.push_sql(" where (folder.path = ").push_bind(path);
  q.push_sql(" or substr(folder.path, 1, length(").push_bind(prefix).push_sql(")) = ").push_bind(prefix);
  q.push_sql(")");
  TablesRead joined;  // the query joins every table
  auto st = handle_metadata_filters(q, metadata_filters, TableNames::Full, joined);
  if (!st.ok()) return std::move(st).error();
  q.push_sql(" group by 1 order by 2 desc");

  auto rows = get_read_pool().fetch_all(q);
  if (!rows.ok()) return std::move(rows).error();
  std::vector<ColumnValue> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    ColumnValue v;
    const Value* value = row.find("column");
    if (!value) return SqlError::column_not_found("column");
    if (auto* s = std::get_if<std::string>(value)) v.value = *s;
    else if (auto* i = std::get_if<int64_t>(value)) v.value = std::to_string(*i);  // image.rating
    else if (!std::holds_alternative<Null>(*value))
      return SqlError::column_decode("column", std::string("a ") + kind_name(*value) + " value is not text");
    auto count = row.u32("count");
    if (!count.ok()) return std::move(count).error();
    v.count = *count;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

Result<std::vector<ColumnValue>> get_column_values(const std::string& path, const std::string& column,
                                                   const std::vector<MetadataFilter>& metadata_filters) {
  auto values = run_column_values(path, column, metadata_filters);
  if (values.ok()) return values;
  std::string message = "Error getting column values " + values.error().debug;
  logging::warn("Korvel::db", message);
  return Error::text(message);
}

}  // namespace db
