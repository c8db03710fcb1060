/*
 * Finds column descriptions by scanning kMetadataColumns; results point into that constant table,
 * so they stay valid.
 */
#include "db/columns.hpp"

namespace db {

const MetadataColumn* editable_column(std::string_view name) {
  // The table is not compared: the first editable row of this name wins.
  for (const auto& c : kMetadataColumns)
    if (c.editable && c.column == name) return &c;
  return nullptr;
}

const MetadataColumn* find_column(ColumnTable table, std::string_view name) {
  for (const auto& c : kMetadataColumns)
    if (c.table == table && c.column == name) return &c;
  return nullptr;
}

const MetadataColumn* filterable_column(std::string_view qualified_name) {
  // "exif.flash" splits into "exif" and "flash"; a second dot would stay in the column part and
  // match nothing.
  auto dot = qualified_name.find('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view table = qualified_name.substr(0, dot);
  std::string_view column = qualified_name.substr(dot + 1);
  for (const auto& c : kMetadataColumns)
    if (c.filterable && table_name(c.table) == table && c.column == column) return &c;
  return nullptr;
}

}  // namespace db
