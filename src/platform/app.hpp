// The application layer: the window, the channel between the page and the
// core, events, managed state and path resolution. The core talks only to
// the types in this header; which transport carries the page's calls (the
// desktop web view or the loopback HTTP server) is chosen by `Builder::run`.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "utils/json.hpp"
#include "utils/result.hpp"

namespace platform {

using utils::Result;
using utils::Status;

// Answers one pending call of the page, exactly once, from any thread.
// A handle dropped without an answer rejects the call, so the page never
// waits forever.
class ReplyHandle {
 public:
  // ok = true: `payload` is the reply as JSON text; false: the rejection
  // value as JSON text. The sink owns the text and may send it as it is.
  using Sink = std::function<void(bool ok, std::string&& payload)>;
  // A reply written in pieces that together make its JSON text, sent one
  // after another without joining them.
  using PiecesSink = std::function<void(std::vector<std::string>&& pieces)>;
  // A reply whose JSON text lies in memory that `owner` keeps, sent from
  // there without a copy.
  using SharedSink = std::function<void(std::string_view json_text, std::shared_ptr<const void> owner)>;

  ReplyHandle() = default;
  explicit ReplyHandle(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
  ReplyHandle(Sink sink, PiecesSink pieces, SharedSink shared = nullptr)
      : state_(std::make_shared<State>(std::move(sink))) {
    state_->pieces = std::move(pieces);
    state_->shared = std::move(shared);
  }
  ReplyHandle(ReplyHandle&&) noexcept = default;
  ReplyHandle& operator=(ReplyHandle&&) noexcept = default;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle();

  // Resolves with a JSON text; false when the call was already answered.
  // The moving form hands the text to the transport without a copy.
  bool resolve(std::string&& json_text);
  bool resolve(const std::string& json_text) { return resolve(std::string(json_text)); }
  // Resolves with a JSON text given in pieces; a transport without a pieces
  // sink gets them joined.
  bool resolve_pieces(std::vector<std::string>&& pieces);
  // Resolves with a JSON text that `owner` keeps alive; a transport without
  // a shared sink gets a copy.
  bool resolve_shared(std::string_view json_text, std::shared_ptr<const void> owner);
  // Rejects with a JSON value (a string in this system).
  bool reject(const Json& value);
  bool answered() const;

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::mutex mu;
    Sink sink;
    PiecesSink pieces;
    SharedSink shared;
    bool done = false;
  };
  bool answer(bool ok, std::string&& payload);
  // Marks the call answered and takes its sinks, the plain one and those
  // asked for; false when it was answered already.
  bool take(Sink& sink, PiecesSink* pieces = nullptr, SharedSink* shared = nullptr);
  std::shared_ptr<State> state_;
};

class AppHandle;

// A window of the application, as the core sees it.
class Window {
 public:
  Window() = default;
  Window(std::string label, std::shared_ptr<struct AppShared> app) : label_(std::move(label)), app_(std::move(app)) {}
  const std::string& label() const { return label_; }
  // Sends an event to the page of this window.
  void emit(const std::string& event, const Json& payload) const;

 private:
  std::string label_;
  std::shared_ptr<struct AppShared> app_;
};

// One call of the page: a command name, its JSON arguments (or a raw byte
// body) and the handle that answers it.
struct CommandCall {
  std::string name;
  Json args = Json::object();
  bool raw_body = false;  // the call carried bytes, not JSON
  std::string raw;        // the bytes when raw_body
  ReplyHandle reply;
  Window window;
  // The calling page is the application's own (not a remote origin).
  bool local_origin = true;
  // The transport has already offered the call to the quick handler, which
  // left it unanswered.
  bool quick_tried = false;
};

enum class WindowEventKind { CloseRequested, Resized, Moved, Focused, Destroyed, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  // For a close request: keep the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

// Paths, events, managed state and process exit for the whole application.
// Copies share one application.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppShared> s) : s_(std::move(s)) {}

