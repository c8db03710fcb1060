// The korvel executable: `korvel` opens the window; `korvel --serve
// [--port N]` serves the page and its commands on a loopback address.
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "main/app_config.hpp"
#include "main/command_module.hpp"
#include "main/dotenv.hpp"
#include "main/setup.hpp"
#include "main/window_events.hpp"
#include "platform/app.hpp"
#include "platform/menu.hpp"
#include "platform/plugins.hpp"
#include "platform/updater.hpp"

#if defined(KORVEL_JEMALLOC)
// jemalloc reads its settings from this symbol of the executable: a thread
// of its own hands pages freed for a moment back to the system, so that an
// idle process shrinks again after a job without a trim.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace {

struct ContextJob {
  std::optional<platform::AppContext> context;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = build_application_context();
  } catch (...) {
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack.
platform::AppContext context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::_Exit(101);
  }
  return std::move(*job.context);
}

int usage() {
  std::fprintf(stderr, "usage: korvel [--serve [--port N]] [--new-catalog] [--repair-catalog] [--version]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(KORVEL_GLIBC_MALLOC)
  // Replies of tens of megabytes (whole-catalog lists, full images) are made
  // and freed on every call: keep their memory in the heap for the next one
  // instead of mapping fresh pages each time, which costs more than the work.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // A bounded number of heaps: the memory that a job freed goes back to the
  // system once the process is idle (malloc_trim), which it cannot for the
  // unused top of a thread's own heap: with a heap for every thread an idle
  // process kept up to 64 MiB for every thread that encoded an image.
  mallopt(M_ARENA_MAX, KORVEL_GLIBC_MALLOC);
#endif
  platform::RunOptions options;
  db::StartChoice choice;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--version" || a == "--self-check") {
      // --self-check: how an update checks its new program, every module loaded.
      if (a == "--self-check" && !commands_module::self_check()) return 1;
      std::printf("%s %s\n", std::string(app_config::config().identity.product_name).c_str(),
                  std::string(app_config::config().identity.version).c_str());
      return 0;
    }
    if (a == "--serve") {
      options.headless = true;
    } else if (a == "--new-catalog") {
      // Begins a new, empty catalog where the catalog file is missing or
      // empty although the data folder has held one; a catalog that is
      // there is never emptied.
      choice.new_catalog = true;
    } else if (a == "--repair-catalog") {
      // Rebuilds indexes that the start check finds out of step with their
      // tables (nothing else is changed); other damage is refused as ever.
      choice.repair = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (!end || *end || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else {
      return usage();
    }
  }

  choose_at_start(choice);
  platform::update::repair_interrupted_update();
  std::error_code ec;
  load_dotenv(std::filesystem::current_path(ec));

  platform::Builder builder;
  builder.plugin(platform::plugins::settings_store())
      .plugin(platform::plugins::os_info())
      .plugin(platform::plugins::dialog())
      .plugin(platform::plugins::process())
      .plugin(platform::update::plugin(platform::update::settings_from_environment(
          app_config::config().updater.placeholder ? std::string() : std::string(app_config::config().updater.endpoint),
          std::string(app_config::config().updater.pubkey), std::string(app_config::config().identity.version))))
      .plugin(platform::menu::plugin())
      .plugin(platform::plugins::app_info(std::string(app_config::config().package.name),
                                          std::string(app_config::config().package.version),
                                          std::string(app_config::config().identity.identifier)))
      .plugin(platform::plugins::paths())
      .plugin(platform::plugins::events());
  builder.setup(on_setup)
      .on_ready(on_ready)
      .on_exit(on_clean_exit)
      .invoke_handler(commands_module::dispatch)
      .quick_handler(commands_module::quick)
      .on_window_event(window_event_handler);

  auto status = builder.run(context_on_own_thread(), options);
  if (!status.ok()) {
    std::fprintf(stderr, "Error: %s\n", status.error().debug.c_str());
    return 1;
  }
  return 0;
}
