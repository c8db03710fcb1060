// The desktop transport: a GTK window with a WebKitGTK web view that loads
// the page from the asset table through the "korvel" URL scheme. Built as a
// module of its own, opened only when a window is (see desktop_loader.cpp),
// so that serving headless never loads GTK or WebKit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/assets.hpp"
#include "platform/dialogs.hpp"
#include "base/log.hpp"
#include "platform/menu.hpp"
#include "platform/transport.hpp"
#include "utils/page_json.hpp"

namespace platform::detail {

namespace {

constexpr const char* kScheme = "korvel";
// This many ends of the page's web process within the window are asked
// about before the page is loaded again.
constexpr int kRepeatedEnds = 3;
constexpr auto kRepeatedEndsWindow = std::chrono::minutes(5);

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct Desktop;

// Runs a script in the page on the main thread; callable from any thread.
struct ScriptJob {
  Desktop* desktop;
  std::string script;
  bool event;
};

struct Desktop : PageSink {
  Core* core = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string label;

  // Main thread only. An event sent before the page's script has run (the
  // document still loading, or not yet committed) would be evaluated in a
  // document that cannot hear it: such events wait here until the page
  // sends its first message, and then go in their order. (The end of the
  // load is no such sign: WebKit may report it before the module script
  // has run.) The page talks at once when it starts.
  bool committed = false;
  bool page_ready = false;
  std::vector<std::string> held;
  // The page cannot answer any more (its process ended for good, or it
  // failed to load): a close request is then not left to it.
  bool page_gone = false;
  // When the page's web process ended lately (see on_web_process_terminated).
  std::deque<std::chrono::steady_clock::time_point> ends;
  std::string url;

  void reload() {
    if (view) webkit_web_view_load_uri(view, url.c_str());
  }

  void run_script(std::string script, bool event = false) {
    auto* job = new ScriptJob{this, std::move(script), event};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<ScriptJob*>(data);
          Desktop* d = j->desktop;
          if (j->event && !d->page_ready) {
            if (!d->page_gone) d->held.push_back(std::move(j->script));
          } else d->evaluate(j->script);
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<ScriptJob*>(data); });
  }

  void evaluate(const std::string& script) {
    if (view)
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The page's script has run: the events that waited go to it.
  void set_ready() {
    if (page_ready) return;
    page_ready = true;
    page_gone = false;
    std::vector<std::string> waiting;
    waiting.swap(held);
    for (const auto& script : waiting) evaluate(script);
  }

  bool emit_to_page(const std::string& window_label, const std::string& event, const Json& payload) override {
    if (!window_label.empty() && window_label != label) return false;
    run_script("window.__KORVEL_BRIDGE__ && window.__KORVEL_BRIDGE__.event(" + dump(Json(event)) + "," + dump(payload) +
                   ")",
               true);
    return true;
  }

  void exit(int) override { std::fflush(nullptr); }

  void after_current_call(std::function<void()> job) override {
    // The reply of the call runs as a script first; idle work comes after.
    auto* j = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        j, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // The window's menu bar, drawn from the installed menu.
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accels = nullptr;
  std::map<std::string, GtkWidget*> menu_items;  // by id: items and submenus
};

// A key text of the menu ("Shift+Cmd+E", "F7", "\\") as a GTK key and
// modifiers; false when it names no key. Cmd stands for Ctrl here.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType(0);
  if (text.empty()) return false;
  std::vector<std::string> parts;
  // A lone "+" or a key that is itself "+" after a modifier.
  size_t at = 0;
  while (at <= text.size()) {
    size_t plus = text.find('+', at);
    if (plus == at && plus + 1 == text.size()) {
      parts.push_back("+");
      break;
    }
    if (plus == std::string::npos) plus = text.size();
    parts.push_back(text.substr(at, plus - at));
    at = plus + 1;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    gchar* low = g_ascii_strdown(parts[i].c_str(), -1);
    std::string m = low;
    g_free(low);
    if (m == "shift") mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    else if (m == "cmd" || m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" ||
             m == "command")
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    else if (m == "alt" || m == "option") mods = GdkModifierType(mods | GDK_MOD1_MASK);
    else if (m == "super" || m == "meta") mods = GdkModifierType(mods | GDK_SUPER_MASK);
    else return false;
  }
  const std::string& k = parts.back();
  if (k.size() == 1) {
    key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(k[0])));
  } else {
    static const std::map<std::string, std::string> names = {
        {"backspace", "BackSpace"}, {"tab", "Tab"},       {"enter", "Return"}, {"escape", "Escape"},
        {"space", "space"},         {"delete", "Delete"}, {"plus", "plus"}};
    gchar* low = g_ascii_strdown(k.c_str(), -1);
    auto it = names.find(low);
    key = gdk_keyval_from_name(it != names.end() ? it->second.c_str() : k.c_str());
    g_free(low);
  }
  return key != 0 && key != GDK_KEY_VoidSymbol;
}

