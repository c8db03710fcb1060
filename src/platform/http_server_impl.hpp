// The server's inside, shared by its two halves: the event loop, which
// accepts connections, runs the answers handed over from other threads and
// sweeps out what timed out (http_server.cpp), and each connection's state
// machine, which reads requests, hands them on and writes replies
// (http_connection.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http_server.hpp"

struct epoll_event;

namespace platform::http {

using Clock = std::chrono::steady_clock;

namespace detail {

inline constexpr uint64_t kListenerId = 0;
inline constexpr uint64_t kWakeId = 1;

enum ActionKind { kSend, kStreamHead, kChunk, kCloseStream };

}  // namespace detail

// One part of a reply waiting to be written: bytes of its own, or bytes it
// borrows (kept alive by `keep`, or static).
struct Piece {
  std::string own;
  std::string_view borrowed;
  std::shared_ptr<const void> keep;
  bool borrows = false;
  std::string_view bytes() const { return borrows ? borrowed : std::string_view(own); }
};

struct Conn {
  enum State { Idle, Head, Body, Waiting, Streaming };
  uint64_t id = 0;
  int fd = -1;
  State state = Idle;
  std::string in;
  Request req;
  size_t body_len = 0;
  bool keep_alive = true;
  bool close_after_write = false;
  // The client has shut its side: it sends nothing more.
  bool read_closed = false;
  // A request on it has carried the access token.
  bool trusted = false;
  Clock::time_point opened;      // accepted
  Clock::time_point since;       // start of the current state
  Clock::time_point deadline;    // Head and Body
  Clock::time_point last_write;  // progress of the output, or the last chunk of a stream
  std::deque<Piece> out;
  size_t out_off = 0, out_bytes = 0;
  uint32_t interest = 0;
  std::string heartbeat;
};

struct Action {
  uint64_t conn;
  int kind;
  Response response;
  std::string chunk;
};

struct Server::Impl {
  Limits limits;
  HeadCheck check;
  Handler handler;
  int listen_fd = -1, epoll_fd = -1, wake_fd = -1;
  std::atomic<bool> stopping{false};
  // Set by `run` while it serves; `drained` once it has written what was
  // queued and closed every connection.
  std::atomic<std::thread::id> server_thread{};
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool running = false, drained = false;
  std::optional<Clock::time_point> listener_paused_until;
  // A connection whose descriptor is at or above this one would eat into
  // the descriptors kept for the rest of the process.
  int descriptor_ceiling = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t next_id = 2;
  std::mutex mu;
  std::vector<Action> actions;
  std::unordered_map<uint64_t, std::shared_ptr<std::atomic<bool>>> stream_alive;  // under mu

  void wake();
  void mark_stream_gone(uint64_t id);
  void close_conn(uint64_t id);
  // Connections beyond the limit push out one that never showed the token:
  // the one that has waited longest without a request in progress, else
  // the oldest of those busy with a request or a reply. A connection that
  // showed the token is never pushed out for another: when only such
  // connections are left, the new one is refused.
  bool make_room(bool force = false);
  void accept_all();
  void run_actions();
  void sweep();
  // After a stop: runs the answers already given and writes out what is
  // queued, as long as each client keeps taking it: however slowly, since
  // what is queued is all there is; a connection that takes nothing for
  // `drain_stall` is given up.
  void drain(epoll_event* events, int capacity);

  void watch(Conn& c, uint32_t events);
  // Whether the connection reads now: not while a reply is being made, nor
  // while an earlier reply is still being written (what the client sends
  // next waits in the socket; a reset still shows as EPOLLERR or EPOLLHUP).
  // Nothing is read once the server stops.
  bool takes_input(const Conn& c) const;
  void update_interest(Conn& c);
  void queue(Conn& c, std::string bytes);
  void queue_borrowed(Conn& c, std::string_view bytes, std::shared_ptr<const void> keep);
  std::string head_of(const Response& r, size_t length, bool keep_alive, bool chunked);
  // Writes a response; the connection then takes its next request, or
  // closes when the request asked for it or its body was left unread.
  void respond(Conn& c, Response r, bool body_unread);
  // Writes what the socket takes; once the replies are out, takes the next
  // request that has arrived. Returns false when the connection was closed.
  bool flush(Conn& c);
  // Writes what the socket takes; false when the connection was closed.
  bool write_out(Conn& c);
  // Reads what has arrived; false when the connection was closed.
  bool read_in(Conn& c);
  void refuse(Conn& c, int status, const char* text);
  // Takes the requests that have arrived, one at a time.
  void process(Conn& c);
  void on_event(uint64_t id, uint32_t events);

  std::weak_ptr<Server> self;
};

}  // namespace platform::http
