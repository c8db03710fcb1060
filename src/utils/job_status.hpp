// The payload of "job-progress": how far a background job has come.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace utils {

struct JobError {
  std::string message;
};

struct JobStatus {
  std::string job_name;
  uint64_t total = 0;
  uint64_t current = 0;
  std::vector<std::pair<int64_t, std::string>> affected_images;
  std::vector<JobError> errors;
};

inline Json to_json(const JobError& e) {
  Json j = Json::object();
  j["message"] = e.message;
  return j;
}

// Both lists start as explicit empty arrays: a default Json is null, so without that a job with no
// errors would send null instead of [].
inline Json to_json(const JobStatus& s) {
  Json j = Json::object();
  j["job_name"] = s.job_name;
  j["total"] = s.total;
  j["current"] = s.current;
  Json affected = Json::array();
  // Each pair goes out as a two-element array rather than an object, so the pair (7, "a.png")
  // becomes [7, "a.png"].
  for (const auto& [id, path] : s.affected_images) affected.push_back(Json::array({id, path}));
  j["affected_images"] = std::move(affected);
  Json errors = Json::array();
  for (const auto& e : s.errors) errors.push_back(to_json(e));
  j["errors"] = std::move(errors);
  return j;
}

}  // namespace utils