Desktop* the_desktop = nullptr;

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
  auto* id = static_cast<std::string*>(data);
  if (the_desktop && the_desktop->core) menu::choose(the_desktop->core->app, *id);
}

void install_menu(Desktop& d, const Json& tree) {
  if (!d.box) return;
  if (d.menubar) gtk_widget_destroy(d.menubar);
  d.menu_items.clear();
  if (d.accels) {
    gtk_window_remove_accel_group(GTK_WINDOW(d.window), d.accels);
    g_object_unref(d.accels);
  }
  d.accels = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(d.window), d.accels);
  d.menubar = gtk_menu_bar_new();
  gtk_widget_set_name(d.menubar, "korvel-menu-bar");
  for (const auto& sub : tree.value("submenus", Json::array())) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.value("text", "").c_str());
    d.menu_items[sub.value("id", "")] = top;
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), d.accels);
    for (const auto& item : sub.value("items", Json::array())) {
      if (item.value("separator", false)) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      std::string id = item.value("id", "");
      GtkWidget* w = gtk_menu_item_new_with_label(item.value("text", "").c_str());
      guint key;
      GdkModifierType mods;
      if (parse_accelerator(item.value("accelerator", ""), key, mods)) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(w));
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
        // Keys that type or edit text stay with the page, whose key map
        // leaves text fields alone; the window takes the others.
        bool takes = (mods & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0 || (key >= GDK_KEY_F1 && key <= GDK_KEY_F35);
        if (key == GDK_KEY_BackSpace || key == GDK_KEY_Tab) takes = false;
        if (takes) gtk_widget_add_accelerator(w, "activate", d.accels, key, mods, GTK_ACCEL_VISIBLE);
      }
      g_signal_connect_data(
          w, "activate", G_CALLBACK(on_menu_item_activate), new std::string(id),
          [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
      d.menu_items[id] = w;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(d.menubar), top);
  }
  gtk_box_pack_start(GTK_BOX(d.box), d.menubar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(d.box), d.menubar, 0);
  gtk_widget_show_all(d.menubar);
  if (const char* hooks = std::getenv("KORVEL_TEST_HOOKS"); hooks && std::string(hooks) == "1") {
    // Tests read what the bar shows from the widgets themselves.
    std::string line = "menu bar:";
    GList* children = gtk_container_get_children(GTK_CONTAINER(d.menubar));
    for (GList* c = children; c; c = c->next)
      line += std::string(" ") + gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)) + ";";
    g_list_free(children);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // A new document: what is sent from now on is for it.
      d->committed = false;
      d->page_ready = false;
      break;
    case WEBKIT_LOAD_COMMITTED: d->committed = true; break;
    default: break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  // A load given up for another one is no failure of the page.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  logging::warn("Korvel", std::string("the page failed to load: ") + (error ? error->message : "unknown error"));
  static_cast<Desktop*>(data)->page_gone = true;
  return FALSE;
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it used more memory than it may";
    default: return "it was ended";
  }
}

// Asks whether to load the page once more after it kept ending: only
// "Close Korvel" closes the window; "Reload", Escape or closing the dialog
// load the page again.
bool ask_reload_again(GtkWindow* parent, int ends, const char* why) {
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                        "Korvel's page keeps stopping");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(d),
      "The page of this window stopped %d times in a few minutes (the last time %s). Your catalog is not "
      "affected. Load the page again, or close Korvel.",
      ends, why);
  gtk_window_set_title(GTK_WINDOW(d), "Korvel's page keeps stopping");
  gtk_dialog_add_button(GTK_DIALOG(d), "Close Korvel", GTK_RESPONSE_CLOSE);
  GtkWidget* reload = gtk_dialog_add_button(GTK_DIALOG(d), "Reload", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  gtk_widget_grab_focus(reload);
  int response = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return response != GTK_RESPONSE_CLOSE;
}

