#include "main/setup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "db/db.hpp"
#include "main/app_config.hpp"
#include "main/app_handle.hpp"
#include "main/command_module.hpp"
#include "utils/os_error.hpp"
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
db::StartChoice start_choice;

// What the person starting the program reads, on standard error and in the
// window's dialog: the same plain text in both forms.
utils::Error setup_error(const std::string& text) { return utils::Error::with_debug(text, text); }

// One process per data folder: two over one catalog, one settings file and
// one vector index would overwrite each other's work. The lock is an flock
// on the data folder itself, held for the life of the process (the folder
// stays open, not inherited by programs it starts); the kernel lets go of
// it when the process ends, however it ends, so a killed process never
// blocks the next start. No file is made for it: a file of the folder
// could be deleted while the program runs (and the next start would lock
// a new one), or be a link that makes the start create its target.
utils::Status lock_data_folder(const std::filesystem::path& data_dir) {
  const std::string folder = utils::lossy_utf8(data_dir.string());
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return setup_error("the application data folder " + utils::debug_quoted(folder) +
                       " cannot be used: " + utils::os_error(errno).display);
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      ::close(fd);
      return setup_error("Korvel is already running: another Korvel uses the data folder " +
                         utils::debug_quoted(folder));
    }
    // A file system without locks: the start goes on as before.
    logging::warn("Korvel", "the application data folder cannot be locked: " + utils::os_error(err).display);
  }
  return utils::ok_status();
}
}  // namespace

void choose_at_start(const db::StartChoice& choice) { start_choice = choice; }

utils::Status prepare_catalog(const platform::AppHandle& app, const std::filesystem::path& data_dir) {
  std::string folder = data_dir.string();
  // A path that is not valid UTF-8 cannot be used as text.
  if (!utils::is_valid_utf8(folder))
    return setup_error("the application data folder is not valid UTF-8: " + utils::lossy_utf8(folder));
  // Before the catalog is opened or migrated: a second start changes nothing.
  auto st = lock_data_folder(data_dir);
  if (!st.ok()) return st;
  st = db::open_catalog(data_dir, start_choice);
  if (!st.ok()) return st;
  app.manage(std::make_shared<AppDataFolder>(AppDataFolder{folder}));
  return utils::ok_status();
}

utils::Status on_setup(const platform::AppHandle& app) {
  korvel::set_app_handle(app);
  auto dir = app.app_data_dir();
  if (!dir.ok()) return setup_error("cannot resolve the application data folder: " + dir.error().display);
  auto st = prepare_catalog(app, *dir);
  if (!st.ok()) return st;
  commands_module::set_data_folder(*dir);
  return utils::ok_status();
}

void on_ready(const platform::AppHandle&) { commands_module::load_in_background(); }

void on_clean_exit() { db::close_catalog(); }
