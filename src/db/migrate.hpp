// The catalog's migrations and the runner that applies them, with the
// bookkeeping table `_migrations` (one row per applied version).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/sql.hpp"

namespace db {

struct Migration {
  int64_t version;
  std::string description;
  std::string script;
  std::vector<uint8_t> checksum;  // SHA-384 of `script`, 48 bytes
};

// The migrations compiled into the program, in version order.
const std::vector<Migration>& embedded_migrations();

// The bookkeeping table's name.
inline constexpr const char* kMigrationsTable = "_migrations";

// Brings the catalog up to the last of `migrations` on one connection.
// Fails on a partly applied migration, a recorded version that `migrations`
// does not know, a recorded checksum that differs, or a database error.
Status apply_migrations(Connection& conn, const std::vector<Migration>& migrations);

// The catalog as the program uses it, on one connection: the rows of
// migrations that earlier builds recorded for indexes taken out of the
// bookkeeping, the embedded migrations applied, then the lookup indexes and the tables of work under way
// made where missing. Fails as `apply_migrations` does, or on a database
// error.
Status prepare_catalog(Connection& conn);

}  // namespace db
