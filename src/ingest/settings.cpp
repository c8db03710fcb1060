/*
 * Turns the JSON of an ingest request into IngestSettings, stopping at the first error. Each
 * public reader lists its record's keys as Field entries, whose `read` functions write straight
 * into a local struct, and read_record walks the JSON and calls them. Nested records take the same
 * path, since a public reader can itself be the read function of a field. The two tagged
 * enumerations first resolve their "type" key with read_tag, then read the chosen variant's own
 * keys from the same object.
 */
#include "ingest/settings.hpp"

#include <functional>

#include "utils/strict_json.hpp"

namespace ingest {

namespace {

namespace strict = utils::strict;
using utils::Error;
using utils::Result;
using utils::Status;

// One key of a record and how its value is stored.
struct Field {
  const char* key;
  std::function<Status(const Json&)> read;
  // Excuses a missing key in the object form only; the array form still needs a value at this
  // place.
  bool optional = false;
};

// The returned function keeps a reference to `out` and must not outlive it; the readers below use
// it within one read_record call on a local. `out` is assigned only when `read` succeeds.
template <class T, class F>
std::function<Status(const Json&)> into(T& out, F read) {
  return [&out, read](const Json& v) -> Status {
    auto r = read(v);
    if (!r.ok()) return std::move(r).error();
    out = std::move(r).value();
    return utils::ok_status();
  };
}

// Null clears the value instead of failing, so {"subfolder": null} and an object without that key
// both give no subfolder.
std::function<Status(const Json&)> into_optional_text(std::optional<std::string>& out) {
  return [&out](const Json& v) -> Status {
    if (v.is_null()) {
      out.reset();
      return utils::ok_status();
    }
    auto r = strict::read_string(v);
    if (!r.ok()) return std::move(r).error();
    out = std::move(r).value();
    return utils::ok_status();
  };
}

Result<std::vector<std::string>> read_texts(const Json& v) { return strict::read_list(v, strict::read_string); }

// Reads the fields of one record from an object (by exact key, in the
// object's own order, unknown keys skipped, then the first missing required
// key in declared order) or from an array (values in declared order).
// `expected` names the record ("struct Destination").
Status read_record(const Json& v, const std::string& expected, std::vector<Field> fields, bool allow_array = true) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != fields[i].key) continue;
        if (seen[i]) return Error::text(std::string("duplicate field `") + fields[i].key + "`");
        seen[i] = true;
        auto st = fields[i].read(it.value());
        if (!st.ok()) return st;
      }
    }
    // Checked after the values, so a bad value is reported ahead of a missing key.
    for (size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !fields[i].optional) return Error::text(std::string("missing field `") + fields[i].key + "`");
    return utils::ok_status();
  }
  if (v.is_array() && allow_array) {
    const std::string with = expected + " with " + std::to_string(fields.size()) +
                             (fields.size() == 1 ? " element" : " elements");
    // Values ahead of a gap are read first, so a wrong one is reported before the length. For
    // Destination, ["a"] reads path, then fails at i = 1 with "invalid length 1, expected struct
    // Destination with 2 elements", although subfolder is optional.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) return Error::text("invalid length " + std::to_string(v.size()) + ", expected " + with);
      auto st = fields[i].read(v[i]);
      if (!st.ok()) return st;
    }
    if (v.size() > fields.size())
      return Error::text("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return utils::ok_status();
  }
  return strict::invalid_type(v, expected);
}

