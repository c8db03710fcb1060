/*
 * Accumulates the totals of one ingest run and turns them into JSON on request. A run begins by
 * clearing the record, each progress payload adds its batch, and the end stores the error text;
 * one mutex guards these steps, so a summary never shows a half-applied payload.
 */
#include "main/last_ingest.hpp"

#include <chrono>

namespace {
// Tells the runs of one start of the program from those of another.
const std::string& start_mark() {
  static const std::string mark = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return mark;
}
}  // namespace

void LastIngest::start() {
  (void)start_mark();
  std::lock_guard lock(mu_);
  ++runs_;
  ended_ = false;
  percent_ = 0;
  results_ = skipped_ = in_place_ = failed_ = 0;
  failures_.clear();
  error_.clear();
}

void LastIngest::progress(const Json& payload) {
  if (!payload.is_array() || payload.size() < 2) return;
  std::lock_guard lock(mu_);
  // The percentage replaces the old one, while the results below add to the counts.
  if (payload[1].is_number()) percent_ = payload[1].get<double>();
  if (!payload[0].is_array()) return;
  for (const auto& r : payload[0]) {
    ++results_;
    if (!r.is_object()) continue;
    if (auto err = r.find("Err"); err != r.end()) {
      ++failed_;
      // Sixty failures give a count of 60 but only the first 50 entries.
      if (failures_.size() < kKeptFailures) failures_.push_back(*err);
    } else if (auto dup = r.find("duplicate"); dup != r.end() && dup->is_boolean() && dup->get<bool>()) {
      ++skipped_;
      if (auto at = r.find("in_place"); at != r.end() && at->is_boolean() && at->get<bool>()) ++in_place_;
    }
  }
}

void LastIngest::end(const std::string& error) {
  std::lock_guard lock(mu_);
  ended_ = true;
  error_ = error;
}

Json LastIngest::summary() const {
  std::lock_guard lock(mu_);
  if (runs_ == 0) return Json(nullptr);
  Json out = Json::object();
  out["id"] = start_mark() + "-" + std::to_string(runs_);
  out["ended"] = ended_;
  out["percent"] = percent_;
  out["results"] = results_;
  out["skipped"] = skipped_;
  out["in_place"] = in_place_;
  out["failed"] = failed_;
  out["failures"] = failures_;
  out["error"] = error_.empty() ? Json(nullptr) : Json(error_);
  return out;
}

LastIngest& last_ingest() {
  static LastIngest record;
  return record;
}
