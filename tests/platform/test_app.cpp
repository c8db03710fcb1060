// A tiny application on the platform layer, driven by the transport tests.
//   platform_test_app [--serve] [--fail-setup] [--hold-setup FILE]
// Native listeners and window events are reported as lines on stdout.
// --hold-setup emits "korvel-echo" {"n":1} from the setup hook, before the
// page can have loaded, and holds the setup (and so the window's loop) until
// FILE exists.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/app.hpp"
#include "platform/plugins.hpp"
#include "base/runtime.hpp"

using platform::AppHandle;
using platform::CommandCall;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// "hold" keeps the main thread until "release" (a quick call) lets it go.
std::atomic<bool> g_holding{false}, g_released{false};

// Set once in setup, before any call is delivered.
std::optional<AppHandle> g_app;

bool handle(CommandCall& call) {
  if (call.name == "hold") {
    g_holding = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g_released.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_holding = false;
    call.reply.resolve(g_released.load() ? "\"released\"" : "\"gave up\"");
  } else if (call.name == "maybe_quick") {
    // Declined by the quick handler: says whether it was offered there.
    call.reply.resolve(Json{{"quick_tried", call.quick_tried}}.dump());
  } else if (call.name == "backup_catalog") {
    // The page's backup dialog ends the application after a backup.
    call.reply.resolve("null");
  } else if (call.name == "echo") {
    call.reply.resolve(call.args.dump());
  } else if (call.name == "big") {
    // A large reply handed over as JSON text: a string of `n` letters.
    std::string text(call.args.value("n", 0) + 2, 'k');
    text.front() = text.back() = '"';
    call.reply.resolve(std::move(text));
  } else if (call.name == "big_then_exit") {
    // Answers with `n` letters, then ends the process at once with code 4.
    std::string text(call.args.value("n", 0) + 2, 'k');
    text.front() = text.back() = '"';
    call.reply.resolve(std::move(text));
    g_app->exit(4);
  } else if (call.name == "fail") {
    call.reply.reject(Json("it failed"));
  } else if (call.name == "raw_size") {
    if (!call.raw_body) return call.reply.reject(Json("expected bytes")), true;
    call.reply.resolve(std::to_string(call.raw.size()));
  } else if (call.name == "later") {
    // Answered from another thread, after the handler has returned.
    auto reply = std::make_shared<platform::ReplyHandle>(std::move(call.reply));
    platform::rt::spawn([reply] {
      platform::rt::sleep_for(std::chrono::milliseconds(20));
      reply->resolve("\"late\"");
    });
  } else if (call.name == "drop") {
    platform::ReplyHandle gone = std::move(call.reply);  // dropped unanswered
  } else if (call.name == "emit") {
    call.window.emit(call.args.value("event", ""), call.args.value("payload", Json()));
    call.reply.resolve("null");
  } else {
    return false;
  }
  return true;
}

// Answers on the transport's thread, whatever the main thread is doing.
bool quick(CommandCall& call) {
  if (call.name == "holding") {
    call.reply.resolve(g_holding.load() ? "true" : "false");
  } else if (call.name == "release") {
    g_released = true;
    call.reply.resolve("null");
  } else if (call.name == "throws_quickly") {
    throw std::runtime_error("left to the main thread");
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::RunOptions options;
  bool fail_setup = false;
  std::string hold;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--serve")) options.headless = true;
    if (!std::strcmp(argv[i], "--fail-setup")) fail_setup = true;
    if (!std::strcmp(argv[i], "--hold-setup") && i + 1 < argc) hold = argv[++i];
  }
  platform::AppContext context;
  context.product_name = "Korvel";
  context.version = "0.2.34";
  context.identifier = "in.dravel.korvel";
  context.window.width = 800;
  context.window.height = 600;

  platform::Builder builder;
  builder.plugin(platform::plugins::settings_store())
      .plugin(platform::plugins::os_info())
      .plugin(platform::plugins::dialog())
      .plugin(platform::plugins::process())
      .plugin(platform::plugins::updater())
      .setup([fail_setup, hold](const AppHandle& app) -> utils::Status {
        g_app = app;
        if (fail_setup) return utils::Error::text("no catalog here");
        for (const char* ev : {"cancel-ingest", "page-ready", "korvel-echo-reply"}) {
          std::string name = ev;
          app.listen(name, [app, name](const Json& payload) {
            say("native " + name + " " + payload.dump());
            if (name == "page-ready") app.emit("korvel-echo", Json{{"n", 7}});
          });
        }
        if (!hold.empty()) {
          app.emit("korvel-echo", Json{{"n", 1}});
          say("setup holding");
          while (!std::filesystem::exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return utils::ok_status();
      })
      .invoke_handler(handle)
      .quick_handler(quick)
      .on_window_event([](const platform::Window& w, platform::WindowEvent& ev) {
        if (ev.kind != platform::WindowEventKind::CloseRequested) return;
        ev.prevent_close();
        say("close-requested " + w.label());
        w.emit("app-closing", Json("blah"));
      });
  auto st = builder.run(context, options);
  if (!st.ok()) {
    std::fprintf(stderr, "Error: %s\n", st.error().debug.c_str());
    return 1;
  }
  return 0;
}
