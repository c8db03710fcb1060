// Ingest, folder synchronisation and folder removal commands.
#include <utility>
#include <vector>

#include "db/filters.hpp"
#include "db/ingest_queries.hpp"
#include "db/queries.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "ingest/engine.hpp"
#include "main/commands.hpp"
#include "main/job_events.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "semantic_search/indexing.hpp"
#include "semantic_search/vector_index.hpp"
#include "main/app_handle.hpp"

namespace commands {

namespace {

// "ingest-progress" to the calling window, "cancel-ingest" from the page.
ingest::IngestEvents ingest_events(const platform::Window& window) {
  ingest::IngestEvents events;
  events.progress = [window](const Json& payload) { window.emit("ingest-progress", payload); };
  events.listen_cancel = [](std::function<void()> on_cancel) -> std::function<void()> {
    auto app = korvel::app_handle();
    if (!app.valid()) return {};
    size_t id = app.listen("cancel-ingest", [on_cancel = std::move(on_cancel)](const Json&) { on_cancel(); });
    return [app, id] { app.unlisten(id); };
  };
  return events;
}

// What an indexing run needs from the application: the data folder and
// where its statuses go.
semantic_search::IndexingEnv indexing_env() {
  semantic_search::IndexingEnv env;
  auto data = korvel::app_handle().app_data_dir();
  if (data.ok()) env.data_folder = fs_helpers::path_to_string(*data);
  env.on_status = [](const utils::JobStatus& status, semantic_search::StatusRoute route) {
    if (route == semantic_search::StatusRoute::Direct)
      emit_job_status(status);
    else
      (void)throttled_job_status_event(status);
  };
  return env;
}

// Indexes the folders one after another in a task of its own; nobody waits
// for it and its results are dropped. `final_status`: then one
// "job-progress" saying the indexing is done.
void start_indexing(std::vector<std::string> folders, bool final_status) {
  platform::rt::spawn([folders = std::move(folders), final_status] {
    const auto env = indexing_env();
    for (const auto& folder : folders) (void)semantic_search::add_folder_to_semantic_search(folder, env);
    if (final_status) emit_job_status(utils::JobStatus{"Indexing", 10, 10, {}, {}});
  });
}

}  // namespace

Reply ingest_images(const platform::Window& window, const ingest::IngestSettings& settings) {
  auto done = ingest::ingest_images(ingest_events(window), settings);
  if (!done.ok()) return fail_logged("Error ingesting images " + done.error().debug);
  const auto& disposition = settings.file_disposition;
  std::vector<std::string> folders;
  if (disposition.kind == ingest::FileDisposition::Kind::Add)
    folders = settings.selected_folder_paths;
  else
    folders.push_back(disposition.destination.path);
  start_indexing(std::move(folders), true);
  return Json(nullptr);
}

Reply sync_folder_images_with_file_system(const platform::Window& window, const std::string& folder_path) {
  auto files = fs_helpers::get_dir_image_files(folder_path, true);
  if (!files.ok()) return fail_logged("Error syncing folder images with file system " + files.error().debug);
  ingest::IngestSettings settings;
  settings.file_disposition.kind = ingest::FileDisposition::Kind::Add;
  settings.selected_folder_paths = {folder_path};
  settings.include_subfolders = true;
  settings.ingest_suspected_duplicates = false;
  for (const auto& f : *files) settings.selected_images.push_back(f.image_path);
  auto done = ingest::ingest_images(ingest_events(window), settings);
  if (!done.ok()) return fail_logged("Error syncing folder images with file system " + done.error().debug);
  start_indexing({folder_path}, false);
  return Json(nullptr);
}

Reply remove_folder_from_catalog(const std::string& folder_path) {
  auto images = db::get_images_in_path(folder_path, db::Filters{}, "default", "");
  if (!images.ok()) return fail_logged("Error getting images in folder " + images.error().debug);
  std::vector<uint32_t> ids;
  ids.reserve(images->size());
  for (const auto& image : *images) ids.push_back(static_cast<uint32_t>(image.id));
  auto removed = db::remove_folder_from_catalog(folder_path);
  if (!removed.ok()) return fail_logged("Error removing folder from catalog " + removed.error().debug);
  if (!ids.empty()) {
    auto index = semantic_search::remove_images_from_index(ids);
    if (!index.ok()) return fail_logged("Error removing embeddings from index " + index.error().debug);
  }
  return Json(nullptr);
}

}  // namespace commands
