// Records of work cut short (a move ingest's journal, a deletion under
// way, a folder's first filling from the disk) name files and folders that
// the next run looks at to finish the work. Such a record goes only once
// every item it names is settled: there, or known to be gone. An item that
// cannot be looked at now (its folder or drive is not there, or it cannot
// be read) keeps the record, and the run says what waits and why.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace fs_helpers {

enum class Presence {
  Present,  // it is there (a folder: there and readable)
  Gone,     // nothing of that name in a folder that is there
  Unknown,  // it cannot be looked at now: `why` says what stands in the way
};

struct Look {
  Presence presence = Presence::Unknown;
  // Why it cannot be looked at, e.g. "the folder \"/mnt/lib\" is not
  // there"; for a folder that is not there, also when Gone.
  std::string why;
};

// Looks at the file (or anything else) at `path`, links not followed.
Look look_at_file(const std::string& path);
// Looks at the folder at `path`: present only when it is a folder (links
// followed) that can be opened for reading.
Look look_at_folder(const std::string& path);

// What one finishing of a record found waiting: the record stays while any
// item waits, and `log_waiting` tells which and why.
class Waiting {
 public:
  // `record` names the record in the log, e.g. "The ingest journal \"…\"".
  explicit Waiting(std::string record) : record_(std::move(record)) {}
  void add(const std::string& item, const std::string& why);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // Logs, at warning level under `target`, that the record is kept and the
  // first few items that wait, each with its reason.
  void log_waiting(const char* target) const;

 private:
  std::string record_;
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace fs_helpers