// The "type" key of an internally tagged enumeration: the index of its text
// among `names`; `numbered` also takes the index itself.
Result<size_t> read_tag(const Json& v, const std::string& enum_name, const std::vector<std::string_view>& names,
                        bool numbered) {
  if (!v.is_object()) return strict::invalid_type(v, "internally tagged enum " + enum_name);
  auto it = v.find("type");
  if (it == v.end()) return Error::text("missing field `type`");
  const Json& tag = *it;
  if (tag.is_string()) {
    auto text = tag.get<std::string>();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return i;
    std::string msg = "unknown variant `" + text + "`, expected one of ";
    for (size_t i = 0; i < names.size(); ++i) msg += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return Error::text(msg);
  }
  // With the three OrganizeBy names, 1 selects originalFolder and 3 is refused with the range 0 <=
  // i < 3. Without `numbered`, a number falls through to the type error at the end.
  if (numbered && (tag.is_number_unsigned() || tag.is_number_integer())) {
    auto index = strict::read_u64(tag);
    if (index.ok() && *index < names.size()) return static_cast<size_t>(*index);
    return Error::text("invalid value: " + strict::describe(tag) + ", expected variant index 0 <= i < " +
                       std::to_string(names.size()));
  }
  return strict::invalid_type(tag, "variant identifier");
}

}  // namespace

Result<Destination> read_destination(const Json& v) {
  Destination d;
  auto st = read_record(v, "struct Destination",
                        {{"path", into(d.path, strict::read_string)},
                         {"subfolder", into_optional_text(d.subfolder), true}});
  if (!st.ok()) return std::move(st).error();
  return d;
}

Result<OrganizeBy> read_organize_by(const Json& v) {
  // The order of these names gives the indexes the switch tests, so the two must change together.
  auto tag = read_tag(v, "OrganizeBy", {"date", "originalFolder", "oneFolder"}, true);
  if (!tag.ok()) return std::move(tag).error();
  OrganizeBy o;
  switch (*tag) {
    case 0: {
      o.kind = OrganizeBy::Kind::Date;
      // Reads the object that also holds the tag, so "type" is passed over here as an unknown key.
      auto st = read_record(v, "struct variant OrganizeBy::Date",
                            {{"dateFormat", into(o.date_format, strict::read_string)}}, false);
      if (!st.ok()) return std::move(st).error();
      break;
    }
    // This variant and the next read no further keys: a dateFormat sent with them is ignored,
    // whatever its JSON kind.
    case 1: o.kind = OrganizeBy::Kind::OriginalFolder; break;
    default: o.kind = OrganizeBy::Kind::OneFolder; break;
  }
  return o;
}

Result<FileDisposition> read_file_disposition(const Json& v) {
  auto tag = read_tag(v, "FileDisposition", {"copy", "move", "add"}, false);
  if (!tag.ok()) return std::move(tag).error();
  FileDisposition d;
  // Add returns before the record is read, so organizeBy and destination are neither required nor
  // checked and keep their defaults.
  if (*tag == 2) {
    d.kind = FileDisposition::Kind::Add;
    return d;
  }
  d.kind = *tag == 0 ? FileDisposition::Kind::Copy : FileDisposition::Kind::Move;
  auto st = read_record(v, *tag == 0 ? "struct variant FileDisposition::Copy" : "struct variant FileDisposition::Move",
                        {{"organizeBy", into(d.organize_by, read_organize_by)},
                         {"destination", into(d.destination, read_destination)}},
                        false);
  if (!st.ok()) return std::move(st).error();
  return d;
}

// In the object form all five keys are required: the defaults in IngestSettings do not stand in
// for a missing one. An array of five values in the order listed here is accepted too.
Result<IngestSettings> read_ingest_settings(const Json& v) {
  IngestSettings s;
  auto st = read_record(v, "struct IngestSettings",
                        {{"fileDisposition", into(s.file_disposition, read_file_disposition)},
                         {"selectedFolderPaths", into(s.selected_folder_paths, read_texts)},
                         {"includeSubfolders", into(s.include_subfolders, strict::read_bool)},
                         {"ingestSuspectedDuplicates", into(s.ingest_suspected_duplicates, strict::read_bool)},
                         {"selectedImages", into(s.selected_images, read_texts)}});
  if (!st.ok()) return std::move(st).error();
  return s;
}

}  // namespace ingest
