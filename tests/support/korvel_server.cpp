/*
 * Starts the server as a child process, takes its address and token from the first line it prints,
 * and talks to it over loopback HTTP. The port and token parsed at construction feed the requests
 * and the event stream, so a test checks up() before either. The event stream runs one long GET on
 * its own thread, which cuts the bytes into frames under a mutex and wakes the waiting test
 * through a condition variable.
 */
#include "support/korvel_server.hpp"

#include <signal.h>

#include <fstream>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace testing_support {

fs::path korvel_binary() { return binary_dir() / "bin" / "korvel"; }

std::vector<std::string> KorvelServer::argv(const ServeOptions& options) {
  // Process hands element 0 to execve, which does no PATH search, so it has to be a path and not a
  // bare program name.
  std::vector<std::string> a{(options.program.empty() ? korvel_binary() : options.program).string()};
  a.insert(a.end(), options.args.begin(), options.args.end());
  return a;
}

namespace {

std::map<std::string, std::string> serve_env(const fs::path& data_home,
                                             const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", data_home.string()},
                                            {"DISPLAY", ""},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"HF_ENDPOINT", "http://127.0.0.1:9"},
                                            {"HF_HUB_CACHE", (data_home / "no-model-cache").string()}};
  // Assigned over the defaults, so the test's entry wins.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

}  // namespace

KorvelServer::KorvelServer(const fs::path& data_home, ServeOptions options)
    : data_home_(data_home), proc_(argv(options), serve_env(data_home, options.env)) {
  first_line = proc_.read_line(options.start_timeout).value_or("");
  // With exceptions off, bad text gives a discarded value, which is_object() refuses, so an empty
  // first line takes the early return too.
  auto j = Json::parse(first_line, nullptr, false);
  if (!j.is_object() || !j.contains("url") || !j.contains("token") || !j["url"].is_string() || !j["token"].is_string())
    return;
  url = j["url"].get<std::string>();
  const auto colon = url.rfind(':');
  if (colon == std::string::npos) return;
  port = std::atoi(url.c_str() + colon + 1);
  // Set last, so each early return above leaves up() false.
  token = j["token"].get<std::string>();
}

KorvelServer::~KorvelServer() { kill(); }

// A new client for each request, so calls share no connection and each can have its own read
// timeout.
httplib::Client KorvelServer::client(std::chrono::seconds read_timeout) const {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(read_timeout);
  return c;
}

Json KorvelServer::call(const std::string& command, const Json& args, std::chrono::seconds timeout) const {
  auto res = client(timeout).Post(("/ipc/" + command).c_str(), auth(), args.dump(), "application/json");
  if (!res) return Json("no response (" + httplib::to_string(res.error()) + ")");
  if (res->status != 200) return Json(res->status);
  Json j = Json::parse(res->body, nullptr, false);
  // A 200 whose body does not parse comes back as a string with at most its first 200 bytes, so
  // the test's failure output shows what was sent.
  if (j.is_discarded()) return Json("no JSON: " + res->body.substr(0, 200));
  return j;
}

int KorvelServer::send_event(const std::string& name, const Json& payload) const {
  auto res = client().Post(("/event/" + name).c_str(), auth(), payload.dump(), "application/json");
  return res ? res->status : 0;
}

// The status tells only how the request was answered; whether the process then ends is seen
// through running() or process().wait().
int KorvelServer::request_close() const {
  auto res = client().Post("/window/close", auth(), "", "application/json");
  return res ? res->status : 0;
}

void KorvelServer::kill() {
  proc_.kill();
  (void)proc_.wait(10s);
}

// For "VmHWM:  5120 kB", substr(6) drops the label and stol skips the blanks and stops before the
// unit, giving 5120. Ask while the process runs: the line is gone once it has ended.
long KorvelServer::peak_rss_kib() const {
  std::ifstream in("/proc/" + std::to_string(proc_.pid()) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

EventStream::EventStream(const KorvelServer& server, std::chrono::seconds connect_timeout)
    : client_("127.0.0.1", server.port) {
  // A stream may be quiet for long between events, and a read timeout would end the GET.
  client_.set_read_timeout(3600, 0);
  // Started in the constructor's body, when the mutex and buffers declared after thread_ already
  // exist. The token is copied, so the thread does not reach into the server object.
  thread_ = std::thread([this, token = server.token] {
    client_.Get(("/events?token=" + token).c_str(), [this](const char* data, size_t n) {
      take(data, n);
      std::lock_guard lock(mu_);
      return !stop_;
    });
    // Also reached when the connection is refused; ended_ then lets the constructor return at once
    // instead of waiting out its timeout.
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, connect_timeout, [&] { return connected_ || ended_; });
}

EventStream::~EventStream() {
  {
    // The lock is released before the join, since the reader needs it to leave its callback. stop_
    // ends the GET at the next chunk, client_.stop() ends one that waits for data.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  client_.stop();
  thread_.join();
}

// Chunks may split a frame anywhere, so pending_ keeps the unfinished rest: "event: a\ndata: 1\n"
// yields nothing until the next chunk brings the second line break. Takes mu_ itself, so the
// caller must not hold it.
void EventStream::take(const char* data, size_t n) {
  std::lock_guard lock(mu_);
  text_.append(data, n);
  pending_.append(data, n);
  size_t end;
  while ((end = pending_.find("\n\n")) != std::string::npos) {
    const std::string frame = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    if (frame == ": connected") connected_ = true;
    std::string name, data_text;
    size_t pos = 0;
    while (pos < frame.size()) {
      const size_t nl = frame.find('\n', pos);
      const std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.rfind("event: ", 0) == 0) name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) data_text = line.substr(6);
      pos = nl == std::string::npos ? frame.size() : nl + 1;
    }
    // Frames without an event name, such as the ": connected" comment, stay in text_ only.
    if (!name.empty()) events_.push_back({name, Json::parse(data_text, nullptr, false)});
  }
  cv_.notify_all();
}

bool EventStream::connected() {
  std::lock_guard lock(mu_);
  return connected_;
}

std::string EventStream::text() {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<Event> EventStream::events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Json> EventStream::payloads(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

// Searches all text since the start, so it returns at once for a needle that came before the call.
bool EventStream::wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
}

bool EventStream::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Called without mu_ held, so `done` may use events() or payloads(), which lock it.
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(20ms, end - now));
  }
}

Json no_filters() {
  return Json::parse(
      R"({"attributeFilter": {}, "textFilter": null, "metadataFilters": [], "semanticSearchText": null})");
}

Json dir_images(const std::filesystem::path& folder, bool include_subfolders) {
  return {{"dirPath", folder.string()},
          {"sortOption", "name"},
          {"sortOrder", "asc"},
          {"filters", no_filters()},
          {"includeSubfolders", include_subfolders}};
}

}  // namespace testing_support
