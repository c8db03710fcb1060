// The headless transport: the page and its calls over a loopback HTTP server.
//
// Every request is checked from its head before its body is read: the Host
// first (another page of this machine, through DNS rebinding, must not drive
// the catalog), then the token. Calls and window events are run on the main
// thread from a queue; the server thread only reads, checks and writes, and
// answers the calls that the quick handler answers at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

#include "platform/assets.hpp"
#include "platform/dialogs.hpp"
#include "platform/http_server.hpp"
#include "base/held_steps.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/test_hooks.hpp"
#include "platform/menu.hpp"
#include "platform/transport.hpp"
#include "utils/page_json.hpp"

namespace platform::detail {

namespace {

using http::Request;
using http::Responder;
using http::Response;

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string safe_dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

Response json_reply(std::string text) { return Response::text(200, std::move(text), "application/json"); }

// Carries events to every open event stream.
class HttpSink : public PageSink {
 public:
  bool emit_to_page(const std::string&, const std::string& event, const Json& payload) override {
    std::string frame = "event: " + event + "\ndata: " + safe_dump(payload) + "\n\n";
    std::lock_guard lock(mu_);
    bool any = false;
    for (auto it = streams_.begin(); it != streams_.end();) {
      if ((*it)->push(frame)) {
        any = true;
        ++it;
      } else {
        it = streams_.erase(it);
      }
    }
    return any;
  }

  void exit(int) override {
    {
      std::lock_guard lock(mu_);
      for (auto& s : streams_) s->close();
      streams_.clear();
    }
    // What the process answered before it was asked to end (a close
    // request's reply, say) is written out before it ends.
    if (server) server->stop_and_drain();
    std::fflush(nullptr);
  }

  void after_current_call(std::function<void()> job) override {
    if (post) post(std::move(job));
    else PageSink::after_current_call(std::move(job));
  }

  void add(std::shared_ptr<http::Stream> s) {
    std::lock_guard lock(mu_);
    streams_.push_back(std::move(s));
  }

  std::shared_ptr<http::Server> server;
  // Queues a job for the main thread, behind the call it runs now.
  std::function<void(std::function<void()>)> post;

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<http::Stream>> streams_;
};

// Work handed to the main thread, which delivers every call and window event.
using MainJob = std::function<void()>;

class Headless {
 public:
  Headless(Core& core) : core_(core), token_(random_token()), main_jobs_(1024) {}

  Status start(const RunOptions& options);
  void serve(const std::function<Status()>& run_setup, const AppContext& context, bool print_browser_hint,
             Status& result);

 private:
  std::optional<Response> check_head(Request& req) const;
  void route(Request&& req, Responder res);
  void call(Request&& req, Responder res);
  void page_event(Request&& req, Responder res);
  void close_window(Responder res);
  void queue_dialog_answer(Request&& req, Responder res);
  void choose_menu_item(Request&& req, Responder res);
  void hold_step(Request&& req, Responder res);
  void open_events(Responder res);
  void asset(const Request& req, Responder res) const;

