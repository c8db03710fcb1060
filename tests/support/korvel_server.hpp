// `korvel --serve` started for one test: a port of its own, the token it
// prints, a data folder the test gives, no display and no model hub; calls,
// events and window requests over loopback, and the event stream read on a
// thread of its own.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "utils/json.hpp"

namespace testing_support {

// The korvel binary of this build.
std::filesystem::path korvel_binary();

struct ServeOptions {
  // The command line after the program.
  std::vector<std::string> args{"--serve"};
  // Added to (or replacing) the defaults; an empty value removes a variable.
  // The defaults: XDG_DATA_HOME = the data home, no DISPLAY or
  // WAYLAND_DISPLAY, HF_ENDPOINT on a closed loopback port and an empty
  // model cache below the data home.
  std::map<std::string, std::string> env;
  // Another program with the same --serve protocol (the platform's test app).
  std::filesystem::path program;
  std::chrono::seconds start_timeout{60};
};

class KorvelServer {
 public:
  explicit KorvelServer(const std::filesystem::path& data_home, ServeOptions options = {});
  ~KorvelServer();
  KorvelServer(const KorvelServer&) = delete;
  KorvelServer& operator=(const KorvelServer&) = delete;

  // The command line, for tests that start a second process the same way.
  static std::vector<std::string> argv(const ServeOptions& options = {});

  // True once the process printed its address and token.
  bool up() const { return !token.empty() && port > 0; }
  // The folder the catalog and settings live in.
  std::filesystem::path data_dir() const { return data_home_ / "in.dravel.korvel"; }

  httplib::Client client(std::chrono::seconds read_timeout = std::chrono::seconds(60)) const;
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }

  // POST /ipc/<command>: the parsed answer ({"ok": …} or {"err": …}); the
  // status number for another status than 200, "no response (<why>)" when
  // none came within `timeout`.
  Json call(const std::string& command, const Json& args,
            std::chrono::seconds timeout = std::chrono::seconds(120)) const;
  // POST /event/<name> with `payload`: the status, 0 for no answer.
  int send_event(const std::string& name, const Json& payload = nullptr) const;
  // POST /window/close (as a window manager's close): the status, 0 for none.
  int request_close() const;

  Process& process() { return proc_; }
  pid_t pid() const { return proc_.pid(); }
  bool running() { return !proc_.wait(std::chrono::milliseconds(0)).has_value(); }
  // SIGKILL, then waits for the end.
  void kill();
  // Peak resident memory in KiB, from /proc; -1 when unknown.
  long peak_rss_kib() const;

  std::string first_line, url, token;
  int port = 0;

 private:
  std::filesystem::path data_home_;
  Process proc_;
};

// One event, as the stream framed it.
struct Event {
  std::string name;
  Json payload;  // discarded when the data is no JSON
};

// The server's event stream read on a thread of its own. The constructor
// returns once the server has registered the stream (its ": connected"
// comment came), so no event sent afterwards is missed.
class EventStream {
 public:
  explicit EventStream(const KorvelServer& server, std::chrono::seconds connect_timeout = std::chrono::seconds(30));
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  bool connected();
  // Everything received so far, as written on the wire.
  std::string text();
  std::vector<Event> events();
  // The payloads of the events named `name` so far, in order.
  std::vector<Json> payloads(const std::string& name);
  bool wait_for_text(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until `done` holds (checked again whenever data comes, and every
  // 20 ms besides).
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void take(const char* data, size_t n);
  httplib::Client client_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_, pending_;
  std::vector<Event> events_;
  bool connected_ = false, ended_ = false, stop_ = false;
};

// The three filter records of an unfiltered image list.
Json no_filters();
// The arguments of get_dir_images for `folder`, unfiltered, by name.
Json dir_images(const std::filesystem::path& folder, bool include_subfolders = false);

}  // namespace testing_support
