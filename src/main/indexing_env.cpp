/*
 * Links the indexer to the application's data folder and page events; a started run builds its
 * environment inside its own task, then takes the folders in order.
 */
#include "main/indexing_env.hpp"

#include "main/app_handle.hpp"
#include "main/job_events.hpp"
#include "base/runtime.hpp"
#include "utils/utf8.hpp"

semantic_search::IndexingEnv app_indexing_env() {
  semantic_search::IndexingEnv env;
  auto dir = korvel::app_handle().app_data_dir();
  // On failure the field keeps its default and the error is dropped.
  if (dir.ok()) env.data_folder = utils::lossy_utf8(dir->native());
  env.on_status = [](const utils::JobStatus& status, semantic_search::StatusRoute route) {
    // Direct bypasses the limiter, which could otherwise discard a closing status.
    if (route == semantic_search::StatusRoute::Direct) emit_job_status(status);
    else (void)throttled_job_status_event(status);
  };
  return env;
}

void start_app_indexing(std::vector<std::string> folders, bool final_status) {
  platform::rt::spawn([folders = std::move(folders), final_status] {
    const auto env = app_indexing_env();
    if (final_status) semantic_search::index_folders_after_ingest(folders, env);
    else
      for (const auto& folder : folders) (void)semantic_search::add_folder_to_semantic_search(folder, env);
  });
}