struct ReloadJob {
  Desktop* desktop;
  int ends;
  const char* why;
};

// A page whose web process ended would leave the window frozen on its last
// frame: it is loaded again, so clicks and close requests reach a page once
// more. Ends that come again and again are not reloaded without end: the
// window asks first.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  const char* why = termination_text(reason);
  d->page_ready = false;
  d->held.clear();
  const auto now = std::chrono::steady_clock::now();
  while (!d->ends.empty() && now - d->ends.front() > kRepeatedEndsWindow) d->ends.pop_front();
  d->ends.push_back(now);
  const int ends = static_cast<int>(d->ends.size());
  if (ends < kRepeatedEnds) {
    logging::warn("Korvel", std::string("the page's web process ended (") + why + "): loading the page again");
    // Events from now on wait for the new page, which answers a close.
    d->page_gone = false;
    d->reload();
    return;
  }
  logging::error("Korvel",
                 "the page's web process ended " + std::to_string(ends) + " times in a few minutes (" + why + ")");
  d->page_gone = true;
  // Asked from the main loop, not from inside WebKit's signal.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<ReloadJob*>(p);
        Desktop* desktop = job->desktop;
        if (!desktop->window) return G_SOURCE_REMOVE;
        if (ask_reload_again(GTK_WINDOW(desktop->window), job->ends, job->why)) {
          logging::warn("Korvel", "loading the page again");
          desktop->ends.clear();
          desktop->page_gone = false;
          desktop->reload();
        } else {
          gtk_widget_destroy(desktop->window);
        }
        return G_SOURCE_REMOVE;
      },
      new ReloadJob{d, ends, why}, [](gpointer p) { delete static_cast<ReloadJob*>(p); });
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = assets::lookup(path ? path : "/");
  gsize size = asset.bytes.size();
  gpointer bytes = g_memdup2(asset.bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "korvel://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A message of the page: {"kind": "invoke", "id", "cmd", "args"} or
// {"kind": "emit", "event", "payload"}.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  // The page talks: its script has run, so it hears events from now on.
  if (d->committed) d->set_ready();
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  // The arguments sit one level down, under "args".
  auto parsed = utils::parse_page_json(text ? text : "", utils::kMaxPageJsonDepth + 1, 2);
  g_free(text);
  if (parsed.kind == utils::PageJson::Kind::NotJson) {
    logging::warn("Korvel", "unreadable message from the page");
    return;
  }
  Json& msg = parsed.value;
  if (!msg.is_object()) return;
  bool too_deep = parsed.kind == utils::PageJson::Kind::TooDeep;
  std::string kind = msg.value("kind", "");
  if (too_deep && kind != "invoke") {
    logging::warn("Korvel", "a message from the page nests too deep");
    return;
  }
  if (kind == "emit") {
    d->core->app.shared()->deliver_native(msg.value("event", ""), msg.contains("payload") ? msg["payload"] : Json());
    return;
  }
  if (kind != "invoke" || !msg.contains("id") || !msg["id"].is_number_integer()) return;
  long long id = msg["id"].get<long long>();
  CommandCall call;
  call.name = msg.value("cmd", "");
  if (msg.contains("args") && !msg["args"].is_null()) call.args = std::move(msg["args"]);
  if (msg.contains("raw") && msg["raw"].is_string()) {
    // Bytes travel as base64 through the message handler.
    gsize n = 0;
    guchar* bytes = g_base64_decode(msg["raw"].get_ref<const std::string&>().c_str(), &n);
    call.raw_body = true;
    call.raw.assign(reinterpret_cast<const char*>(bytes), n);
    g_free(bytes);
  }
  call.window = d->core->app.window(d->label);
  // Only the application's own pages hold permissions.
  const char* uri = d->view ? webkit_web_view_get_uri(d->view) : nullptr;
  call.local_origin = uri && std::string(uri).rfind(std::string(kScheme) + "://", 0) == 0;
  if (too_deep) {
    // Refused before any command sees it.
    d->run_script("window.__KORVEL_BRIDGE__ && window.__KORVEL_BRIDGE__.reply(" + std::to_string(id) + ",false," +
                  dump(Json(utils::nesting_refusal(parsed.key, call.name))) + ")");
    return;
  }
  // The reply is written once, into the script that carries it.
  auto script_of = [id](bool ok, std::string_view payload) {
    std::string head = "window.__KORVEL_BRIDGE__ && window.__KORVEL_BRIDGE__.reply(" + std::to_string(id) +
                       (ok ? ",true," : ",false,");
    std::string script;
    script.reserve(head.size() + payload.size() + 1);
    script.append(head).append(payload).push_back(')');
    return script;
  };
  call.reply = ReplyHandle(
      [d, script_of](bool ok, std::string&& payload) {
        std::string script = script_of(ok, payload);
        payload = std::string();
        d->run_script(std::move(script));
      },
      nullptr,
      [d, script_of](std::string_view payload, std::shared_ptr<const void> owner) {
        std::string script = script_of(true, payload);
        owner.reset();
        d->run_script(std::move(script));
      });
  d->core->deliver_call(std::move(call));
}

