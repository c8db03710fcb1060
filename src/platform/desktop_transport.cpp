// The desktop transport: a GTK window with a WebKitGTK web view that loads
// the page from the asset table through the "korvel" URL scheme, and the
// page's life in it: loaded again when its web process ends, and a close
// request that the page does not answer. Built as a module of its own,
// opened only when a window is (see desktop_loader.cpp), so that serving
// headless never loads GTK or WebKit.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "platform/desktop_window.hpp"
#include "platform/menu.hpp"

namespace platform::detail {

namespace {

// This many ends of the page's web process within the window are asked
// about before the page is loaded again.
constexpr int kRepeatedEnds = 3;
constexpr auto kRepeatedEndsWindow = std::chrono::minutes(5);
// A close request left to the page waits this long for its web process to
// answer before the window offers to close without it.
constexpr int kUnansweredCloseSeconds = 5;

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

// A quit that waits for a page loaded again: its time starts again.
void restart_quit_watch(Desktop* d);
void stop_unanswered_timer(Desktop* d);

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
  // Ended by the window itself, which closes.
  if (d->closing) return;
  const char* why = termination_text(reason);
  d->page_ready = false;
  d->held.clear();
  // The keys and the marker that waited for the ended process are gone with
  // it; a quit that waited is not: the page loaded again is asked, and
  // the time for its answer starts again.
  d->marker_out = false;
  if (!d->behind_keys.empty())
    logging::warn("Korvel",
                  std::to_string(d->behind_keys.size()) + " menu choices or close requests went with the page");
  d->behind_keys.clear();
  if (d->quit_waiting) d->quit_again_when_ready = true;
  const auto now = std::chrono::steady_clock::now();
  while (!d->ends.empty() && now - d->ends.front() > kRepeatedEndsWindow) d->ends.pop_front();
  d->ends.push_back(now);
  const int ends = static_cast<int>(d->ends.size());
  if (ends < kRepeatedEnds) {
    logging::warn("Korvel", std::string("the page's web process ended (") + why + "): loading the page again");
    // Events from now on wait for the new page, which answers a close.
    d->page_gone = false;
    d->reload();
    if (d->quit_waiting) restart_quit_watch(d);
    return;
  }
  logging::error("Korvel",
                 "the page's web process ended " + std::to_string(ends) + " times in a few minutes (" + why + ")");
  d->page_gone = true;
  // A quit that waits is asked again once the page is loaded again, not
  // on top of this question.
  stop_unanswered_timer(d);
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
          if (desktop->quit_waiting) restart_quit_watch(desktop);
        } else {
          gtk_widget_destroy(desktop->window);
        }
        return G_SOURCE_REMOVE;
      },
      new ReloadJob{d, ends, why}, [](gpointer p) { delete static_cast<ReloadJob*>(p); });
}

// Closes the window without the page: its web process, which may be
// stopped or caught in a loop, is ended first (it would outlive the
// program otherwise). The catalog is closed as at any end of the window.
void close_without_page(Desktop* d) {
  logging::warn("Korvel", "the page does not answer the close request: closing without it");
  d->closing = true;
  if (d->view) webkit_web_view_terminate_web_process(d->view);
  if (d->window) gtk_widget_destroy(d->window);
}

struct Probe {
  Desktop* desktop;
};

void stop_unanswered_timer(Desktop* d) {
  if (d->unanswered_timer) g_source_remove(d->unanswered_timer);
  d->unanswered_timer = 0;
}

// The page's web process answered a script sent after the quit: a page
// whose script runs has heard the quit (or has it waiting, until it is
// ready: then it is asked again). A question asked meanwhile goes away as
// if "Wait" had been chosen. An answer that failed (the web process ended
// meanwhile) is none.
void on_probe_answered(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  Desktop* d = p->desktop;
  delete p;
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (v) g_object_unref(v);
  if (error) {
    g_error_free(error);
    return;
  }
  if (!d->quit_waiting || !d->page_ready) return;
  d->quit_waiting = false;
  stop_unanswered_timer(d);
  if (d->unanswered_dialog) gtk_dialog_response(GTK_DIALOG(d->unanswered_dialog), GTK_RESPONSE_CANCEL);
}

// Asks the page's web process for an answer behind what was sent to it.
void probe_page(Desktop* d) {
  if (d->view)
    webkit_web_view_evaluate_javascript(d->view, "0", -1, nullptr, nullptr, nullptr, on_probe_answered, new Probe{d});
}

gboolean on_quit_unanswered(gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  d->unanswered_timer = 0;
  if (!d->window || !d->quit_waiting) return G_SOURCE_REMOVE;
  logging::warn("Korvel",
                "the page has not answered the close request for " + std::to_string(kUnansweredCloseSeconds) + " s");
  d->unanswered_dialog = new_unanswered_close_dialog(GTK_WINDOW(d->window), kUnansweredCloseSeconds);
  const int response = gtk_dialog_run(GTK_DIALOG(d->unanswered_dialog));
  gtk_widget_destroy(d->unanswered_dialog);
  d->unanswered_dialog = nullptr;
  // "Wait": the quit still goes to the page when it answers; the next
  // request to quit asks again.
  if (response == GTK_RESPONSE_CLOSE) close_without_page(d);
  return G_SOURCE_REMOVE;
}

// The time for the page's answer to a quit starts, unless it runs or its
// question is up.
void watch_quit(Desktop* d) {
  d->quit_waiting = true;
  if (d->unanswered_timer || d->unanswered_dialog) return;
  d->unanswered_timer = g_timeout_add_seconds(kUnansweredCloseSeconds, on_quit_unanswered, d);
}

