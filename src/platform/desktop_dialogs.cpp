// The window's native dialogs: the page's own (files and messages), and
// those the window asks itself: a start that failed, a page that keeps
// stopping, a page that does not answer a close request.
#include <string>

#include "platform/desktop_window.hpp"

namespace platform::detail {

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

GtkWidget* new_unanswered_close_dialog(GtkWindow* parent, int seconds) {
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                        "Korvel's page is not answering");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(d),
      "The page of this window did not answer the request to close it for %d seconds. Close Korvel without "
      "it (the catalog is closed as always; what the page had not yet saved may be lost), or wait for the page.",
      seconds);
  gtk_window_set_title(GTK_WINDOW(d), "Korvel's page is not answering");
  gtk_dialog_add_button(GTK_DIALOG(d), "_Close Korvel", GTK_RESPONSE_CLOSE);
  GtkWidget* wait = gtk_dialog_add_button(GTK_DIALOG(d), "_Wait", GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(wait);
  return d;
}

}  // namespace platform::detail
