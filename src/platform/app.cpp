/*
 * Carries answers and events between the core and the page, and ends or restarts the process in
 * order. A reply's sinks are taken once under its state's lock and called outside it. Handles and
 * windows work on a shared AppShared, where sink_mu guards the transport's sink and mu the
 * listeners and managed state. Exit, a caught signal and a restart all go through finish, then end
 * or replace the process in their own way.
 */
#include "platform/app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <cstdlib>
#include <vector>

#include "platform/app_shared.hpp"
#include "utils/child_process.hpp"

namespace fs = std::filesystem;

namespace platform {

// ---- ReplyHandle ----------------------------------------------------------

ReplyHandle::~ReplyHandle() {
  if (state_) answer(false, Json("the command ended without an answer").dump());
}

// The first caller to set done under the lock wins; later ones get false. The sinks are moved out
// so that they run after the lock is released. A default or moved-from handle has no state and
// gives false.
bool ReplyHandle::take(Sink& sink, PiecesSink* pieces, SharedSink* shared) {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  if (state_->done) return false;
  state_->done = true;
  sink = std::move(state_->sink);
  if (pieces) *pieces = std::move(state_->pieces);
  if (shared) *shared = std::move(state_->shared);
  return true;
}

bool ReplyHandle::answer(bool ok, std::string&& payload) {
  Sink sink;
  if (!take(sink)) return false;
  if (sink) sink(ok, std::move(payload));
  return true;
}

bool ReplyHandle::resolve(std::string&& json_text) { return answer(true, std::move(json_text)); }

bool ReplyHandle::resolve_pieces(std::vector<std::string>&& pieces) {
  Sink sink;
  PiecesSink pieces_sink;
  if (!take(sink, &pieces_sink)) return false;
  if (pieces_sink) {
    pieces_sink(std::move(pieces));
  } else if (sink) {
    // Reserving the total avoids regrowing the text, and the swap frees each piece's buffer as
    // soon as it is copied.
    size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    std::string text;
    text.reserve(total);
    for (auto& p : pieces) {
      text.append(p);
      std::string().swap(p);
    }
    sink(true, std::move(text));
  }
  return true;
}

bool ReplyHandle::resolve_shared(std::string_view json_text, std::shared_ptr<const void> owner) {
  Sink sink;
  SharedSink shared_sink;
  if (!take(sink, nullptr, &shared_sink)) return false;
  if (shared_sink) shared_sink(json_text, std::move(owner));
  else if (sink) sink(true, std::string(json_text));
  return true;
}

bool ReplyHandle::reject(const Json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    // dump throws on text that is not UTF-8. The error's message goes out instead, with bad bytes
    // replaced, so the call is still rejected.
    text = Json(std::string(e.what())).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return answer(false, std::move(text));
}

bool ReplyHandle::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

// ---- AppShared / AppHandle -------------------------------------------------

void AppShared::run_exit_hook() {
  // The exchange lets one caller through, even when two threads end the process together.
  if (exit_hook_ran.exchange(true) || !exit_hook) return;
  exit_hook();
}

void AppShared::deliver_native(const std::string& event, const Json& payload) {
  std::vector<std::function<void(const Json&)>> handlers;
  {
    // Handlers are copied under the lock and called after it, so one may itself listen, unlisten
    // or emit. A handler removed in between can still be called this once.
    std::lock_guard lock(mu);
    for (auto& [id, l] : listeners)
      if (l.event == event) handlers.push_back(l.handler);
  }
  for (auto& h : handlers) h(payload);
}

bool AppHandle::emit(const std::string& event, const Json& payload) const {
  bool delivered = false;
  {
    std::lock_guard lock(s_->sink_mu);
    if (s_->sink) delivered = s_->sink->emit_to_page("", event, payload);
  }
  s_->deliver_native(event, payload);
  return delivered;
}

size_t AppHandle::listen(const std::string& event, std::function<void(const Json&)> handler) const {
  std::lock_guard lock(s_->mu);
  size_t id = s_->next_listener++;
  s_->listeners.emplace(id, AppShared::Listener{event, std::move(handler)});
  return id;
}

void AppHandle::unlisten(size_t id) const {
  std::lock_guard lock(s_->mu);
  s_->listeners.erase(id);
}

bool AppHandle::manage_any(std::type_index t, std::any v) const {
  std::lock_guard lock(s_->mu);
  // emplace leaves a value already held for the type in place and reports false.
  return s_->state.emplace(t, std::move(v)).second;
}

std::any AppHandle::state_any(std::type_index t) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->state.find(t);
  if (it == s_->state.end()) return {};
  return it->second;
}

Result<fs::path> AppHandle::app_data_dir() const {
  if (!s_->data_dir_override.empty()) return s_->data_dir_override;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative XDG_DATA_HOME is passed over: with identifier "app", "/data" gives
  // /data/app, while "data" falls through to the home folder.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / s_->identifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return utils::Error::text("unknown path: no home folder");
  return fs::path(home) / ".local" / "share" / s_->identifier;
}