void restart_quit_watch(Desktop* d) {
  stop_unanswered_timer(d);
  watch_quit(d);
}

bool is_quit(const Desktop::PageAction& a) { return a.close || a.menu_id == "quit_app"; }

// Hands one action to the page, now. A close request that the core does
// not prevent, or one that no page can answer any more, closes the window.
void deliver(Desktop* d, const Desktop::PageAction& a) {
  if (!a.close) {
    menu::choose(d->core->app, a.menu_id);
    return;
  }
  const bool prevented = d->core->window_event(d->label, WindowEventKind::CloseRequested);
  if (prevented && d->page_gone)
    logging::warn("Korvel", "the page cannot answer the close request: closing the window");
  if ((!prevented || d->page_gone) && d->window) gtk_widget_destroy(d->window);
}

// The marker: a key that names no key, sent by the window itself.
bool is_marker(const GdkEvent* e) {
  return e && e->type == GDK_KEY_PRESS && e->key.send_event && e->key.keyval == GDK_KEY_VoidSymbol &&
         e->key.hardware_keycode == 0;
}

// Sends the marker through the web view, behind the keys it has not yet
// handed to the page; false when it cannot (a view not drawn yet).
bool inject_marker(Desktop* d) {
  GdkWindow* win = d->view ? gtk_widget_get_window(GTK_WIDGET(d->view)) : nullptr;
  if (!win) return false;
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(win));
  e->key.send_event = TRUE;
  e->key.time = GDK_CURRENT_TIME;
  e->key.keyval = GDK_KEY_VoidSymbol;
  e->key.string = g_strdup("");
  if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(win)))
    gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
  d->injecting = true;
  gtk_widget_event(GTK_WIDGET(d->view), e);
  d->injecting = false;
  gdk_event_free(e);
  return true;
}

// What waited behind the marker goes to the page in its order.
void deliver_waiting(Desktop* d) {
  std::deque<Desktop::PageAction> actions;
  actions.swap(d->behind_keys);
  bool quit = false;
  for (const auto& a : actions) {
    if (!d->window) break;
    quit = quit || is_quit(a);
    deliver(d, a);
  }
  if (quit && d->quit_waiting && d->window) probe_page(d);
}

// The marker came back: every key before it has reached the page.
gboolean on_marker_back(gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  // Given back while another window held the keys (a dialog of the
  // window's own), the marker did not pass the web view, which still waits
  // to let it through and would let the next real key through in its
  // place, away from the page: it lets this one through.
  if (!d->marker_reached_view) inject_marker(d);
  deliver_waiting(d);
  return G_SOURCE_REMOVE;
}

// Every key press the window's widgets see: the marker given back by the
// web view, on its way through the window to the web view again (or to a
// dialog that holds the keys).
gboolean on_key_press_emitted(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  if (n < 2 || d->injecting) return TRUE;
  const auto* e = static_cast<const GdkEvent*>(g_value_get_boxed(&values[1]));
  if (!is_marker(e)) return TRUE;
  if (g_value_get_object(&values[0]) == static_cast<gpointer>(d->view)) d->marker_reached_view = true;
  if (d->marker_out) {
    d->marker_out = false;
    d->marker_reached_view = g_value_get_object(&values[0]) == static_cast<gpointer>(d->view);
    g_idle_add(on_marker_back, d);
  }
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  if (d->closing) return FALSE;
  // A close is left to the page, which hears of it even when it is still
  // loading (the event waits for it), once it has handled the keys pressed
  // before; a page that can no longer answer would keep the window open
  // for ever, and one that does not answer in time is offered to be
  // closed without.
  if (d->page_gone) {
    bool prevented = d->core->window_event(d->label, WindowEventKind::CloseRequested);
    if (prevented) logging::warn("Korvel", "the page cannot answer the close request: closing the window");
    return FALSE;
  }
  hand_to_page(*d, Desktop::PageAction{true, {}});
  return TRUE;
}

}  // namespace

void hand_to_page(Desktop& d, Desktop::PageAction action) {
  if (!d.window) return;
  if (is_quit(action)) {
    if (d.page_gone) {
      logging::warn("Korvel", "the page cannot answer the request to quit: closing the window");
      gtk_widget_destroy(d.window);
      return;
    }
    watch_quit(&d);
  }
  d.behind_keys.push_back(std::move(action));
  if (d.marker_out) return;
  // A page whose script has not run yet has handled no key: what is
  // handed to it waits for it as any event does.
  if (d.page_ready && inject_marker(&d)) d.marker_out = true;
  else deliver_waiting(&d);
}

void on_page_ready(Desktop& d) {
  const bool again = d.quit_again_when_ready;
  d.quit_again_when_ready = false;
  if (!d.quit_waiting) return;
  // A quit that waited for the page's start has just reached it with the
  // other events; one that went with an ended page is asked again.
  if (again) {
    logging::warn("Korvel", "asking the page loaded again to close");
    d.core->window_event(d.label, WindowEventKind::CloseRequested);
  }
  probe_page(&d);
}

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
  g_signal_connect(desktop.window, "delete-event", G_CALLBACK(on_delete), &desktop);
  g_signal_add_emission_hook(g_signal_lookup("key-press-event", GTK_TYPE_WIDGET), 0, on_key_press_emitted, &desktop,
                             nullptr);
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
  menu::set_presenter(
      menu::Presenter{[](const Json& tree) { install_menu(desktop, tree); },
                      [](const std::string& id, const std::string& text) { set_menu_item_text(desktop, id, text); }});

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
