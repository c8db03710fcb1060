// Semantic search commands.
#include "main/commands.hpp"
#include "main/indexing_env.hpp"

namespace commands {

Reply add_folder_to_semantic_search(const std::string& folder_path) {
  auto st = semantic_search::add_folder_to_semantic_search(folder_path, app_indexing_env());
  if (!st.ok()) return Reply::fail(st.error().display);
  return Json(nullptr);
}

}  // namespace commands
