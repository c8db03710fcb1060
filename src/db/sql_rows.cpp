// Result rows read by column name.
#include "db/sql.hpp"
#include "db/sql_internal.hpp"

#include <sqlite3.h>

#include <limits>
#include <string>

namespace db {

// ---- rows -----------------------------------------------------------------

size_t column_index(const std::vector<std::string>& names, std::string_view name) {
  // Searches from the back, so the last of several columns with one name wins: in {id, name, id},
  // "id" gives 2. The test compares before it decrements, so an empty list ends at once and the
  // unsigned `i` never wraps inside the loop.
  for (size_t i = names.size(); i-- > 0;) {
    // The match is exact, upper and lower case included.
    if (names[i] == name) return i;
  }
  return kNoColumn;
}

// The pointer leads into this row's own values and is good only as long as they are. nullptr means
// that the column is missing; a column holding NULL gives a pointer to a Null value.
const Value* Row::find(std::string_view name) const {
  size_t i = column_index(*names_, name);
  return i == kNoColumn ? nullptr : &values_[i];
}

Result<const Value*> Row::get(std::string_view name) const {
  const Value* v = find(name);
  if (!v) return SqlError::column_not_found(name);
  return v;
}

namespace sql_detail {

// Takes the kind as an index, so that a caller with only a stored SQLite type can report a
// mismatch through kind_index() without building a Value.
Error mismatch_kind(std::string_view name, const char* want, size_t got_kind) {
  return SqlError::column_decode(name, std::string("mismatched types; Rust type `") + want +
                                           "` is not compatible with SQL type `" + kind_name_at(got_kind) + "`");
}
Error mismatch(std::string_view name, const char* want, const Value& got) {
  return mismatch_kind(name, want, got.index());
}
Error unexpected_null(std::string_view name) {
  return SqlError::column_decode(name, "unexpected null; try decoding as an `Option`");
}
Error out_of_range(std::string_view name) {
  return SqlError::column_decode(name, "out of range integral type conversion attempted");
}

}  // namespace sql_detail

using namespace sql_detail;

Result<std::optional<int64_t>> Row::opt_i64(std::string_view name) const {
  auto v = get(name);
  if (!v.ok()) return std::move(v).error();
  if (std::holds_alternative<Null>(**v)) return std::optional<int64_t>{};
  if (auto* i = std::get_if<int64_t>(*v)) return std::optional<int64_t>(*i);
  return mismatch(name, "i64", **v);
}

Result<int64_t> Row::i64(std::string_view name) const {
  auto v = opt_i64(name);
  if (!v.ok()) return std::move(v).error();
  // The outer Result is known to be good here; this tests the optional inside it, which is empty
  // for NULL.
  if (!*v) return unexpected_null(name);
  return **v;
}

Result<int32_t> Row::i32(std::string_view name) const {
  auto v = i64(name);
  if (!v.ok()) return std::move(v).error();
  // Checked while still 64 bits wide, as the cast would silently change the number: 2147483647
  // passes, 2147483648 is refused.
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
    return SqlError::column_decode(name, "out of range integral type conversion attempted");
  return static_cast<int32_t>(*v);
}

Result<std::optional<uint32_t>> Row::opt_u32(std::string_view name) const {
  auto v = opt_i64(name);
  if (!v.ok()) return std::move(v).error();
  if (!*v) return std::optional<uint32_t>{};
  // The limit is widened to int64_t so that the comparison stays signed. -1 and 4294967296 are
  // refused, 4294967295 passes.
  if (**v < 0 || **v > int64_t{std::numeric_limits<uint32_t>::max()})
    return SqlError::column_decode(name, "out of range integral type conversion attempted");
  return std::optional<uint32_t>(static_cast<uint32_t>(**v));
}

Result<uint32_t> Row::u32(std::string_view name) const {
  auto v = opt_u32(name);
  if (!v.ok()) return std::move(v).error();
  if (!*v) return unexpected_null(name);
  return **v;
}

Result<double> Row::f64(std::string_view name) const {
  auto v = get(name);
  if (!v.ok()) return std::move(v).error();
  if (std::holds_alternative<Null>(**v)) return unexpected_null(name);
  if (auto* d = std::get_if<double>(*v)) return *d;
  // Integers are accepted as well, but beyond 2^53 a double can't hold each one, so large values
  // may be rounded.
  if (auto* i = std::get_if<int64_t>(*v)) return static_cast<double>(*i);
  return mismatch(name, "f64", **v);
}

Result<bool> Row::boolean(std::string_view name) const {
  auto v = i64(name);
  if (!v.ok()) return std::move(v).error();
  // Any integer other than 0 is true, 2 and -1 included; NULL has already failed in i64().
  return *v != 0;
}

Result<std::optional<std::string>> Row::opt_text(std::string_view name) const {
  auto v = get(name);
  if (!v.ok()) return std::move(v).error();
  if (std::holds_alternative<Null>(**v)) return std::optional<std::string>{};
  if (auto* s = std::get_if<std::string>(*v)) return std::optional<std::string>(*s);
  return mismatch(name, "String", **v);
}

Result<std::string> Row::text(std::string_view name) const {
  auto v = opt_text(name);
  if (!v.ok()) return std::move(v).error();
  if (!*v) return unexpected_null(name);
  // Moves out of the local copy that opt_text() made, so the row keeps its text and can be read
  // again.
  return std::move(**v);
}

Result<std::vector<uint8_t>> Row::blob(std::string_view name) const {
  auto v = get(name);
  if (!v.ok()) return std::move(v).error();
  if (auto* b = std::get_if<Blob>(*v)) return b->bytes;
  // TEXT is taken as its bytes, unchanged. An empty blob or text gives an empty vector, whereas
  // NULL is an error.
  if (auto* s = std::get_if<std::string>(*v)) return std::vector<uint8_t>(s->begin(), s->end());
  if (std::holds_alternative<Null>(**v)) return unexpected_null(name);
  return mismatch(name, "Vec<u8>", **v);
}

// Reads by position, counted from 0, which also reaches a column hidden behind a later one of the
// same name. Errors carry the position as the column's name, such as "2".
Result<int64_t> Row::i64_at(size_t i) const {
  if (i >= values_.size()) return SqlError::protocol("column index out of bounds");
  const Value& v = values_[i];
  if (auto* x = std::get_if<int64_t>(&v)) return *x;
  if (std::holds_alternative<Null>(v)) return unexpected_null(std::to_string(i));
  return mismatch(std::to_string(i), "i64", v);
}

Result<std::string> Row::text_at(size_t i) const {
  if (i >= values_.size()) return SqlError::protocol("column index out of bounds");
  const Value& v = values_[i];
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (std::holds_alternative<Null>(v)) return unexpected_null(std::to_string(i));
  return mismatch(std::to_string(i), "String", v);
}

}  // namespace db
