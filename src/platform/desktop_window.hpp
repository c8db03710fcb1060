// The desktop window's inside, shared by the files of the window module:
// the window and its page's life (desktop_transport.cpp), the bridge that
// carries calls, replies and events between the page and the core
// (desktop_bridge.cpp), the menu bar (desktop_menu_bar.cpp) and the native
// dialogs (desktop_dialogs.cpp). Everything here runs on the main thread,
// where GTK is drawn, unless it says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/transport.hpp"

namespace platform::detail {

inline constexpr const char* kScheme = "korvel";

struct Desktop : PageSink {
  Core* core = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;
  std::string url;

  // An event sent before the page's script has run (the document still
  // loading, or not yet committed) would be evaluated in a document that
  // cannot hear it: such events wait here until the page sends its first
  // message, and then go in their order. (The end of the load is no such
  // sign: WebKit may report it before the module script has run.) The page
  // talks at once when it starts.
  bool committed = false;
  bool page_ready = false;
  std::vector<std::string> held;
  // The page cannot answer any more (its process ended for good, or it
  // failed to load): a close request is then not left to it.
  bool page_gone = false;
  // When the page's web process ended lately (see on_web_process_terminated).
  std::deque<std::chrono::steady_clock::time_point> ends;

  // A close request or a chosen menu item goes to the page only after the
  // keys pressed before it: the web view hands keys to the page one at a
  // time, while a script would overtake those still waiting. A marker key
  // is sent through the web view behind them; the page leaves it alone,
  // and the web view gives it back once every key before it has been
  // handled (see desktop_transport.cpp).
  struct PageAction {
    bool close = false;   // the window's close request
    std::string menu_id;  // else the menu item chosen
  };
  std::deque<PageAction> behind_keys;
  bool marker_out = false;
  bool marker_reached_view = false;
  bool injecting = false;

  // A quit (a close request, or the menu's quit) that the page has not yet
  // answered: whether its web process still answers is asked, and the
  // window offers to close without the page when no answer came in time.
  // A page loaded again meanwhile is asked again.
  bool quit_waiting = false;
  bool quit_again_when_ready = false;
  guint unanswered_timer = 0;
  GtkWidget* unanswered_dialog = nullptr;
  // The window closes without the page: its web process is ended, and
  // not loaded again.
  bool closing = false;

  // The window's menu bar, drawn from the installed menu.
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accels = nullptr;
  std::map<std::string, GtkWidget*> menu_items;  // by id: items and submenus

  void reload();
  // Runs a script in the page on the main thread; callable from any thread.
  // An event waits for a page that has not run its script yet.
  void run_script(std::string script, bool event = false);
  void evaluate(const std::string& script);
  // The page's script has run: the events that waited go to it.
  void set_ready();

  bool emit_to_page(const std::string& window_label, const std::string& event, const Json& payload) override;
  void exit(int) override;
  void after_current_call(std::function<void()> job) override;
};

// desktop_bridge.cpp: the page's files from the asset table, and the
// page's messages to the core.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer);
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer desktop);

// desktop_transport.cpp: a close request or a chosen menu item, handed to
// the page once it has handled the keys pressed before it.
void hand_to_page(Desktop& d, Desktop::PageAction action);
// The page's script has run again: a quit that waited is asked again.
void on_page_ready(Desktop& d);

// desktop_menu_bar.cpp: the installed menu as the window's menu bar.
void install_menu(Desktop& d, const Json& tree);
void set_menu_item_text(Desktop& d, const std::string& id, const std::string& text);

// desktop_dialogs.cpp.
// The page's dialogs, modal to the window.
utils::Result<Json> show_gtk_dialog(GtkWindow* parent, const dialogs::Request& r);
// Why the start failed, before the program ends.
void show_start_failure(GtkWindow* parent, const std::string& why);
// Whether to load the page again after it kept ending (false: close Korvel).
bool ask_reload_again(GtkWindow* parent, int ends, const char* why);
// The question of a page that does not answer a close request, not yet
// run: its responses are GTK_RESPONSE_CLOSE ("Close Korvel") and any other
// for waiting.
GtkWidget* new_unanswered_close_dialog(GtkWindow* parent, int seconds);

}  // namespace platform::detail
