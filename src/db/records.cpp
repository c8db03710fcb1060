/*
 * Turns catalog rows into records and records into JSON. Values come through typed getters that
 * report a missing column or a wrong kind, and the first error ends the record. Images share one
 * routine over two sources, a copied Row or a RowView of the statement's current row, so both give
 * the same values and errors. Exif and Iptc go through templates driven by their column arrays. An
 * image has three JSON forms, copying, moving and direct text, which must keep the same keys in
 * the same order.
 */
#include "db/records.hpp"

#include "utils/json_text.hpp"

namespace db {

namespace {

// NULL as "" for Image and MetadataPreset fields.
Status text_or_empty(const Row& row, std::string_view col, std::string& out) {
  auto v = row.opt_text(col);
  // A missing column or a non-text value is an error; NULL alone becomes the empty text.
  if (!v.ok()) return std::move(v).error();
  if (*v) out = std::move(**v);
  else out.clear();
  return utils::ok_status();
}
Status i64_or_zero(const Row& row, std::string_view col, int64_t& out) {
  auto v = row.opt_i64(col);
  if (!v.ok()) return std::move(v).error();
  out = v->value_or(0);
  return utils::ok_status();
}

// T supplies kColumns and kCount, and its `values` is already sized to kCount, so the slots are
// assigned by index. NULL stays an empty optional here, unlike in the image fields.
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
    // An absent value is written as null instead of being left out, so the page finds the same
    // keys for any record.
    j[T::kColumns[i]] = rec.values[i] ? Json(*rec.values[i]) : Json(nullptr);
  }
  return j;
}

// The result refers into `rec` and lives no longer than it. An unknown column gives the shared
// empty optional, so callers cannot tell it from a stored NULL.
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

// Leaves the calling function with the error of `expr`. It fits functions returning a Status or a
// Result, since both can be made from an Error.
#define KORVEL_TRY(expr)                          \
  do {                                            \
    auto st_ = (expr);                            \
    if (!st_.ok()) return std::move(st_).error(); \
  } while (0)

