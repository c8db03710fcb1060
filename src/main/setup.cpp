#include "main/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "db/db.hpp"
#include "main/app_config.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "platform/runtime.hpp"
#include "semantic_search/vector_index.hpp"
#include "thumbnail_generator/thumbnail_service.hpp"
#include "platform/log.hpp"
#include "main/app_handle.hpp"
#include "utils/utf8.hpp"

platform::AppContext build_application_context() {
  const auto& c = app_config::config();
  platform::AppContext ctx;
  ctx.product_name = std::string(c.identity.product_name);
  ctx.version = std::string(c.identity.version);
  ctx.identifier = std::string(c.identity.identifier);
  ctx.window.label = std::string(c.window.label);
  ctx.window.title = std::string(c.window.title);
  ctx.window.url = std::string(c.window.url);
  ctx.window.width = c.window.width;
  ctx.window.height = c.window.height;
  ctx.window.resizable = c.window.resizable;
  ctx.window.decorations = c.window.decorations;
  ctx.window.zoom_hotkeys = c.window.zoom_hotkeys;
  ctx.icon_rgba = c.icon.rgba;
  ctx.icon_width = c.icon.width;
  ctx.icon_height = c.icon.height;
  return ctx;
}

namespace {
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}
}  // namespace

void run_initialisation(const platform::AppHandle& app, const std::filesystem::path& data_dir) {
  std::string folder = data_dir.string();
  // A path that is not valid UTF-8 cannot be used as text.
  if (!utils::is_valid_utf8(folder)) fatal("the application data folder is not valid UTF-8: " + folder);
  db::init(data_dir);
  semantic_search::set_index_folder(data_dir);
  app.manage(std::make_shared<AppDataFolder>(AppDataFolder{folder}));
  thumbnail_generator::ServiceOptions options;
  options.pools.read = [] { return db::get_read_pool(); };
  options.pools.write = [] { return db::get_write_pool(100); };
  if (auto resources = app.resource_dir(); resources.ok()) options.resource_dir = *resources;
  auto service = thumbnail_generator::ThumbnailService::create(std::move(options));
  // The service lives until the process ends and is never taken down at
  // exit: its workers may be busy in the catalog when the process goes.
  (void)new std::shared_ptr<thumbnail_generator::ThumbnailService>(service);
  auto state = std::make_shared<AppState>();
  state->thumbnail_service =
      std::make_shared<platform::rt::RwLock<std::shared_ptr<thumbnail_generator::ThumbnailService>>>(service);
  app.manage(state);
  // Indexing of every catalog folder, in the background.
  platform::rt::spawn([] {
    logging::info("Korvel", "Will start indexing");
    semantic_search::create_faiss_index_if_not_done(commands::indexing_env());
  });
}

utils::Status on_setup(const platform::AppHandle& app) {
  korvel::set_app_handle(app);
  auto dir = app.app_data_dir();
  if (!dir.ok()) fatal("cannot resolve the application data folder: " + dir.error().display);
  run_initialisation(app, *dir);
  return utils::ok_status();
}
