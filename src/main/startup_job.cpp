#include "main/startup_job.hpp"

#include "db/db.hpp"
#include "ingest/move_journal.hpp"
#include "main/app_state.hpp"
#include "main/indexing_env.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "semantic_search/vector_index.hpp"
#include "thumbnail_generator/thumbnail_service.hpp"

void run_startup_job(const platform::AppHandle& app, const std::filesystem::path& data_dir) {
  semantic_search::set_index_folder(data_dir);
  thumbnail_generator::ServiceOptions options;
  options.pools.read = [] { return db::get_read_pool(); };
  options.pools.write = [] { return db::get_write_pool(db::kThumbnailCachePool); };
  if (auto resources = app.resource_dir(); resources.ok()) options.resource_dir = *resources;
  auto service = thumbnail_generator::ThumbnailService::create(std::move(options));
  // The service lives until the process ends and is never taken down at
  // exit: its workers may be busy in the catalog when the process goes.
  (void)new std::shared_ptr<thumbnail_generator::ThumbnailService>(service);
  auto state = std::make_shared<AppState>();
  state->thumbnail_service =
      std::make_shared<platform::rt::RwLock<std::shared_ptr<thumbnail_generator::ThumbnailService>>>(service);
  app.manage(state);
  // Photos that a move ingest cut short brought into the library without
  // their catalog rows get them.
  platform::rt::spawn([] { (void)ingest::finish_interrupted_moves(); });
  // Indexing of every catalog folder, in the background.
  platform::rt::spawn([] {
    logging::info("Korvel", "Will start indexing");
    semantic_search::create_faiss_index_if_not_done(app_indexing_env());
  });
}
