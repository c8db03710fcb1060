#include "db/records.hpp"

namespace db {

namespace {

// NULL as "" for Image and MetadataPreset fields.
Status text_or_empty(const Row& row, std::string_view col, std::string& out) {
  auto v = row.opt_text(col);
  if (!v.ok()) return std::move(v).error();
  out = v->value_or("");
  return utils::ok_status();
}
Status i64_or_zero(const Row& row, std::string_view col, int64_t& out) {
  auto v = row.opt_i64(col);
  if (!v.ok()) return std::move(v).error();
  out = v->value_or(0);
  return utils::ok_status();
}
Status u32_or_zero(const Row& row, std::string_view col, uint32_t& out) {
  auto v = row.opt_u32(col);
  if (!v.ok()) return std::move(v).error();
  out = v->value_or(0);
  return utils::ok_status();
}

template <class T>
Result<T> optional_texts(const Row& row) {
  T rec;
  for (size_t i = 0; i < T::kCount; ++i) {
    auto v = row.opt_text(T::kColumns[i]);
    if (!v.ok()) return std::move(v).error();
    rec.values[i] = std::move(v).value();
  }
  return rec;
}

template <class T>
Json optional_texts_json(const T& rec) {
  Json j = Json::object();
  for (size_t i = 0; i < T::kCount; ++i) {
    j[T::kColumns[i]] = rec.values[i] ? Json(*rec.values[i]) : Json(nullptr);
  }
  return j;
}

template <class T>
const std::optional<std::string>& lookup(const T& rec, std::string_view column) {
  static const std::optional<std::string> none;
  for (size_t i = 0; i < T::kCount; ++i)
    if (column == T::kColumns[i]) return rec.values[i];
  return none;
}

}  // namespace

const std::optional<std::string>& Exif::get(std::string_view column) const { return lookup(*this, column); }
const std::optional<std::string>& Iptc::get(std::string_view column) const { return lookup(*this, column); }

#define KORVEL_TRY(expr)              \
  do {                                \
    auto st_ = (expr);                \
    if (!st_.ok()) return std::move(st_).error(); \
  } while (0)

Result<Image> image_from_row(const Row& row) {
  Image im;
  KORVEL_TRY(i64_or_zero(row, "id", im.id));
  KORVEL_TRY(i64_or_zero(row, "library_file_id", im.library_file_id));
  KORVEL_TRY(text_or_empty(row, "original_file_name", im.original_file_name));
  KORVEL_TRY(text_or_empty(row, "extension", im.extension));
  KORVEL_TRY(text_or_empty(row, "file_created_time", im.file_created_time));
  KORVEL_TRY(text_or_empty(row, "image_path", im.image_path));
  KORVEL_TRY(text_or_empty(row, "parent_path", im.parent_path));
  KORVEL_TRY(u32_or_zero(row, "rating", im.rating));
  KORVEL_TRY(text_or_empty(row, "flag", im.flag));
  KORVEL_TRY(text_or_empty(row, "color_label", im.color_label));
  KORVEL_TRY(text_or_empty(row, "capture_time", im.capture_time));
  KORVEL_TRY(u32_or_zero(row, "file_width", im.file_width));
  KORVEL_TRY(u32_or_zero(row, "file_height", im.file_height));
  std::string tags;
  KORVEL_TRY(text_or_empty(row, "tags", tags));
  Json parsed = Json::parse(tags, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array())
    return SqlError::column_decode("tags", "expected a JSON array of texts, found " + utils::debug_quoted(tags));
  for (const auto& e : parsed) {
    if (e.is_null()) continue;
    if (!e.is_string())
      return SqlError::column_decode("tags", "expected a JSON array of texts, found " + utils::debug_quoted(tags));
    im.tags.push_back(e.get<std::string>());
  }
  return im;
}

Result<Exif> exif_from_row(const Row& row) { return optional_texts<Exif>(row); }
Result<Iptc> iptc_from_row(const Row& row) { return optional_texts<Iptc>(row); }

Result<MetadataPreset> metadata_preset_from_row(const Row& row) {
  MetadataPreset p;
  KORVEL_TRY(i64_or_zero(row, "id", p.id));
  KORVEL_TRY(text_or_empty(row, "name", p.name));
  KORVEL_TRY(text_or_empty(row, "fields", p.fields));
  return p;
}

#undef KORVEL_TRY

Json to_json(const Image& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["library_file_id"] = v.library_file_id;
  j["original_file_name"] = v.original_file_name;
  j["extension"] = v.extension;
  j["file_created_time"] = v.file_created_time;
  j["image_path"] = v.image_path;
  j["parent_path"] = v.parent_path;
  j["rating"] = v.rating;
  j["flag"] = v.flag;
  j["color_label"] = v.color_label;
  j["capture_time"] = v.capture_time;
  j["file_width"] = v.file_width;
  j["file_height"] = v.file_height;
  j["tags"] = v.tags;
  return j;
}

Json to_json(const Exif& v) { return optional_texts_json(v); }
Json to_json(const Iptc& v) { return optional_texts_json(v); }

Json to_json(const MetadataPreset& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["fields"] = v.fields;
  return j;
}

}  // namespace db
