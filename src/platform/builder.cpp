/*
 * Assembles an application from its hooks and plug-ins, runs it behind a window or an HTTP server,
 * and answers the page's calls. Builder only collects until `run`, which fills a Core, initialises
 * the plug-ins and hands the Core to a transport together with the setup step. A call may be
 * answered by a quick attempt; delivery routes it either through permissions to a plug-in or to
 * the application's handler. The exit hook is armed only after setup succeeds.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.hpp"
#include "platform/permissions.hpp"
#include "platform/transport.hpp"

namespace platform {

namespace detail {

// Gives 40 lowercase hex digits, two per byte with the high half first, so 0xa7 becomes "a7".
std::string random_token() {
  unsigned char bytes[20] = {};
  size_t got = 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A read may return fewer bytes than asked for, so the loop goes on at `got`; an error or end
    // of file leaves it short, which ends the process below.
    while (got < sizeof bytes) {
      ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  if (got < sizeof bytes) {
    // Without random bytes the server would be open to anyone on the machine.
    std::fprintf(stderr, "Error: cannot read /dev/urandom for the access token\n");
    std::_Exit(1);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

namespace {
// The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
std::string safe_dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

// A false result leaves the call unanswered, to be settled by `deliver_call`; quick_tried is then
// set only if the quick handler was really run.
bool Core::try_quick(CommandCall& call) {
  // Plug-in calls pass the permission check on the main thread.
  if (!quick_handler || call.name.rfind("plugin:", 0) == 0) return false;
  bool answered = false;
  try {
    answered = quick_handler(call);
  } catch (...) {
    // The main thread's delivery answers whatever went wrong here.
    answered = false;
  }
  call.quick_tried = !answered;
  return answered;
}

void Core::deliver_call(CommandCall call) {
  static const std::string prefix = "plugin:";
  if (call.name.rfind(prefix, 0) == 0) {
    // Framework and plug-in commands pass the window's permissions first.
    auto allowed = permissions::check(call.name, call.window.label(), call.local_origin);
    if (!allowed.ok()) {
      call.reply.reject(Json(allowed.error().display));
      return;
    }
    // "plugin:dialog|open" leaves "dialog|open": the plug-in named "dialog" gets the command
    // "open". Without a bar no target is set, so `bar + 1` below is reached only with a real
    // position.
    std::string rest = call.name.substr(prefix.size());
    auto bar = rest.find('|');
    Plugin* target = nullptr;
    if (bar != std::string::npos && plugins)
      for (auto& p : *plugins)
        if (p->name() == rest.substr(0, bar)) target = p.get();
    if (!target) {
      call.reply.reject(Json("Command " + call.name + " not found"));
      return;
    }
    try {
      // True means the plug-in has taken over the reply, so nothing more is sent from here; false
      // falls through to the synchronous handler.
      if (target->handle_async(app, rest.substr(bar + 1), call.args, call.reply)) return;
      auto r = target->handle(app, rest.substr(bar + 1), call.args);
      if (r.ok()) call.reply.resolve(safe_dump(r.value()));
      else call.reply.reject(Json(r.error().display));
    } catch (const std::exception& e) {
      call.reply.reject(Json(std::string("plug-in failure: ") + e.what()));
    }
    return;
  }
  bool handled = false;
  try {
    handled = handler && handler(call);
  } catch (const std::exception& e) {
    call.reply.reject(Json(std::string("command failure: ") + e.what()));
    return;
  }
  if (!handled) call.reply.reject(Json("Command " + call.name + " not found"));
}

// One event object passes through the handlers in order of registration, so a single one can
// prevent the close. For other kinds the result is false whatever they set.
bool Core::window_event(const std::string& label, WindowEventKind kind) {
  Window w = app.window(label);
  WindowEvent ev;
  ev.kind = kind;
  if (window_handlers)
    for (auto& h : *window_handlers) h(w, ev);
  return kind == WindowEventKind::CloseRequested && ev.close_prevented;
}

}  // namespace detail

Builder& Builder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::quick_handler(CommandHandler handler) {
  quick_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handlers_.push_back(std::move(handler));
  return *this;
}
Builder& Builder::on_ready(ReadyHook hook) {
  ready_ = std::move(hook);
  return *this;
}
Builder& Builder::on_exit(ExitHook hook) {
  exit_ = std::move(hook);
  return *this;
}

Status Builder::run(AppContext context, RunOptions options) {
  auto shared = std::make_shared<AppShared>();
  shared->identifier = context.identifier;
  if (context.window.title.empty()) context.window.title = context.product_name;

  detail::Core core;
  core.app = AppHandle(shared);
  // The Core points into this Builder's lists and its ready hook captures locals, so it must not
  // be used after `run` returns.
  core.plugins = &plugins_;
  core.handler = handler_;
  core.quick_handler = quick_handler_;
  core.window_handlers = &window_handlers_;
  bool ready_done = false;
  core.ready = [&] {
    if (ready_done) return;
    ready_done = true;
    if (ready_) ready_(core.app);
  };

  for (auto& p : plugins_) {
    auto st = p->init(core.app);
    if (!st.ok()) return std::move(st).error();
  }

  // The setup hook runs once, on the main thread, before the first call.
  bool setup_done = false;
  auto run_setup = [&]() -> Status {
    if (setup_done) return utils::ok_status();
    // Set before the hook runs, so a second call, as from the HTTP fallback, returns ok without
    // running it again.
    setup_done = true;
    auto st = setup_ ? setup_(core.app) : utils::ok_status();
    if (st.ok()) {
      // What setup opened is closed at a clean exit, however it comes.
      shared->exit_hook = exit_;
      // Comes after the hook is stored, so that a signal handled from here on finds it.
      end_on_signals(core.app);
    }
    return st;
  };
  // The transport came back (the window closed): the process ends by
  // returning from here. The hook is set only once setup succeeded.
  auto ended = [&](Status st) {
    if (st.ok()) shared->run_exit_hook();
    return st;
  };

  if (!options.headless) {
    if (detail::display_available()) {
      bool started = false;
      // The window prints no address: it is up once setup has run.
      std::function<Status()> setup_then_ready = [&]() -> Status {
        auto st = run_setup();
        if (st.ok()) core.ready();
        return st;
      };
      auto st = detail::run_desktop(core, context, setup_then_ready, started);
      // Only a window that never started and reported no error falls through to HTTP; an error or
      // a finished window ends the run here.
      if (started || !st.ok()) return ended(std::move(st));
      std::fprintf(stderr, "Korvel: the display cannot be opened; serving the page over HTTP instead\n");
    } else {
      std::fprintf(stderr,
                   "Korvel: no display (DISPLAY and WAYLAND_DISPLAY are unset); serving the page over HTTP instead\n");
    }
    std::fflush(stderr);
    return ended(detail::run_headless(core, context, options, run_setup, true));
  }
  return ended(detail::run_headless(core, context, options, run_setup, false));
}

}  // namespace platform