  Core& core_;
  const std::string token_;
  rt::Channel<MainJob> main_jobs_;
  std::shared_ptr<HttpSink> sink_ = std::make_shared<HttpSink>();
  std::shared_ptr<http::Server> server_;
  int port_ = 0;
};

bool is_test_path(const std::string& path) { return path.rfind("/test/", 0) == 0; }

bool is_call_path(const std::string& path) {
  return path.rfind("/ipc/", 0) == 0 || path.rfind("/event/", 0) == 0 || path == "/window/close" || is_test_path(path);
}

// The routes under /test/ let a test drive what a person would (answer the
// next dialog, say): they exist only in a process started with
// KORVEL_TEST_HOOKS=1.
bool test_hooks_enabled() {
  static const bool enabled = test_hooks::enabled();
  return enabled;
}

// Whether the head announces a body (a Content-Length above 0; a chunked
// body is refused before the check).
bool has_body(const Request& req) {
  const std::string* length = req.header("content-length");
  return length && length->find_first_not_of('0') != std::string::npos;
}

std::optional<Response> Headless::check_head(Request& req) const {
  const std::string* host = req.header("host");
  const std::string p = std::to_string(port_);
  if (!host || (*host != "127.0.0.1:" + p && *host != "localhost:" + p)) return Response::text(403, "forbidden host");
  if (is_test_path(req.path) && !test_hooks_enabled()) return Response::text(404, "not found");
  bool authorised = true;
  if (req.method == "POST" && is_call_path(req.path)) {
    static const std::string scheme = "Bearer ";
    const std::string* h = req.header("authorization");
    authorised = h && h->rfind(scheme, 0) == 0 && same_secret(h->substr(scheme.size()), token_);
  } else if (req.method == "GET" && req.path == "/events") {
    auto t = req.param("token");
    authorised = t && same_secret(*t, token_);
  } else if (req.method != "GET") {
    return Response::text(404, "not found");
  }
  if (!authorised) return Response::text(401, "unauthorized");
  // An asset needs no token, so only a call or the event stream shows it.
  req.trusted = req.method == "POST" || req.path == "/events";
  // Only a call with the token has a body to read: an asset request or the
  // event stream with one is refused here, so that nobody without the token
  // makes the server hold (or wait for) a body.
  if (req.method == "GET" && has_body(req)) return Response::text(400, "this request takes no body");
  return std::nullopt;
}

void Headless::route(Request&& req, Responder res) {
  if (req.method == "POST") {
    if (req.path.rfind("/ipc/", 0) == 0) return call(std::move(req), std::move(res));
    if (req.path.rfind("/event/", 0) == 0) return page_event(std::move(req), std::move(res));
    if (req.path == "/window/close") return close_window(std::move(res));
    if (req.path == "/test/dialog-answer") return queue_dialog_answer(std::move(req), std::move(res));
    if (req.path == "/test/dialogs") return res.send(json_reply(dialogs::asked().dump()));
    if (req.path == "/test/menu" && test_hooks_enabled()) return choose_menu_item(std::move(req), std::move(res));
    if (req.path == "/test/hold" && test_hooks_enabled()) return hold_step(std::move(req), std::move(res));
    if (req.path == "/test/menu-tree" && test_hooks_enabled())
      return res.send(json_reply(safe_dump(menu::installed())));
    return res.send(Response::text(404, "not found"));
  }
  if (req.path == "/events") return open_events(std::move(res));
  asset(req, std::move(res));
}

// POST /ipc/<command>: the body is the JSON argument object, or bytes for a
// command that takes a raw body. The reply is {"ok": value} or {"err": value}.
void Headless::call(Request&& req, Responder res) {
  CommandCall c;
  c.name = req.path.substr(5);
  c.window = core_.app.window("main");
  if (!req.body.empty()) {
    auto parsed = utils::parse_page_json(req.body);
    switch (parsed.kind) {
      case utils::PageJson::Kind::Value: c.args = std::move(parsed.value); break;
      case utils::PageJson::Kind::NotJson:
        c.raw_body = true;
        c.raw = std::move(req.body);
        break;
      case utils::PageJson::Kind::TooDeep: {
        // Refused before anything is built or any command runs.
        return res.send(json_reply("{\"err\":" + safe_dump(Json(utils::nesting_refusal(parsed.key, c.name))) + "}"));
      }
    }
  }
  auto responder = std::make_shared<Responder>(std::move(res));
  c.reply = ReplyHandle(
      [responder](bool ok, std::string&& payload) {
        Response r = json_reply(std::move(payload));
        r.prefix = ok ? "{\"ok\":" : "{\"err\":";
        r.suffix = "}";
        responder->send(std::move(r));
      },
      [responder](std::vector<std::string>&& pieces) {
        Response r = json_reply(std::string());
        r.prefix = "{\"ok\":";
        r.parts = std::move(pieces);
        r.suffix = "}";
        responder->send(std::move(r));
      },
      [responder](std::string_view text, std::shared_ptr<const void> owner) {
        Response r = json_reply(std::string());
        r.prefix = "{\"ok\":";
        r.shared_body = text;
        r.shared_owner = std::move(owner);
        r.suffix = "}";
        responder->send(std::move(r));
      });
  // What can be answered at once (a cached thumbnail) is answered here,
  // without waiting for the main thread and its queue.
  if (core_.try_quick(c)) return;
  auto shared_call = std::make_shared<CommandCall>(std::move(c));
  // Shutting down: the dropped job rejects the call.
  main_jobs_.send([this, shared_call] { core_.deliver_call(std::move(*shared_call)); });
}

// POST /event/<name>: an event of the page for the native listeners.
void Headless::page_event(Request&& req, Responder res) {
  Json payload;
  if (!req.body.empty()) {
    auto parsed = utils::parse_page_json(req.body);
    if (parsed.kind != utils::PageJson::Kind::Value)
      return res.send(Response::text(400, parsed.kind == utils::PageJson::Kind::TooDeep
                                              ? "the event payload nests too deep"
                                              : "the event payload is not JSON"));
    payload = std::move(parsed.value);
  }
  std::string name = req.path.substr(7);
  auto app = core_.app;
  main_jobs_.send([app, name, payload = std::move(payload)] { app.shared()->deliver_native(name, payload); });
  res.send(json_reply("null"));
}

// POST /window/close: the window-event handlers decide; unprevented, the
// last window closes and the application ends.
void Headless::close_window(Responder res) {
  auto responder = std::make_shared<Responder>(std::move(res));
  main_jobs_.send([this, responder] {
    bool kept = core_.window_event("main", WindowEventKind::CloseRequested);
    responder->send(json_reply(Json{{"prevented", kept}}.dump()));
    if (kept) return;
    auto app = core_.app;
    rt::spawn([app] {
      rt::sleep_for(std::chrono::milliseconds(100));
      app.exit(0);
    });
  });
}

// POST /test/dialog-answer {"answer": value}: without a window there is no
// one to answer a dialog, so a test queues the answers of the next dialogs;
// POST /test/dialogs lists the dialogs asked for so far.
void Headless::queue_dialog_answer(Request&& req, Responder res) {
  auto parsed = utils::parse_page_json(req.body);
  if (parsed.kind != utils::PageJson::Kind::Value || !parsed.value.is_object() || !parsed.value.contains("answer"))
    return res.send(Response::text(400, "expected {\"answer\": value}"));
  if (!dialogs::queue_answer(parsed.value["answer"]))
    return res.send(Response::text(503, "too many dialog answers are queued"));
  res.send(json_reply("null"));
}

// POST /test/menu {"id": item id}: the menu is not drawn without a window,
// so a test chooses an item of the installed menu here, as a click would;
// POST /test/menu-tree answers the installed menu with its current texts.
void Headless::choose_menu_item(Request&& req, Responder res) {
  auto parsed = utils::parse_page_json(req.body);
  if (parsed.kind != utils::PageJson::Kind::Value || !parsed.value.is_object() || !parsed.value.contains("id") ||
      !parsed.value["id"].is_string())
    return res.send(Response::text(400, "expected {\"id\": menu item id}"));
  std::string id = parsed.value["id"].get<std::string>();
  auto app = core_.app;
  auto responder = std::make_shared<Responder>(std::move(res));
  main_jobs_.send([app, id, responder] {
    if (menu::choose(app, id)) responder->send(json_reply("null"));
    else responder->send(Response::text(404, "the installed menu has no item " + id));
  });
}

// POST /test/hold {"step": name, "held": bool}: holds a step of the core
// still (after each ingest worker's first file, for "ingest"; thumbnails not
// yet made, before they are, for "thumbnail"; thumbnails made, before their
// rows are stored, for "thumbnail-row"; full images not yet read, for
// "image") or lets it go. The answer: {"waiting": how many are held there
// now}.
void Headless::hold_step(Request&& req, Responder res) {
  auto parsed = utils::parse_page_json(req.body);
  const Json& v = parsed.value;
  if (parsed.kind != utils::PageJson::Kind::Value || !v.is_object() || !v.contains("step") || !v["step"].is_string() ||
      !v.contains("held") || !v["held"].is_boolean())
    return res.send(Response::text(400, "expected {\"step\": name, \"held\": true or false}"));
  const std::string step = v["step"].get<std::string>();
  held_steps::set(step, v["held"].get<bool>());
  res.send(json_reply(Json({{"waiting", held_steps::waiting_at(step)}}).dump()));
}

// GET /events?token=…: the event stream. It holds no thread: frames are
// written by the server thread as they come.
void Headless::open_events(Responder res) {
  Response head;
  head.content_type = "text/event-stream";
  head.headers.emplace_back("Cache-Control", "no-cache");
  auto stream = res.start_stream(std::move(head), ": keep-alive\n\n");
  stream->push(": connected\n\n");
  sink_->add(std::move(stream));
}

// Every other GET: the page's assets, no token needed. A client that
// accepts Brotli gets the bytes as they are stored; another gets them
// decompressed, one copy shared by the replies that send it at once.
void Headless::asset(const Request& req, Responder res) const {
  auto stored = assets::find(req.path);
  Response r;
  if (!stored) {
    r = Response::text(500, assets::not_found_text(req.path));
  } else {
    r.content_type = stored->content_type;
    r.headers.emplace_back("Vary", "Accept-Encoding");
    if (req.accepts("br")) {
      r.shared_body = stored->brotli;
      r.headers.emplace_back("Content-Encoding", "br");
    } else if (auto bytes = assets::shared_bytes(*stored)) {
      r.shared_body = *bytes;
      r.shared_owner = std::move(bytes);
    } else {
      r = Response::text(500, "failed to get response: asset `" + stored->key + "` does not decompress");
    }
  }
  r.headers.emplace_back("Access-Control-Allow-Origin", "http://127.0.0.1:" + std::to_string(port_));
  res.send(std::move(r));
}

Status Headless::start(const RunOptions& options) {
  server_ = http::Server::create(
      http::Limits{}, [this](Request& req) { return check_head(req); },
      [this](Request&& req, Responder res) { route(std::move(req), std::move(res)); });
  int wanted = options.port && *options.port > 0 ? *options.port : 0;
  auto st = server_->bind("127.0.0.1", wanted);
  if (!st.ok()) return st;
  port_ = server_->port();
  sink_->server = server_;
  sink_->post = [this](std::function<void()> job) { main_jobs_.send(std::move(job)); };
  return utils::ok_status();
}

void Headless::serve(const std::function<Status()>& run_setup, const AppContext& context, bool print_browser_hint,
                     Status& result) {
  {
    std::lock_guard lock(core_.app.shared()->sink_mu);
    core_.app.shared()->sink = sink_.get();
  }
  // The socket already listens: early requests wait in its backlog until
  // setup is done and the server starts taking them.
  auto st = run_setup();
  if (!st.ok()) {
    std::lock_guard lock(core_.app.shared()->sink_mu);
    core_.app.shared()->sink = nullptr;
    result = std::move(st);
    return;
  }
  std::thread listener([server = server_] { server->run(); });

  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
  std::printf("%s\n", Json{{"url", url}, {"token", token_}}.dump().c_str());
  std::fflush(stdout);
  if (print_browser_hint) {
    std::fprintf(stderr, "Korvel: open %s#token=%s in a browser\n", url.c_str(), token_.c_str());
    std::fflush(stderr);
  }
  logging::info("Korvel", context.product_name + " serving on " + url);
  if (core_.ready) core_.ready();

  // The main thread delivers calls and window events until the process ends.
  while (auto job = main_jobs_.recv()) (*job)();
  listener.join();
  result = utils::ok_status();
}

}  // namespace

Status run_headless(Core& core, const AppContext& context, const RunOptions& options,
                    const std::function<Status()>& run_setup, bool print_browser_hint) {
  // Lives until the process ends: the server thread and late replies use it.
  auto* headless = new Headless(core);
  auto st = headless->start(options);
  if (!st.ok()) return st;
  Status result = utils::ok_status();
  headless->serve(run_setup, context, print_browser_hint, result);
  return result;
}

}  // namespace platform::detail