// The page's dialogs, modal to the window. Plug-in calls arrive on the main
// thread, so the dialog's own loop runs there.
utils::Result<Json> show_gtk_dialog(GtkWindow* parent, const dialogs::Request& r) {
  if (r.kind == "open" || r.kind == "save") {
    GtkFileChooserAction action = r.kind == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : r.directory    ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = r.kind == "save" ? "_Save" : r.directory ? "_Select" : "_Open";
    GtkWidget* d = gtk_file_chooser_dialog_new(r.title.empty() ? nullptr : r.title.c_str(), parent, action, "_Cancel",
                                               GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(chooser, r.multiple && r.kind == "open");
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!r.default_path.empty()) gtk_file_chooser_set_current_folder(chooser, r.default_path.c_str());
    Json answer;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      if (r.multiple && r.kind == "open") {
        answer = Json::array();
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* f = files; f; f = f->next) {
          answer.push_back(std::string(static_cast<char*>(f->data)));
          g_free(f->data);
        }
        g_slist_free(files);
      } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
        answer = std::string(name);
        g_free(name);
      }
    }
    gtk_widget_destroy(d);
    return answer;
  }
  GtkMessageType type = r.level == "error"     ? GTK_MESSAGE_ERROR
                        : r.level == "warning" ? GTK_MESSAGE_WARNING
                        : r.kind == "message"  ? GTK_MESSAGE_INFO
                                               : GTK_MESSAGE_QUESTION;
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", r.message.c_str());
  if (!r.title.empty()) gtk_window_set_title(GTK_WINDOW(d), r.title.c_str());
  if (r.kind != "message") {
    const char* no = r.cancel_label.empty() ? (r.kind == "ask" ? "No" : "Cancel") : r.cancel_label.c_str();
    gtk_dialog_add_button(GTK_DIALOG(d), no, GTK_RESPONSE_CANCEL);
  }
  const char* yes = r.ok_label.empty() ? (r.kind == "ask" ? "Yes" : "Ok") : r.ok_label.c_str();
  gtk_dialog_add_button(GTK_DIALOG(d), yes, GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  int response = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  if (r.kind == "message") return Json(true);
  return Json(response == GTK_RESPONSE_ACCEPT);
}

// A start that fails (a catalog that cannot be opened, say) is told in the
// window before the program ends, not only on standard error, which a
// person who started it from the desktop never sees.
void show_start_failure(GtkWindow* parent, const std::string& why) {
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                        "Korvel cannot start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", why.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Korvel cannot start");
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  // A prevented close is left to the page, which hears of it even when it
  // is still loading (the event waits for it); a page that can no longer
  // answer would keep the window open for ever.
  bool prevented = d->core->window_event(d->label, WindowEventKind::CloseRequested);
  if (prevented && d->page_gone) {
    logging::warn("Korvel", "the page cannot answer the close request: closing the window");
    return FALSE;
  }
  return prevented ? TRUE : FALSE;
}

}  // namespace

