// What the parts of the SQL layer share and nobody else needs.
#pragma once

#include <cstddef>
#include <string_view>

#include "db/sql.hpp"

namespace db::sql_detail {

// Kind names by the index of Value's alternatives ("NULL", "INTEGER", ...).
const char* kind_name_at(size_t index);
// The index among Value's alternatives of a stored SQLite type.
size_t kind_index(int type);

// The decode errors of the row readers.
Error mismatch_kind(std::string_view name, const char* want, size_t got_kind);
Error mismatch(std::string_view name, const char* want, const Value& got);
Error unexpected_null(std::string_view name);
Error out_of_range(std::string_view name);

}  // namespace db::sql_detail
