// The ingest request: where the photos come from, which of them are wanted,
// whether suspected duplicates are skipped, and what happens to each file.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/json.hpp"
#include "utils/result.hpp"

namespace ingest {

// Where copied or moved files go: `path`, then the optional `subfolder`.
struct Destination {
  std::string path;
  std::optional<std::string> subfolder;
  bool operator==(const Destination&) const = default;
};

// How files are arranged below the destination.
struct OrganizeBy {
  enum class Kind { Date, OriginalFolder, OneFolder };
  Kind kind = Kind::OneFolder;
  std::string date_format;  // for Date: a strftime-style pattern
  bool operator==(const OrganizeBy&) const = default;
};

// What is done with each file: copied or moved into the destination, or
// added to the catalog where it lies.
struct FileDisposition {
  enum class Kind { Copy, Move, Add };
  Kind kind = Kind::Add;
  OrganizeBy organize_by;   // Copy and Move
  Destination destination;  // Copy and Move
  bool operator==(const FileDisposition&) const = default;
};

struct IngestSettings {
  FileDisposition file_disposition;
  std::vector<std::string> selected_folder_paths;
  bool include_subfolders = true;
  bool ingest_suspected_duplicates = false;
  std::vector<std::string> selected_images;  // empty: every image found
  bool operator==(const IngestSettings&) const = default;
};

// Strict readers of the page's JSON: exact keys (unknown ones skipped),
// values only from their own JSON kind, enumerations by their exact texts.
utils::Result<IngestSettings> read_ingest_settings(const Json& v);
utils::Result<FileDisposition> read_file_disposition(const Json& v);
utils::Result<OrganizeBy> read_organize_by(const Json& v);
utils::Result<Destination> read_destination(const Json& v);

}  // namespace ingest
