// The bridge between the page and the core: the page's files from the
// asset table through the "korvel" scheme, the page's messages (calls and
// events) to the core, and replies and events back as scripts evaluated in
// the page on the main loop.
#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "platform/assets.hpp"
#include "platform/desktop_window.hpp"
#include "utils/page_json.hpp"

namespace platform::detail {

namespace {

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct ScriptJob {
  Desktop* desktop;
  std::string script;
  bool event;
};

}  // namespace

void Desktop::reload() {
  if (view) webkit_web_view_load_uri(view, url.c_str());
}

void Desktop::run_script(std::string script, bool event) {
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

void Desktop::evaluate(const std::string& script) {
  if (view) webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Desktop::set_ready() {
  if (page_ready) return;
  page_ready = true;
  page_gone = false;
  std::vector<std::string> waiting;
  waiting.swap(held);
  for (const auto& script : waiting) evaluate(script);
  on_page_ready(*this);
}

bool Desktop::emit_to_page(const std::string& window_label, const std::string& event, const Json& payload) {
  if (!window_label.empty() && window_label != label) return false;
  run_script("window.__KORVEL_BRIDGE__ && window.__KORVEL_BRIDGE__.event(" + dump(Json(event)) + "," + dump(payload) +
                 ")",
             true);
  return true;
}

void Desktop::exit(int) { std::fflush(nullptr); }

void Desktop::after_current_call(std::function<void()> job) {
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

}  // namespace platform::detail
