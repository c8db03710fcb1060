// The headless transport: the page and its calls over a loopback HTTP server.
#include <httplib.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "platform/assets.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/transport.hpp"

namespace platform::detail {

namespace {

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One open event stream.
struct SseClient {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

class HttpSink : public PageSink {
 public:
  bool emit_to_page(const std::string&, const std::string& event, const Json& payload) override {
    std::string frame = "event: " + event + "\ndata: " +
                        payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
    std::lock_guard lock(mu_);
    for (auto& c : clients_) {
      std::lock_guard cl(c->mu);
      c->queue.push_back(frame);
      c->cv.notify_all();
    }
    return !clients_.empty();
  }

  void exit(int code) override {
    stop_all();
    if (server) server->stop();
    std::fflush(nullptr);
  }

  std::shared_ptr<SseClient> add() {
    auto c = std::make_shared<SseClient>();
    std::lock_guard lock(mu_);
    if (stopped_) c->closed = true;
    clients_.push_back(c);
    return c;
  }
  void remove(const std::shared_ptr<SseClient>& c) {
    std::lock_guard lock(mu_);
    clients_.remove(c);
  }
  void stop_all() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& c : clients_) {
      std::lock_guard cl(c->mu);
      c->closed = true;
      c->cv.notify_all();
    }
  }

  httplib::Server* server = nullptr;

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<SseClient>> clients_;
  bool stopped_ = false;
};

// Work handed to the main thread, which delivers every call and window event.
using MainJob = std::function<void()>;

// The HTTP library listens with a backlog of 5, so a burst of calls (a grid
// asking for many thumbnails at once) can overflow it before the accept loop
// catches up. Listening again on the bound socket widens the backlog; the
// socket is found among our descriptors by its port.
void widen_listen_backlog(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) == port) ::listen(fd, SOMAXCONN);
  }
  closedir(dir);
}

}  // namespace

