// One image's keyword edit, as the page sends it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/json.hpp"
#include "utils/result.hpp"

namespace db {

struct TagChange {
  int64_t image_id = 0;
  std::vector<std::string> new_tags;
  std::vector<std::string> tags_to_add;
  std::vector<std::string> tags_to_remove;
  bool auto_generated = false;
};

utils::Result<TagChange> read_tag_change(const Json& v);

}  // namespace db
