// A small HTTP/1.1 server for the loopback transport: one thread waits on
// every connection at once (epoll), so idle or slow clients cost no thread
// and cannot keep anyone else waiting. A request's head is checked before
// its body is read; heads and bodies that arrive too slowly, bodies above a
// limit and connections that sit idle are closed. Replies are answered from
// any thread and written as they are, without joining their parts first.
// A connection's requests are taken one at a time: the next one is read
// only once the reply before it has been written out, so a client that
// sends many requests and reads slowly holds one reply, not all of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace platform::http {

struct Request {
  std::string method;
  std::string path;                                          // the target before '?', percent-decoded
  std::string query;                                         // after '?', not decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // Set by the head check when the request proves who sends it (carries the
  // access token): its connection is then kept before those of anybody else.
  bool trusted = false;

  // The value of a header (`name` in lower case); none when absent.
  const std::string* header(std::string_view name) const;
  // A query parameter, percent-decoded; none when absent.
  std::optional<std::string> param(std::string_view name) const;
  // Whether Accept-Encoding accepts the content coding `coding` (in lower
  // case): named with a quality above 0, or not named and "*" accepted. No
  // header accepts none.
  bool accepts(std::string_view coding) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent one after another: an envelope can stand around a large body
  // without a copy of it.
  std::string prefix, body, suffix;
  // Sent after `body`, before `suffix`.
  std::vector<std::string> parts;
  // Sent after `body`, before `parts`: bytes that the reply does not own,
  // kept alive by `shared_owner` (none: bytes that live as long as the
  // process), so that many replies can send one copy.
  std::string_view shared_body;
  std::shared_ptr<const void> shared_owner;

  static Response text(int status, std::string body, std::string type = "text/plain");
};

class Server;
struct Conn;

// An open event stream: chunks pushed from any thread.
class Stream {
 public:
  // False once the client has gone (or the server stopped).
  bool push(std::string chunk);
  void close();
  bool open() const;

 private:
  friend class Responder;
  Stream(std::weak_ptr<Server> server, uint64_t conn, std::shared_ptr<std::atomic<bool>> alive)
      : server_(std::move(server)), conn_(conn), alive_(std::move(alive)) {}
  std::weak_ptr<Server> server_;
  uint64_t conn_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

// Answers one request, once, from any thread. Dropped without an answer, it
// answers 500.
class Responder {
 public:
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  ~Responder();
  void send(Response r);
  // Answers with the head of an endless chunked body; `heartbeat` is sent
  // whenever the stream has been quiet for a while.
  std::shared_ptr<Stream> start_stream(Response head, std::string heartbeat);

 private:
  friend class Server;
  Responder(std::weak_ptr<Server> server, uint64_t conn) : server_(std::move(server)), conn_(conn) {}
  std::weak_ptr<Server> server_;
  uint64_t conn_ = 0;
};

struct Limits {
  size_t max_head = 64 * 1024;
  size_t max_body = size_t{64} << 20;
  // The whole head must arrive within this time of its first byte.
  std::chrono::milliseconds head_timeout{10'000};
  // The body: this much, plus the time its size takes at `min_body_rate`.
  std::chrono::milliseconds body_timeout{10'000};
  size_t min_body_rate = size_t{4} << 20;  // bytes per second
  // A kept-alive connection with no request in progress.
  std::chrono::milliseconds idle_timeout{30'000};
  // A reply the client does not read.
  std::chrono::milliseconds write_timeout{30'000};
  // At a stop, a reply the client takes nothing of for this long.
  std::chrono::milliseconds drain_stall{10'000};
  std::chrono::milliseconds heartbeat{15'000};
  // Connections kept at once; beyond them a new connection pushes out one
  // that never showed the token (an idle one first), and never one that did.
  size_t max_connections = 900;
  // Descriptors kept free of connections, for the rest of the process (the
  // catalog's connections, the files it reads): a connection that would
  // take one of them pushes out an idle one, or is refused. At most half of
  // the process's descriptors are kept so.
  size_t reserved_descriptors = 256;
  // Connections taken from the backlog before the connections already open
  // are served again: a flood of new ones never holds up those.
  size_t accept_batch = 64;
  size_t max_stream_backlog = size_t{16} << 20;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Runs on the server thread once a request's head has arrived, before its
  // body is read: a response refuses the request (its body is not read).
  // It may mark the request `trusted`.
  using HeadCheck = std::function<std::optional<Response>(Request&)>;
  // Runs on the server thread with the whole request; must not block.
  using Handler = std::function<void(Request&&, Responder)>;

  static std::shared_ptr<Server> create(Limits limits, HeadCheck check, Handler handler);
  ~Server();

  // Listens on `host`:`port` (0: a free port); a port already in use is an
  // error. Connections wait in the backlog until `run`.
  utils::Status bind(const std::string& host, int port);
  int port() const { return port_; }
  // Serves until `stop`.
  void run();
  // From any thread.
  void stop();
  // Stops, then waits until what was answered before the stop has been
  // written out and `run` has returned. The wait is bounded by the clients'
  // progress, not by a time: one that takes nothing for
  // `Limits::drain_stall` is given up. From any thread but the server's own
  // (there it only stops).
  void stop_and_drain();

 private:
  friend class Responder;
  friend class Stream;
  struct Impl;
  Server(Limits limits, HeadCheck check, Handler handler);
  void post(uint64_t conn, int kind, Response r, std::string chunk);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace platform::http
