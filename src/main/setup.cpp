#include "main/setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "db/db.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "platform/runtime.hpp"
#include "semantic_search/vector_index.hpp"
#include "platform/log.hpp"
#include "main/app_handle.hpp"
#include "utils/utf8.hpp"

platform::AppContext build_application_context() {
  platform::AppContext ctx;
  ctx.product_name = "Korvel";
  ctx.version = "0.1.0";
  ctx.identifier = "in.dravel.korvel";
  ctx.window.label = "main";
  ctx.window.title = "Korvel";
  ctx.window.url = "index.html";
  ctx.window.width = 1400;
  ctx.window.height = 900;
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
  auto state = std::make_shared<AppState>();
  state->thumbnail_service =
      std::make_shared<platform::rt::RwLock<std::shared_ptr<thumbnail_generator::ThumbnailService>>>();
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
