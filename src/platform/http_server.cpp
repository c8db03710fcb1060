// The server's event loop: accepting, the answers handed over from other
// threads, the sweep of what timed out, and the drain at a stop.
#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/http_server_impl.hpp"

namespace platform::http {

using namespace detail;

// ---- the event loop ---------------------------------------------------------

void Server::Impl::wake() {
  // The eventfd adds up its writes, so several wakes before the loop reads it merge into one. A
  // full counter fails the write but still leaves the descriptor readable.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

// The flag is shared with the Stream, whose push refuses once it is false. The lock is needed
// because start_stream adds entries from other threads.
void Server::Impl::mark_stream_gone(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = stream_alive.find(id);
  if (it == stream_alive.end()) return;
  it->second->store(false);
  stream_alive.erase(it);
}

// Destroys the Conn, so a reference to it must not be used afterwards; callers go by a return
// value or look the id up again. An unknown id is ignored.
void Server::Impl::close_conn(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = *it->second;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  mark_stream_gone(id);
  conns.erase(it);
}

// Closes at most one connection and returns whether there is room. `force` closes one even below
// the limit. Trusted connections are passed over, so the result is false when no other is left.
bool Server::Impl::make_room(bool force) {
  if (!force && conns.size() < limits.max_connections) return true;
  // Whatever it is doing: one that holds a reply its client reads slowly,
  // or waits for its answer, makes way as well, or a crowd of them would
  // keep the page out until their replies time out.
  Conn* victim = nullptr;
  auto busy = [](const Conn& c) { return (c.state != Conn::Idle && c.state != Conn::Head) || !c.out.empty(); };
  for (auto& [id, c] : conns) {
    if (c->trusted) continue;
    if (!victim) {
      victim = c.get();
      continue;
    }
    const bool b = busy(*c), vb = busy(*victim);
    // One that is not busy goes before a busy one. Among busy ones the earliest opened goes, among
    // the others the one longest in its state: with one busy and two idle since second 5 and
    // second 3, the last goes.
    if (b != vb ? !b : b ? c->opened < victim->opened : c->since < victim->since) victim = c.get();
  }
  if (!victim) return false;
  close_conn(victim->id);
  return true;
}

void Server::Impl::accept_all() {
  // The listener stays ready while more wait: the rest come in the next
  // turn of the loop, after what the open connections sent.
  for (size_t taken = 0; taken < limits.accept_batch; ++taken) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Descriptors are handed out lowest first: one at the ceiling means
    // that every one below it is taken, and the connection may only stay
    // when an idle one makes way for it.
    const bool into_reserve = fd >= descriptor_ceiling;
    if (fd < 0 || (into_reserve && !make_room(true))) {
      // Any other error, such as EAGAIN when no connection waits, ends this batch.
      if (fd < 0 && errno != EMFILE && errno != ENFILE) return;
      if (fd >= 0) {
        ::close(fd);
      } else if (make_room(true)) {
        continue;
      }
      // Out of descriptors: an idle connection makes way, or the listener
      // rests for a moment instead of waking the loop without end.
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
      // The sweep puts the listener back once this time has passed.
      listener_paused_until = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    if (into_reserve) {
      // The connection moves into the descriptor that made way, so that the
      // ones at the ceiling stay free.
      int low = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (low >= 0 && low < fd) {
        ::close(fd);
        fd = low;
      } else if (low >= 0) {
        ::close(low);
      }
    } else if (!make_room()) {
      ::close(fd);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Conn>();
    // Events and actions name a connection by this id. A descriptor number is soon used again, and
    // a late answer could then reach the wrong client.
    c->id = next_id++;
    c->fd = fd;
    c->opened = c->since = c->last_write = Clock::now();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    // Must match what epoll was told, because `watch` skips the system call when the two are
    // equal.
    c->interest = ev.events;
    conns.emplace(c->id, std::move(c));
  }
}

void Server::Impl::run_actions() {
  std::vector<Action> todo;
  {
    std::lock_guard lock(mu);
    // Taken in one swap, so the lock is free while the actions run. A handler called from
    // `process` may post an answer, which needs the same mutex.
    todo.swap(actions);
  }
  for (auto& a : todo) {
    auto it = conns.find(a.conn);
    if (it == conns.end()) {
      // The flag may have been registered after the connection closed, so it is cleared here.
      if (a.kind == kStreamHead) mark_stream_gone(a.conn);
      continue;
    }
    Conn& c = *it->second;
    switch (a.kind) {
      case kSend:
        // Only a connection that waits for its answer takes one; a late or second reply is
        // dropped.
        if (c.state != Conn::Waiting) break;
        respond(c, std::move(a.response), false);
        process(c);
        break;
      case kStreamHead:
        if (c.state != Conn::Waiting) {
          mark_stream_gone(a.conn);
          break;
        }
        queue(c, head_of(a.response, 0, true, true));
        c.state = Conn::Streaming;
        // For a stream head the chunk field carries the heartbeat text, which `sweep` sends when
        // the stream is quiet.
        c.heartbeat = std::move(a.chunk);
        c.last_write = Clock::now();
        break;
      case kChunk: {
        // An empty chunk would be written with size 0, which ends a chunked body.
        if (c.state != Conn::Streaming || a.chunk.empty()) break;
        char size[32];
        // The size goes out in hexadecimal: 26 bytes are announced as "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", a.chunk.size());
        queue(c, size);
        queue(c, std::move(a.chunk));
        queue(c, "\r\n");
        c.last_write = Clock::now();
        // A client that reads more slowly than chunks are pushed is cut off, which bounds the
        // memory held for it. `c` is gone then, hence the `continue` past the flush.
        if (c.out_bytes > limits.max_stream_backlog) {
          close_conn(c.id);
          continue;
        }
        break;
      }
      case kCloseStream:
        if (c.state != Conn::Streaming) break;
        queue(c, "0\r\n\r\n");
        c.close_after_write = true;
        break;
    }
    if (conns.count(a.conn)) flush(c);
  }
}

// Goes on while a connection has unsent output. One that still waits for its handler does not hold
// it up.
void Server::Impl::drain(epoll_event* events, int capacity) {
  // Nothing new is taken: no connection, no request (see takes_input).
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
  run_actions();
  for (;;) {
    // The ids are copied because flush and close_conn can erase from the map during the walk.
    std::vector<uint64_t> ids;
    for (auto& [id, c] : conns) ids.push_back(id);
    bool pending = false;
    const auto now = Clock::now();
    for (auto id : ids) {
      auto it = conns.find(id);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      if (c.out.empty() || !flush(c)) continue;
      if (c.out.empty()) continue;
      // Counted from the last successful write, so a slow client that keeps reading is given its
      // time.
      if (now - c.last_write > limits.drain_stall) {
        close_conn(id);
        continue;
      }
      update_interest(c);
      pending = true;
    }
    if (!pending) return;
    // Woken when a socket takes more, or an answer comes in.
    const int n = ::epoll_wait(epoll_fd, events, capacity, 100);
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t v;
        while (::read(wake_fd, &v, sizeof v) > 0) {
        }
      } else if (id != kListenerId && (events[i].events & (EPOLLHUP | EPOLLERR))) {
        close_conn(id);
      }
    }
    run_actions();
  }
}

void Server::Impl::sweep() {
  auto now = Clock::now();
  if (listener_paused_until && now >= *listener_paused_until) {
    listener_paused_until.reset();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerId;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
  }
  // Collected first, since closing a connection inside the loop would invalidate its iterator.
  std::vector<uint64_t> expired;
  for (auto& [id, cp] : conns) {
    Conn& c = *cp;
    if (!c.out.empty() && now - c.last_write > limits.write_timeout) {
      expired.push_back(id);
      continue;
    }
    switch (c.state) {
      case Conn::Idle:
        if (c.out.empty() && now - c.since > limits.idle_timeout) expired.push_back(id);
        break;
      case Conn::Head:
      case Conn::Body:
        // Arriving bytes do not move the deadline, so a request sent in tiny pieces still runs out
        // of time.
        if (now > c.deadline) expired.push_back(id);
        break;
      case Conn::Streaming:
        if (c.out.empty() && now - c.last_write > limits.heartbeat && !c.heartbeat.empty()) {
          std::lock_guard lock(mu);
          // Goes through the actions like any other chunk; `run` calls run_actions right after the
          // sweep, so no wake is needed.
          actions.push_back(Action{id, kChunk, Response(), c.heartbeat});
        }
        break;
      // No time limit applies while the handler works on its answer.
      case Conn::Waiting: break;
    }
  }
  for (auto id : expired) close_conn(id);
}

// ---- Server -----------------------------------------------------------------

Server::Server(Limits limits, HeadCheck check, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->check = std::move(check);
  impl_->handler = std::move(handler);
}

std::shared_ptr<Server> Server::create(Limits limits, HeadCheck check, Handler handler) {
  std::shared_ptr<Server> s(new Server(limits, std::move(check), std::move(handler)));
  // Can be set only once a shared_ptr owns the server, hence not in the constructor. Each
  // Responder is made from it.
  s->impl_->self = s;
  return s;
}

Server::~Server() {
  for (auto& [id, c] : impl_->conns) ::close(c->fd);
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->epoll_fd >= 0) ::close(impl_->epoll_fd);
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

utils::Status Server::bind(const std::string& host, int port) {
  auto fail = [&](const std::string& what) {
    // Saved first, because the close and the text building below may change errno.
    int err = errno;
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
    std::string where = host + (port > 0 ? ":" + std::to_string(port) : "");
    return utils::Error::text("cannot listen on " + where + ": " + what + ": " + std::strerror(err));
  };
  // Every connection is a descriptor: allow as many as the system lets us.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  impl_->descriptor_ceiling = std::numeric_limits<int>::max();
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur < rlim_t(std::numeric_limits<int>::max())) {
    // At most half the limit is kept back. With 64 reserved, a limit of 1024 gives a ceiling of
    // 960, and a limit of 100 gives 50.
    const rlim_t kept = std::min<rlim_t>(impl_->limits.reserved_descriptors, files.rlim_cur / 2);
    impl_->descriptor_ceiling = int(files.rlim_cur - kept);
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) return fail("socket");
  // Address reuse only lets a restart take a port in TIME_WAIT; without
  // SO_REUSEPORT a port that another server holds stays refused.
  int yes = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    // inet_pton leaves errno alone for text that is no IPv4 address, so the message gets its
    // reason here. Host names such as "localhost" are not resolved.
    errno = EINVAL;
    return fail("address");
  }
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(impl_->listen_fd, SOMAXCONN) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket, because port 0 lets the system choose one.
  port_ = ntohs(addr.sin_port);

  impl_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->epoll_fd < 0 || impl_->wake_fd < 0) return fail("epoll");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerId;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->listen_fd, &ev);
  ev.data.u64 = kWakeId;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->wake_fd, &ev);
  return utils::ok_status();
}