Status run_gtk_window(Core& core, const AppContext& context, const std::function<Status()>& run_setup, bool& started) {
  started = false;
  if (!gtk_init_check(nullptr, nullptr)) return utils::ok_status();
  started = true;

  static Desktop desktop;  // lives until the process ends
  desktop.core = &core;
  desktop.label = context.window.label;

  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::korvel", G_CALLBACK(on_script_message), &desktop);
  webkit_user_content_manager_register_script_message_handler(content, "korvel");

  desktop.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  WebKitSettings* settings = webkit_web_view_get_settings(desktop.view);
  webkit_settings_set_enable_javascript(settings, TRUE);

  desktop.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(desktop.window), context.window.title.c_str());
  int width = context.window.width, height = context.window.height;
  if (context.window.fit_to_screen) {
    // A screen smaller than the configured size gets a window that fits its work area.
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      if (area.width > 0 && width > area.width) width = area.width;
      if (area.height > 0 && height > area.height) height = area.height;
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(desktop.window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(desktop.window), context.window.resizable);
  gtk_window_set_decorated(GTK_WINDOW(desktop.window), context.window.decorations);
  if (context.icon_rgba && context.icon_width > 0 && context.icon_height > 0) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, context.icon_width,
                                               context.icon_height, context.icon_width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(desktop.window), icon);
    g_object_unref(icon);
  }
  if (context.window.min_width > 0 || context.window.min_height > 0)
    gtk_widget_set_size_request(desktop.window, context.window.min_width, context.window.min_height);
  desktop.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(desktop.box), GTK_WIDGET(desktop.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(desktop.window), desktop.box);
  the_desktop = &desktop;
  g_signal_connect(desktop.window, "delete-event", G_CALLBACK(on_delete), &desktop);
  g_signal_connect(desktop.view, "load-changed", G_CALLBACK(on_load_changed), &desktop);
  g_signal_connect(desktop.view, "load-failed", G_CALLBACK(on_load_failed), &desktop);
  g_signal_connect(desktop.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &desktop);
  g_signal_connect(desktop.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     desktop.view = nullptr;
                     desktop.window = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);

  {
    std::lock_guard lock(core.app.shared()->sink_mu);
    core.app.shared()->sink = &desktop;
  }
  dialogs::set_presenter([](const dialogs::Request& r) { return show_gtk_dialog(GTK_WINDOW(desktop.window), r); });
  // Menu calls of the page arrive on the main thread, where GTK is drawn.
  menu::set_presenter(menu::Presenter{[](const Json& tree) { install_menu(desktop, tree); },
                                      [](const std::string& id, const std::string& text) {
                                        auto it = desktop.menu_items.find(id);
                                        if (it != desktop.menu_items.end())
                                          gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
                                      }});

  desktop.url = context.window.url;
  if (desktop.url.find("://") == std::string::npos) desktop.url = std::string(kScheme) + "://localhost/" + desktop.url;
  webkit_web_view_load_uri(desktop.view, desktop.url.c_str());
  gtk_widget_show_all(desktop.window);
  // Keys go to the page, past the menu bar.
  gtk_widget_grab_focus(GTK_WIDGET(desktop.view));

  // The page's messages are only handled once the loop runs, after setup.
  auto st = run_setup();
  if (!st.ok()) {
    // The dialog's loop would deliver what the page asks meanwhile, to a
    // core that did not start: the page is heard no more.
    g_signal_handlers_disconnect_by_func(content, reinterpret_cast<gpointer>(on_script_message), &desktop);
    webkit_web_view_stop_loading(desktop.view);
    show_start_failure(GTK_WINDOW(desktop.window), st.error().display);
    return st;
  }
  gtk_main();
  std::fflush(nullptr);
  return utils::ok_status();
}

}  // namespace platform::detail

// The entry that the executable looks up after opening this module.
extern "C" __attribute__((visibility("default"))) void korvel_run_desktop(
    platform::detail::Core* core, const platform::AppContext* context,
    const std::function<platform::Status()>* run_setup, bool* started, platform::Status* result) {
  *result = platform::detail::run_gtk_window(*core, *context, *run_setup, *started);
}