Status run_headless(Core& core, const AppContext& context, const RunOptions& options,
                    const std::function<Status()>& run_setup, bool print_browser_hint) {
  httplib::Server server;
  // Event streams and calls that wait for their reply each hold a thread.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_max_count(1000);

  const std::string token = random_token();
  auto sink = std::make_shared<HttpSink>();
  sink->server = &server;
  rt::Channel<MainJob> main_jobs(1024);
  int port = 0;

  auto bearer_ok = [&](const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    static const std::string scheme = "Bearer ";
    return h.rfind(scheme, 0) == 0 && same_secret(h.substr(scheme.size()), token);
  };
  auto deny = [](httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain");
  };

  // The Host check comes first, on every request: another page of this
  // machine (DNS rebinding) must not drive the catalog.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    std::string p = std::to_string(port);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
      deny(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post(R"(/ipc/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!bearer_ok(req)) return deny(res, 401, "unauthorized");
    CommandCall call;
    call.name = req.matches[1];
    call.window = core.app.window("main");
    if (req.body.empty()) {
      call.args = Json::object();
    } else {
      try {
        call.args = Json::parse(req.body);
      } catch (const std::exception&) {
        call.raw_body = true;
        call.raw = req.body;
        call.args = Json::object();
      }
    }
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    call.reply = ReplyHandle([done](bool ok, std::string&& payload) {
      std::string body;
      body.reserve(payload.size() + 8);
      body.append(ok ? "{\"ok\":" : "{\"err\":").append(payload).push_back('}');
      payload = std::string();
      done->set_value(std::move(body));
    });
    auto shared_call = std::make_shared<CommandCall>(std::move(call));
    if (!main_jobs.send([&core, shared_call] { core.deliver_call(std::move(*shared_call)); })) {
      // Shutting down: the dropped job rejects the call.
      shared_call.reset();
    }
    res.body = answer.get();
    res.set_header("Content-Type", "application/json");
  });

  server.Post(R"(/event/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!bearer_ok(req)) return deny(res, 401, "unauthorized");
    Json payload;
    if (!req.body.empty()) {
      try {
        payload = Json::parse(req.body);
      } catch (const std::exception& e) {
        res.status = 400;
        res.set_content(std::string("the event payload is not JSON: ") + e.what(), "text/plain");
        return;
      }
    }
    std::string name = req.matches[1];
    auto app = core.app;
    main_jobs.send([app, name, payload] { app.shared()->deliver_native(name, payload); });
    res.set_content("null", "application/json");
  });

  server.Post("/window/close", [&](const httplib::Request& req, httplib::Response& res) {
    if (!bearer_ok(req)) return deny(res, 401, "unauthorized");
    auto done = std::make_shared<std::promise<bool>>();
    auto prevented = done->get_future();
    main_jobs.send([&core, done] { done->set_value(core.window_event("main", WindowEventKind::CloseRequested)); });
    if (prevented.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      res.status = 503;
      return;
    }
    bool kept = prevented.get();
    res.set_content(Json{{"prevented", kept}}.dump(), "application/json");
    if (!kept) {
      // The last window closed: the application ends.
      auto app = core.app;
      rt::spawn([app] {
        rt::sleep_for(std::chrono::milliseconds(100));
        app.exit(0);
      });
    }
  });

  server.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("token") || !same_secret(req.get_param_value("token"), token))
      return deny(res, 401, "unauthorized");
    auto client = sink->add();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [client, first = true](size_t, httplib::DataSink& out) mutable {
          if (first) {
            first = false;
            static const char hello[] = ": connected\n\n";
            return out.write(hello, sizeof hello - 1);
          }
          std::unique_lock lock(client->mu);
          client->cv.wait_for(lock, std::chrono::seconds(15),
                              [&] { return client->closed || !client->queue.empty(); });
          if (client->closed) {
            out.done();
            return false;
          }
          if (client->queue.empty()) {
            static const char keep[] = ": keep-alive\n\n";
            return out.write(keep, sizeof keep - 1);
          }
          std::string frames;
          while (!client->queue.empty()) {
            frames += client->queue.front();
            client->queue.pop_front();
          }
          lock.unlock();
          return out.write(frames.data(), frames.size());
        },
        [sink, client](bool) { sink->remove(client); });
  });

  auto serve_asset = [&](const httplib::Request& req, httplib::Response& res) {
    auto a = assets::lookup(req.path);
    res.status = a.status;
    res.set_header("Access-Control-Allow-Origin", "http://127.0.0.1:" + std::to_string(port));
    res.set_content(std::move(a.bytes), a.content_type.c_str());
  };
  server.Get(R"(/.*)", serve_asset);

  if (options.port && *options.port > 0) {
    if (!server.bind_to_port("127.0.0.1", *options.port))
      return utils::Error::text("cannot listen on 127.0.0.1:" + std::to_string(*options.port));
    port = *options.port;
  } else {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return utils::Error::text("cannot listen on 127.0.0.1");
  }

  widen_listen_backlog(port);

  {
    std::lock_guard lock(core.app.shared()->sink_mu);
    core.app.shared()->sink = sink.get();
  }
  // The socket already listens: early requests wait in its backlog until
  // setup is done and the server starts taking them.
  auto st = run_setup();
  if (!st.ok()) {
    std::lock_guard lock(core.app.shared()->sink_mu);
    core.app.shared()->sink = nullptr;
    return st;
  }
  std::thread listener([&] { server.listen_after_bind(); });

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::printf("%s\n", Json{{"url", url}, {"token", token}}.dump().c_str());
  std::fflush(stdout);
  if (print_browser_hint) {
    std::fprintf(stderr, "Korvel: open %s#token=%s in a browser\n", url.c_str(), token.c_str());
    std::fflush(stderr);
  }
  logging::info("Korvel", context.product_name + " serving on " + url);

  // The main thread delivers calls and window events until the process ends.
  while (auto job = main_jobs.recv()) (*job)();
  listener.join();
  return utils::ok_status();
}

}  // namespace platform::detail
