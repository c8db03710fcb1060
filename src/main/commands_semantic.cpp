// Semantic search commands.
#include "main/commands.hpp"
#include "main/indexing_env.hpp"
#include "semantic_search/search.hpp"

namespace commands {

// The error's text goes out as it is, with no prefix of this command.
Reply add_folder_to_semantic_search(const std::string& folder_path) {
  auto st = semantic_search::add_folder_to_semantic_search(folder_path, app_indexing_env());
  if (!st.ok()) return Reply::fail(st.error().display);
  return Json(nullptr);
}

// A model that is not available is an answer and not a failure: the reply succeeds with
// "available" false and the reason as text.
Reply get_semantic_search_status() {
  auto st = semantic_search::search_model_available(semantic_search::HubClient());
  Json out = Json::object();
  out["available"] = st.ok();
  out["reason"] = st.ok() ? Json(nullptr) : Json(st.error().display);
  return out;
}

}  // namespace commands