void Server::run() {
  Impl& m = *impl_;
  epoll_event events[256];
  auto last_sweep = Clock::now();
  m.server_thread.store(std::this_thread::get_id());
  {
    std::lock_guard lock(m.done_mu);
    m.running = true;
  }
  while (!m.stopping.load()) {
    // The timeout lets the sweep run even when nothing happens on the sockets.
    int n = ::epoll_wait(m.epoll_fd, events, 256, 250);
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kListenerId) {
        m.accept_all();
      } else if (id == kWakeId) {
        uint64_t v;
        // The first read resets the counter and the next one fails, which ends the loop.
        while (::read(m.wake_fd, &v, sizeof v) > 0) {
        }
      } else {
        m.on_event(id, events[i].events);
      }
    }
    // Runs after the wake counter is read. The other way round, an answer posted in between could
    // lose its wake and wait for the timeout.
    m.run_actions();
    auto now = Clock::now();
    if (now - last_sweep > std::chrono::milliseconds(200)) {
      last_sweep = now;
      m.sweep();
      m.run_actions();
    }
  }
  m.drain(events, 256);
  std::vector<uint64_t> ids;
  for (auto& [id, c] : m.conns) ids.push_back(id);
  for (auto id : ids) m.close_conn(id);
  std::lock_guard lock(m.done_mu);
  m.drained = true;
  m.done_cv.notify_all();
}