Result<fs::path> AppHandle::resource_dir() const {
  if (!s_->resource_dir_override.empty()) return s_->resource_dir_override;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return utils::Error::text("unknown path: " + ec.message());
  return exe.parent_path();
}

Window AppHandle::window(const std::string& label) const { return Window(label, s_); }

namespace {

// The end of a clean exit: what was answered is written out first, then
// the application closes what it holds (the catalog).
void finish(const std::shared_ptr<AppShared>& s, int code) {
  // Children that end with the program (an update's start check) end now.
  utils::kill_child_groups();
  {
    std::lock_guard lock(s->sink_mu);
    if (s->sink) s->sink->exit(code);
  }
  // The hook runs with sink_mu released, so it may emit. The flush follows because neither _Exit
  // nor execv writes out stdio buffers.
  s->run_exit_hook();
  std::fflush(nullptr);
}

// SIGINT, SIGTERM and SIGHUP (the terminal or the session went away) end
// the process cleanly: the handler only writes the signal's number into a
// pipe, and a thread of its own ends the process from there. A second signal while that runs ends it at once.
int signal_pipe[2] = {-1, -1};
volatile sig_atomic_t ending_by_signal = 0;

void on_end_signal(int sig) {
  if (ending_by_signal) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    // The raised signal stays blocked while its own handler runs; returning unblocks it, and the
    // default action ends the process.
    return;
  }
  ending_by_signal = 1;
  // The handler can interrupt code that is about to read errno, so its value is put back.
  const int saved = errno;
  utils::kill_child_groups();
  const unsigned char number = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signal_pipe[1], &number, 1);
  errno = saved;
}

}  // namespace

void AppHandle::exit(int code) const {
  finish(s_, code);
  std::_Exit(code);
}

void end_on_signals(const AppHandle& app) {
  // A second call finds the pipe open and does nothing. Without a pipe no handler is installed,
  // and the signals keep their previous effect.
  if (signal_pipe[0] >= 0 || ::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  std::thread([s = app.shared()] {
    unsigned char sig = 0;
    ssize_t n;
    while ((n = ::read(signal_pipe[0], &sig, 1)) < 0 && errno == EINTR) {
    }
    // No signal came: the pipe was closed (a restart closes every
    // descriptor before it replaces the program).
    if (n != 1) return;
    // By shell custom the code is 128 plus the signal: SIGTERM, 15, gives 143.
    finish(s, 128 + sig);
    // Ends as the signal would have ended it, for whoever waits for it.
    ::signal(sig, SIG_DFL);
    // The thread may have inherited a mask that blocks the signal, which would leave the raise
    // pending.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // Started with SIGHUP ignored (nohup): it stays so.
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &action, nullptr);
}

void PageSink::after_current_call(std::function<void()> job) { std::thread(std::move(job)).detach(); }

namespace {

[[noreturn]] void exec_self(const std::shared_ptr<AppShared>& s) {
  // Answers already written go out, and the catalog is closed, before the
  // process is replaced.
  finish(s, 0);
  std::string cmdline;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    cmdline = ss.str();
  }
  std::vector<std::string> args;
  // Each argument ends with a NUL: "a\0bc\0" gives "a" from 0 to 1, then "bc" from 2 to 4, and
  // stops at 5. Empty arguments are kept.
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  if (args.empty()) args.push_back("korvel");
  // Pointers are taken once args is complete, since growing it could move the strings.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new program opens its own sockets and files.
  ::close_range(3, ~0U, 0);
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv fails. The exit hook has already run, so the process ends rather than
  // going on; standard error lies below the closed range.
  std::fprintf(stderr, "Korvel: cannot start again: %s\n", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

void AppHandle::restart_after_reply() const {
  auto s = s_;
  PageSink* sink = nullptr;
  {
    std::lock_guard lock(s->sink_mu);
    // The pointer is used after the lock is released because exec_self takes sink_mu again in
    // finish. The job holds its own share of the application.
    sink = s->sink;
  }
  if (sink) sink->after_current_call([s] { exec_self(s); });
  else exec_self(s);
}

void Window::emit(const std::string& event, const Json& payload) const {
  if (!app_) return;
  {
    std::lock_guard lock(app_->sink_mu);
    if (app_->sink) app_->sink->emit_to_page(label_, event, payload);
  }
  app_->deliver_native(event, payload);
}

AppHandle make_detached_app(fs::path data_dir, fs::path resource_dir, std::string identifier) {
  // No sink is set, so emit returns false after calling native listeners. An empty folder argument
  // leaves that path to the usual lookup.
  auto s = std::make_shared<AppShared>();
  s->identifier = std::move(identifier);
  s->data_dir_override = std::move(data_dir);
  s->resource_dir_override = std::move(resource_dir);
  return AppHandle(s);
}

}  // namespace platform