  // Sends an event to every listener: the page(s) and native listeners.
  // False when nothing could be delivered to a page.
  bool emit(const std::string& event, const Json& payload) const;
  // Listens to an event (from the page or from `emit`); returns an id.
  size_t listen(const std::string& event, std::function<void(const Json&)> handler) const;
  void unlisten(size_t id) const;

  // Managed state, one value per type; false when that type is already held.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::any v = state_any(std::type_index(typeid(T)));
    if (!v.has_value()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(v);
  }

  // $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
  Result<std::filesystem::path> app_data_dir() const;
  // The folder that holds the bundled resources (beside the executable).
  Result<std::filesystem::path> resource_dir() const;

  Window window(const std::string& label) const;
  // Ends the process with `code`.
  [[noreturn]] void exit(int code) const;
  // Once the current call has been answered, starts the program again: the
  // same executable with the same arguments, in place of this process.
  void restart_after_reply() const;

  bool valid() const { return s_ != nullptr; }
  std::shared_ptr<AppShared> shared() const { return s_; }

 private:
  bool manage_any(std::type_index t, std::any v) const;
  std::any state_any(std::type_index t) const;
  std::shared_ptr<AppShared> s_;
};

// A plug-in: serves the page's calls named "plugin:<name>|<command>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Status init(const AppHandle&) { return utils::ok_status(); }
  // Answers `command`; the value is the reply, an error the rejection text.
  virtual Result<Json> handle(const AppHandle& app, const std::string& command, const Json& args) = 0;
  // For work that may take long: takes the call's reply (moving it out)
  // and answers it later from elsewhere, so that the thread that delivers
  // every call goes on at once. False leaves the call to `handle`.
  virtual bool handle_async(const AppHandle&, const std::string&, const Json&, ReplyHandle&) { return false; }
};

// The fixed configuration of the application.
struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url = "index.html";
  int width = 1280;
  int height = 800;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool zoom_hotkeys = false;
  bool fit_to_screen = true;  // a smaller screen shrinks the window to its work area
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  // The default window icon: straight RGBA, rows top to bottom; none when empty.
  const unsigned char* icon_rgba = nullptr;
  int icon_width = 0;
  int icon_height = 0;
};

struct RunOptions {
  bool headless = false;    // serve over loopback HTTP instead of a window
  std::optional<int> port;  // headless port; a free one when none
};

using SetupHook = std::function<Status(const AppHandle&)>;
using CommandHandler = std::function<bool(CommandCall&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using ReadyHook = std::function<void(const AppHandle&)>;
using ExitHook = std::function<void()>;

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> p);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Offered every call first, on the transport's own thread where the
  // transport has one (the headless server's), before the call waits for
  // the main thread: it answers the calls that it can answer at once,
  // without waiting for anything, and returns true for them; false leaves
  // the call untouched for the invoke handler.
  Builder& quick_handler(CommandHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  // Runs once, on the main thread, when the application is up: right after
  // the headless transport has printed its address, or after setup in the
  // window. For start-up work that need not delay the first line.
  Builder& on_ready(ReadyHook hook);
  // Runs once when an application whose setup succeeded ends cleanly: the
  // page's exit, a restart, the window closed, or SIGINT, SIGTERM or SIGHUP
  // (which then end the process as the signal would). It runs after the
  // transport has written out the answers already given; whatever thread
  // ends the process runs it.
  Builder& on_exit(ExitHook hook);

  // Builds the application, runs the setup hook once on the main thread and
  // then the event loop; does not come back while the application runs.
  Status run(AppContext context, RunOptions options);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
  CommandHandler quick_handler_;
  std::vector<WindowEventHandler> window_handlers_;
  ReadyHook ready_;
  ExitHook exit_;
};

// An application handle without a window or server, for tools and tests:
// events reach native listeners only.
AppHandle make_detached_app(std::filesystem::path data_dir, std::filesystem::path resource_dir,
                            std::string identifier = "in.dravel.korvel");

}  // namespace platform
