// Semantic search commands and the indexing environment of the application.
#include "main/commands.hpp"
#include "main/job_events.hpp"
#include "platform/log.hpp"
#include "main/app_handle.hpp"
#include "utils/utf8.hpp"

namespace commands {

semantic_search::IndexingEnv indexing_env() {
  semantic_search::IndexingEnv env;
  auto dir = korvel::app_handle().app_data_dir();
  if (dir.ok()) env.data_folder = utils::lossy_utf8(dir->string());
  env.on_status = [](const utils::JobStatus& status, semantic_search::StatusRoute route) {
    if (route == semantic_search::StatusRoute::Direct) emit_job_status(status);
    else (void)throttled_job_status_event(status);
  };
  return env;
}

Reply add_folder_to_semantic_search(const std::string& folder_path) {
  auto st = semantic_search::add_folder_to_semantic_search(folder_path, indexing_env());
  if (!st.ok()) return Reply::fail(st.error().display);
  return Json(nullptr);
}

}  // namespace commands