namespace {

// The columns of an image row, in the order they are read (and so the
// order in which their errors are found).
constexpr std::string_view kImageColumns[ImageRowReader::kFields] = {"id",
                                                                     "library_file_id",
                                                                     "original_file_name",
                                                                     "extension",
                                                                     "file_created_time",
                                                                     "image_path",
                                                                     "parent_path",
                                                                     "rating",
                                                                     "flag",
                                                                     "color_label",
                                                                     "capture_time",
                                                                     "file_width",
                                                                     "file_height",
                                                                     "tags"};

Error bad_tags(std::string_view tags) {
  return SqlError::column_decode("tags",
                                 "expected a JSON array of texts, found " + utils::debug_quoted(std::string(tags)));
}

// Reads the form json_group_array writes for texts with no escapes and no
// characters beyond ASCII: `[]`, or `null`s and quoted texts between commas.
// False, with `out` partly filled, for any other text.
bool read_plain_tags(std::string_view s, std::vector<std::string>& out) {
  // Worked example: `["a",null]` has n = 10. The quoted text starts at 2 and ends at 3, the comma
  // is at 4, null covers 5 to 8, and i = 9 = n - 1 ends the scan with "a" as the one tag.
  size_t n = s.size();
  if (n < 2 || s[0] != '[' || s[n - 1] != ']') return false;
  if (n == 2) return true;
  // Escapes, control characters and bytes from 0x7f up are refused, so a text taken here equals
  // its JSON source byte for byte; anything else is left to the full parser.
  auto plain = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  };
  size_t i = 1;
  for (;;) {
    // `i` is at most n - 1 here, so compare cannot throw for its position. After a trailing comma,
    // as in `["a",]`, s[i] is the closing bracket and the scan gives up.
    if (s.compare(i, 4, "null") == 0) {
      i += 4;
    } else if (s[i] == '"') {
      size_t start = ++i;
      while (i < n && plain(s[i])) ++i;
      if (i >= n || s[i] != '"') return false;
      out.emplace_back(s.substr(start, i - start));
      ++i;
    } else {
      return false;
    }
    // `i` is now at most n - 1, as the text ends with ']'.
    if (i == n - 1) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

// The texts of a JSON array of texts and nulls, nulls dropped.
Status read_tags(std::string_view tags, std::vector<std::string>& out) {
  // Tags already in `out` are kept. The quick scan may append some texts before it gives up, so
  // the list is cut back to this size before the full parse, or they would appear twice.
  size_t kept = out.size();
  if (read_plain_tags(tags, out)) return utils::ok_status();
  out.resize(kept);
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into a column error.
  Json parsed = Json::parse(tags, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return bad_tags(tags);
  for (const auto& e : parsed) {
    if (e.is_null()) continue;
    if (!e.is_string()) return bad_tags(tags);
    out.push_back(e.get<std::string>());
  }
  return utils::ok_status();
}

// Fills an image from a source that reads field k (a column of
// kImageColumns) as an optional integer, an optional u32 or an optional text.
template <class Src>
Status read_image(const Src& src, Image& im) {
  // read_tags appends, so a reused record would otherwise keep the tags of the row before.
  im.tags.clear();
  auto i64_field = [&](size_t k, int64_t& out) -> Status {
    auto v = src.opt_i64(k);
    if (!v.ok()) return std::move(v).error();
    out = v->value_or(0);
    return utils::ok_status();
  };
  auto u32_field = [&](size_t k, uint32_t& out) -> Status {
    auto v = src.opt_u32(k);
    if (!v.ok()) return std::move(v).error();
    out = v->value_or(0);
    return utils::ok_status();
  };
  // Texts are written into the existing strings of `im`; one record reused over many rows can keep
  // its buffers.
  auto text_field = [&](size_t k, std::string& out) -> Status { return src.text_or_empty(k, out); };
  KORVEL_TRY(i64_field(0, im.id));
  KORVEL_TRY(i64_field(1, im.library_file_id));
  KORVEL_TRY(text_field(2, im.original_file_name));
  KORVEL_TRY(text_field(3, im.extension));
  KORVEL_TRY(text_field(4, im.file_created_time));
  KORVEL_TRY(text_field(5, im.image_path));
  KORVEL_TRY(text_field(6, im.parent_path));
  KORVEL_TRY(u32_field(7, im.rating));
  KORVEL_TRY(text_field(8, im.flag));
  KORVEL_TRY(text_field(9, im.color_label));
  KORVEL_TRY(text_field(10, im.capture_time));
  KORVEL_TRY(u32_field(11, im.file_width));
  KORVEL_TRY(u32_field(12, im.file_height));
  // NULL tags do not read as an empty list: both sources pass them on as the empty text, which is
  // no JSON array, and the row fails.
  return src.tags(13, im.tags);
}

// Fields of a copied row, found by name.
struct RowSource {
  // Borrowed, so the source must not outlive the row; image_from_row uses it within one
  // expression.
  const Row& row;
  Result<std::optional<int64_t>> opt_i64(size_t k) const { return row.opt_i64(kImageColumns[k]); }
  Result<std::optional<uint32_t>> opt_u32(size_t k) const { return row.opt_u32(kImageColumns[k]); }
  // The `db::` is needed because this method hides the free function of the same name.
  Status text_or_empty(size_t k, std::string& out) const { return db::text_or_empty(row, kImageColumns[k], out); }
  Status tags(size_t k, std::vector<std::string>& out) const {
    std::string text;
    KORVEL_TRY(text_or_empty(k, text));
    return read_tags(text, out);
  }
};

// Fields of a row in place, by the indexes found for its result.
struct ViewSource {
  // `index` holds the column positions found by ImageRowReader::read. A name the result lacks is
  // left as kNoColumn, which the `_at` getters report as a missing column when the field is read.
  const RowView& row;
  const size_t* index;
  Result<std::optional<int64_t>> opt_i64(size_t k) const { return row.opt_i64_at(index[k], kImageColumns[k]); }
  Result<std::optional<uint32_t>> opt_u32(size_t k) const { return row.opt_u32_at(index[k], kImageColumns[k]); }
  Result<std::optional<std::string_view>> view(size_t k) const {
    return row.opt_text_view_at(index[k], kImageColumns[k]);
  }
  Status text_or_empty(size_t k, std::string& out) const {
    auto v = view(k);
    if (!v.ok()) return std::move(v).error();
    if (*v) out.assign(**v);
    else out.clear();
    return utils::ok_status();
  }
  Status tags(size_t k, std::vector<std::string>& out) const {
    auto v = view(k);
    if (!v.ok()) return std::move(v).error();
    // The JSON is parsed straight from SQLite's memory. That works because the view is used up
    // before the statement moves on, and the tags are stored as strings of their own.
    return read_tags(v->value_or(std::string_view()), out);
  }
};

}  // namespace

Result<Image> image_from_row(const Row& row) {
  Image im;
  KORVEL_TRY(read_image(RowSource{row}, im));
  return im;
}

Status ImageRowReader::read(const RowView& row, Image& out) {
  // The address of the names vector stands for the result. Connection::run builds that vector once
  // and passes it with each row, so the fourteen name searches happen on the first row and later
  // rows reuse index_.
  if (names_ != &row.names()) {
    names_ = &row.names();
    for (size_t k = 0; k < kFields; ++k) index_[k] = column_index(*names_, kImageColumns[k]);
  }
  return read_image(ViewSource{row, index_}, out);
}

Result<Exif> exif_from_row(const Row& row) { return optional_texts<Exif>(row); }
Result<Iptc> iptc_from_row(const Row& row) { return optional_texts<Iptc>(row); }

// `fields` is carried as the stored text, without parsing; to_json likewise sends it as a JSON
// string and not as a nested object.
Result<MetadataPreset> metadata_preset_from_row(const Row& row) {
  MetadataPreset p;
  KORVEL_TRY(i64_or_zero(row, "id", p.id));
  KORVEL_TRY(text_or_empty(row, "name", p.name));
  KORVEL_TRY(text_or_empty(row, "fields", p.fields));
  return p;
}

#undef KORVEL_TRY

// A new image field has to be added here, in the moving form and in append_json, at the same place
// in all three.
Json to_json(const Image& v) {
  return Json{{"id", v.id},
              {"library_file_id", v.library_file_id},
              {"original_file_name", v.original_file_name},
              {"extension", v.extension},
              {"file_created_time", v.file_created_time},
              {"image_path", v.image_path},
              {"parent_path", v.parent_path},
              {"rating", v.rating},
              {"flag", v.flag},
              {"color_label", v.color_label},
              {"capture_time", v.capture_time},
              {"file_width", v.file_width},
              {"file_height", v.file_height},
              {"tags", v.tags}};
}

Json to_json(Image&& v) {
  Json j = Json::object();
  // Filling the underlying container directly skips the search for an existing key that `j[key]`
  // makes, so the keys below must be distinct. The reserve matches the fourteen entries and avoids
  // regrowth.
  auto& o = j.get_ref<Json::object_t&>();
  o.reserve(14);
  o.emplace_back("id", v.id);
  o.emplace_back("library_file_id", v.library_file_id);
  o.emplace_back("original_file_name", std::move(v.original_file_name));
  o.emplace_back("extension", std::move(v.extension));
  o.emplace_back("file_created_time", std::move(v.file_created_time));
  o.emplace_back("image_path", std::move(v.image_path));
  o.emplace_back("parent_path", std::move(v.parent_path));
  o.emplace_back("rating", v.rating);
  o.emplace_back("flag", std::move(v.flag));
  o.emplace_back("color_label", std::move(v.color_label));
  o.emplace_back("capture_time", std::move(v.capture_time));
  o.emplace_back("file_width", v.file_width);
  o.emplace_back("file_height", v.file_height);
  o.emplace_back("tags", std::move(v.tags));
  return j;
}

bool append_json(std::string& out, const Image& v) {
  using utils::append_json_number;
  using utils::append_json_string;
  out.append("{\"id\":");
  append_json_number(out, v.id);
  out.append(",\"library_file_id\":");
  append_json_number(out, v.library_file_id);
  bool ok = true;
  // Once a text fails, `ok` stays false and later texts are skipped while their keys are still
  // written. The output is then not valid JSON, and the caller has to discard what was appended.
  auto text = [&](const char* key, const std::string& value) {
    out.append(key);
    ok = ok && append_json_string(out, value);
  };
  text(",\"original_file_name\":", v.original_file_name);
  text(",\"extension\":", v.extension);
  text(",\"file_created_time\":", v.file_created_time);
  text(",\"image_path\":", v.image_path);
  text(",\"parent_path\":", v.parent_path);
  out.append(",\"rating\":");
  // The 32-bit counts are widened explicitly to an unsigned 64-bit value; the ids above are passed
  // signed.
  append_json_number(out, uint64_t{v.rating});
  text(",\"flag\":", v.flag);
  text(",\"color_label\":", v.color_label);
  text(",\"capture_time\":", v.capture_time);
  out.append(",\"file_width\":");
  append_json_number(out, uint64_t{v.file_width});
  out.append(",\"file_height\":");
  append_json_number(out, uint64_t{v.file_height});
  out.append(",\"tags\":[");
  for (size_t k = 0; k < v.tags.size(); ++k) {
    // The comma goes before each tag but the first, so an empty list comes out as `[]`.
    if (k) out.push_back(',');
    ok = ok && append_json_string(out, v.tags[k]);
  }
  out.append("]}");
  return ok;
}

Json to_json(const Exif& v) { return optional_texts_json(v); }
Json to_json(const Iptc& v) { return optional_texts_json(v); }

Json to_json(const MetadataPreset& v) { return Json{{"id", v.id}, {"name", v.name}, {"fields", v.fields}}; }

}  // namespace db