void Server::stop() {
  // Set before the wake, so that the loop finds the flag when it comes round.
  impl_->stopping.store(true);
  impl_->wake();
}

void Server::stop_and_drain() {
  stop();
  // On the loop's own thread the wait could never end, as that thread has to do the draining.
  if (impl_->server_thread.load() == std::this_thread::get_id()) return;
  std::unique_lock lock(impl_->done_mu);
  if (!impl_->running) return;
  impl_->done_cv.wait(lock, [&] { return impl_->drained; });
}

void Server::post(uint64_t conn, int kind, Response r, std::string chunk) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->actions.push_back(Action{conn, kind, std::move(r), std::move(chunk)});
  }
  impl_->wake();
}

// ---- Responder and Stream ---------------------------------------------------

Responder::~Responder() {
  // A handler that drops its Responder unanswered still gets its client a reply. After send or
  // start_stream the pointer is empty and nothing is posted.
  if (auto s = server_.lock()) s->post(conn_, kSend, Response::text(500, "no answer"), {});
}

void Responder::send(Response r) {
  auto s = server_.lock();
  server_.reset();
  if (s) s->post(conn_, kSend, std::move(r), {});
}

std::shared_ptr<Stream> Responder::start_stream(Response head, std::string heartbeat) {
  auto s = server_.lock();
  server_.reset();
  // With the server gone the flag starts out false: the caller still gets a Stream, but each push
  // on it returns false.
  auto alive = std::make_shared<std::atomic<bool>>(s != nullptr);
  auto stream = std::shared_ptr<Stream>(new Stream(s, conn_, alive));
  if (s) {
    {
      std::lock_guard lock(s->impl_->mu);
      // Registered before the head is posted, so that run_actions can find and clear the flag if
      // the connection has already closed.
      s->impl_->stream_alive[conn_] = alive;
    }
    s->post(conn_, kStreamHead, std::move(head), std::move(heartbeat));
  }
  return stream;
}

// True means that the chunk was handed to the loop, not that the client received it.
bool Stream::push(std::string chunk) {
  if (!alive_->load()) return false;
  auto s = server_.lock();
  if (!s) return false;
  s->post(conn_, kChunk, Response(), std::move(chunk));
  return true;
}

void Stream::close() {
  // The exchange lets only the first call post the end. Chunks pushed earlier are ahead of it in
  // the actions and still go out.
  if (!alive_->exchange(false)) return;
  if (auto s = server_.lock()) s->post(conn_, kCloseStream, Response(), {});
}

bool Stream::open() const { return alive_->load(); }

}  // namespace platform::http
