// Ingest, folder synchronisation and folder removal commands.
#include <optional>
#include <utility>
#include <vector>

#include "db/delete.hpp"
#include "image_helpers/decode.hpp"
#include "ingest/engine.hpp"
#include "ingest/move_journal.hpp"
#include "ingest/sync.hpp"
#include "main/app_handle.hpp"
#include "main/commands.hpp"
#include "main/indexing_env.hpp"
#include "main/last_ingest.hpp"
#include "semantic_search/vector_index.hpp"

namespace commands {

namespace {

// "ingest-progress" to the calling window, and kept for a page that comes
// back later; "cancel-ingest" from the page. A new run starts here.
ingest::IngestEvents ingest_events(const platform::Window& window) {
  last_ingest().start();
  ingest::IngestEvents events;
  events.progress = [window](const Json& payload) {
    last_ingest().progress(payload);
    window.emit("ingest-progress", payload);
  };
  events.listen_cancel = [](std::function<void()> on_cancel) -> std::function<void()> {
    auto app = korvel::app_handle();
    if (!app.valid()) return {};
    size_t id = app.listen("cancel-ingest", [on_cancel = std::move(on_cancel)](const Json&) { on_cancel(); });
    return [app, id] { app.unlisten(id); };
  };
  return events;
}

}  // namespace

Reply ingest_images(const platform::Window& window, const ingest::IngestSettings& settings) {
  image_helpers::MemoryJob job;
  auto done = ingest::ingest_images(ingest_events(window), settings);
  // The page shows the text as it stands: the display form, not the quoted
  // one of the log.
  if (!done.ok()) {
    last_ingest().end("Error ingesting images " + done.error().display);
    return fail_logged("Error ingesting images " + done.error().display);
  }
  last_ingest().end("");
  start_app_indexing(ingest::folders_to_index(settings), true);
  return Json(nullptr);
}

Reply sync_folder_images_with_file_system(const platform::Window& window, const std::string& folder_path) {
  auto done = ingest::sync_folder_with_file_system(ingest_events(window), folder_path);
  last_ingest().end(done.ok() ? "" : "Error syncing folder images with file system " + done.error().display);
  if (!done.ok()) return fail_logged("Error syncing folder images with file system " + done.error().debug);
  start_app_indexing({folder_path}, false);
  return Json(nullptr);
}

Reply get_last_ingest() { return last_ingest().summary(); }

Reply remove_folder_from_catalog(const std::string& folder_path) {
  // Photos that a move cut short brought into the folder and that wait in
  // its journal for their rows are not entered once the folder is gone
  // from the catalog.
  std::optional<db::FolderRemovalError> failed;
  ingest::remove_folder_with_journals(folder_path, [&] {
    failed = db::remove_folder_with_vectors(folder_path, semantic_search::remove_images_from_index);
    return !failed || failed->step == db::FolderRemovalStep::Vectors;
  });
  if (!failed) return Json(nullptr);
  switch (failed->step) {
    case db::FolderRemovalStep::LookUp: return fail_logged("Error getting images in folder " + failed->cause.debug);
    case db::FolderRemovalStep::Rows: return fail_logged("Error removing folder from catalog " + failed->cause.debug);
    case db::FolderRemovalStep::Vectors:
      return fail_logged("Error removing embeddings from index " + failed->cause.debug);
  }
  return fail_logged("Error removing folder from catalog " + failed->cause.debug);
}

}  // namespace commands
