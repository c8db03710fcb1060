// The outcome of the last ingest (or folder sync) run, for a page that was
// away when it ended: it asks with "get_last_ingest" when it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "utils/json.hpp"

class LastIngest {
 public:
  // At most this many failed files are kept by name; the rest are counted.
  static constexpr size_t kKeptFailures = 50;

  // A new run starts; what the last one left is forgotten.
  void start();
  // One "ingest-progress" payload of the run: [results, percent].
  void progress(const Json& payload);
  // The run ended; `error` is its failure text, empty when it did its work.
  void end(const std::string& error);

  // Null before the first run; otherwise {"id", "ended", "percent",
  // "results", "skipped", "in_place" (of the skipped, those catalogued
  // where they lie), "failed", "failures", "error"}. The id names the
  // run among the runs of every start of the program.
  Json summary() const;

 private:
  mutable std::mutex mu_;
  uint64_t runs_ = 0;
  bool ended_ = false;
  double percent_ = 0;
  size_t results_ = 0;
  size_t skipped_ = 0;
  size_t in_place_ = 0;
  size_t failed_ = 0;
  std::vector<Json> failures_;
  std::string error_;
};

// The program's one record.
LastIngest& last_ingest();
