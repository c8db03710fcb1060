#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform::http {

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;

enum ActionKind { kSend, kStreamHead, kChunk, kCloseStream };

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space = true) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Why a head cannot be read; 0 when it can.
int parse_head(std::string_view head, Request& req, size_t& content_length, bool& keep_alive) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s1 == 0 || s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos) return 400;
  req.method = std::string(line.substr(0, s1));
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  std::string_view version = line.substr(s2 + 1);
  if (target.empty() || target[0] != '/') return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 400;
  keep_alive = version == "HTTP/1.1";
  size_t q = target.find('?');
  req.path = percent_decode(target.substr(0, q), false);
  req.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));

  std::optional<size_t> length;
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    if (h.empty()) continue;
    size_t colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos || h[0] == ' ' || h[0] == '\t') return 400;
    std::string name = lower(std::string(h.substr(0, colon)));
    if (name.find_first_of(" \t") != std::string::npos) return 400;
    std::string value = trim(h.substr(colon + 1));
    if (name == "content-length") {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) return 400;
      size_t n = std::stoull(value);
      if (length && *length != n) return 400;
      length = n;
    } else if (name == "transfer-encoding") {
      return 501;
    } else if (name == "connection") {
      std::string v = lower(value);
      if (v.find("close") != std::string::npos) keep_alive = false;
      if (v.find("keep-alive") != std::string::npos) keep_alive = true;
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  content_length = length.value_or(0);
  return 0;
}


}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::optional<std::string> Request::param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    if (percent_decode(part.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Response Response::text(int status, std::string body, std::string type) {
  Response r;
  r.status = status;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

// ---- connections ------------------------------------------------------------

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
  Clock::time_point since;       // start of the current state
  Clock::time_point deadline;    // Head and Body
  Clock::time_point last_write;  // progress of the output, or the last chunk of a stream
  std::deque<std::string> out;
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
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t next_id = 2;
  std::mutex mu;
  std::vector<Action> actions;
  std::unordered_map<uint64_t, std::shared_ptr<std::atomic<bool>>> stream_alive;  // under mu

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void watch(Conn& c, uint32_t events) {
    if (c.interest == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.interest = events;
  }

  // While a reply is being made nothing is read: what the client sends next
  // waits in the socket (a reset still shows as EPOLLERR or EPOLLHUP).
  void update_interest(Conn& c) {
    uint32_t ev = 0;
    if (c.state != Conn::Waiting) ev |= EPOLLIN | EPOLLRDHUP;
    if (!c.out.empty()) ev |= EPOLLOUT;
    watch(c, ev);
  }

  void mark_stream_gone(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = stream_alive.find(id);
    if (it == stream_alive.end()) return;
    it->second->store(false);
    stream_alive.erase(it);
  }

  void close_conn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    mark_stream_gone(id);
    conns.erase(it);
  }

  // Connections beyond the limit push out the one that has waited longest
  // without a request in progress.
  bool make_room(bool force = false) {
    if (!force && conns.size() < limits.max_connections) return true;
    Conn* oldest = nullptr;
    for (auto& [id, c] : conns)
      if ((c->state == Conn::Idle || c->state == Conn::Head) && c->out.empty() &&
          (!oldest || c->since < oldest->since))
        oldest = c.get();
    if (!oldest) return false;
    close_conn(oldest->id);
    return true;
  }

  void accept_all() {
    while (true) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EMFILE && errno != ENFILE) return;
        // Out of descriptors: an idle connection makes way, or the listener
        // rests for a moment instead of waking the loop without end.
        if (make_room(true)) continue;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
        listener_paused_until = Clock::now() + std::chrono::milliseconds(100);
        return;
      }
      if (!make_room()) {
        ::close(fd);
        continue;
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_unique<Conn>();
      c->id = next_id++;
      c->fd = fd;
      c->since = c->last_write = Clock::now();
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = c->id;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      c->interest = ev.events;
      conns.emplace(c->id, std::move(c));
    }
  }

  void queue(Conn& c, std::string bytes) {
    if (bytes.empty()) return;
    if (c.out.empty()) c.last_write = Clock::now();
    c.out_bytes += bytes.size();
    c.out.push_back(std::move(bytes));
  }

  std::string head_of(const Response& r, size_t length, bool keep_alive, bool chunked) {
    std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    h += "Content-Type: " + r.content_type + "\r\n";
    if (chunked)
      h += "Transfer-Encoding: chunked\r\n";
    else
      h += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
    if (!keep_alive) h += "Connection: close\r\n";
    h += "\r\n";
    return h;
  }

  // Writes a response; the connection then takes its next request, or
  // closes when the request asked for it or its body was left unread.
  void respond(Conn& c, Response r, bool body_unread) {
    bool keep = c.keep_alive && !body_unread;
    size_t length = r.prefix.size() + r.body.size() + r.suffix.size();
    for (const auto& part : r.parts) length += part.size();
    queue(c, head_of(r, length, keep, false) + r.prefix);
    queue(c, std::move(r.body));
    for (auto& part : r.parts) queue(c, std::move(part));
    queue(c, std::move(r.suffix));
    c.req = Request();
    c.state = Conn::Idle;
    c.since = Clock::now();
    if (!keep) c.close_after_write = true;
  }

  // Returns false when the connection was closed.
  bool flush(Conn& c) {
    while (!c.out.empty()) {
      iovec iov[16];
      int n = 0;
      for (auto it = c.out.begin(); it != c.out.end() && n < 16; ++it, ++n) {
        size_t off = n == 0 ? c.out_off : 0;
        iov[n].iov_base = const_cast<char*>(it->data()) + off;
        iov[n].iov_len = it->size() - off;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      ssize_t w = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        close_conn(c.id);
        return false;
      }
      c.last_write = Clock::now();
      size_t left = static_cast<size_t>(w);
      c.out_bytes -= left;
      while (left > 0) {
        size_t avail = c.out.front().size() - c.out_off;
        if (left >= avail) {
          left -= avail;
          c.out.pop_front();
          c.out_off = 0;
        } else {
          c.out_off += left;
          left = 0;
        }
      }
    }
    if (c.out.empty() && c.close_after_write) {
      ::shutdown(c.fd, SHUT_WR);
      close_conn(c.id);
      return false;
    }
    update_interest(c);
    return true;
  }

  // Reads what has arrived; false when the connection was closed.
  bool read_in(Conn& c) {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (c.state == Conn::Streaming) continue;  // a stream takes no input
        if (c.state == Conn::Idle && c.in.empty()) {
          c.state = Conn::Head;
          c.since = Clock::now();
          c.deadline = c.since + limits.head_timeout;
        }
        c.in.append(buf, static_cast<size_t>(n));
        if (c.state == Conn::Waiting || c.in.size() > limits.max_head + c.body_len) return true;
        continue;
      }
      if (n == 0) {
        close_conn(c.id);
        return false;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      close_conn(c.id);
      return false;
    }
  }

  void refuse(Conn& c, int status, const char* text) {
    c.keep_alive = false;
    respond(c, Response::text(status, text), true);
    c.in.clear();
  }

  // Takes the requests that have arrived, one at a time.
  void process(Conn& c) {
    while (true) {
      if (c.state == Conn::Idle && !c.in.empty()) {
        c.state = Conn::Head;
        c.since = Clock::now();
        c.deadline = c.since + limits.head_timeout;
      }
      if (c.state == Conn::Head) {
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (c.in.size() > limits.max_head) refuse(c, 431, "request head too large");
          return;
        }
        if (end > limits.max_head) return refuse(c, 431, "request head too large");
        Request req;
        size_t length = 0;
        bool keep = true;
        int bad = parse_head(std::string_view(c.in).substr(0, end), req, length, keep);
        c.in.erase(0, end + 4);
        if (bad) return refuse(c, bad, bad == 501 ? "chunked bodies are not accepted" : "bad request");
        c.keep_alive = keep;
        if (check) {
          if (auto no = check(req)) {
            bool unread = length > 0;
            if (unread) c.keep_alive = false;
            respond(c, std::move(*no), unread);
            if (unread) c.in.clear();
            return;
          }
        }
        if (length > limits.max_body) return refuse(c, 413, "payload too large");
        const std::string* expect = req.header("expect");
        if (expect && lower(*expect) == "100-continue" && length > 0)
          queue(c, "HTTP/1.1 100 Continue\r\n\r\n");
        c.req = std::move(req);
        c.body_len = length;
        c.state = Conn::Body;
        auto allowance = std::chrono::milliseconds(length * 1000 / (limits.min_body_rate ? limits.min_body_rate : 1));
        c.deadline = Clock::now() + limits.body_timeout + allowance;
      }
      if (c.state == Conn::Body) {
        if (c.in.size() < c.body_len) {
          c.in.reserve(c.body_len);
          return;
        }
        if (c.in.size() == c.body_len) {
          c.req.body = std::move(c.in);
          c.in = std::string();
        } else {
          c.req.body = c.in.substr(0, c.body_len);
          c.in.erase(0, c.body_len);
        }
        c.body_len = 0;
        c.state = Conn::Waiting;
        c.since = Clock::now();
        Request req = std::move(c.req);
        c.req = Request();
        if (handler) handler(std::move(req), Responder(self, c.id));
        // The handler may have answered at once.
        if (c.state == Conn::Waiting || c.state == Conn::Streaming) return;
        continue;
      }
      return;
    }
  }

  void on_event(uint64_t id, uint32_t events) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    if (events & EPOLLOUT) {
      if (!flush(c)) return;
    }
    if (events & (EPOLLHUP | EPOLLERR)) {
      close_conn(id);
      return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP)) {
      if (c.state == Conn::Waiting) return;
      if (!read_in(c)) return;
      process(c);
      if (conns.count(id)) flush(c);
    }
  }

  void run_actions() {
    std::vector<Action> todo;
    {
      std::lock_guard lock(mu);
      todo.swap(actions);
    }
    for (auto& a : todo) {
      auto it = conns.find(a.conn);
      if (it == conns.end()) {
        if (a.kind == kStreamHead) mark_stream_gone(a.conn);
        continue;
      }
      Conn& c = *it->second;
      switch (a.kind) {
        case kSend:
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
          c.heartbeat = std::move(a.chunk);
          c.last_write = Clock::now();
          break;
        case kChunk: {
          if (c.state != Conn::Streaming || a.chunk.empty()) break;
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", a.chunk.size());
          queue(c, size);
          queue(c, std::move(a.chunk));
          queue(c, "\r\n");
          c.last_write = Clock::now();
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

  void sweep() {
    auto now = Clock::now();
    if (listener_paused_until && now >= *listener_paused_until) {
      listener_paused_until.reset();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerId;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
    }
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
          if (now > c.deadline) expired.push_back(id);
          break;
        case Conn::Streaming:
          if (c.out.empty() && now - c.last_write > limits.heartbeat && !c.heartbeat.empty()) {
            std::lock_guard lock(mu);
            actions.push_back(Action{id, kChunk, Response(), c.heartbeat});
          }
          break;
        case Conn::Waiting:
          break;
      }
    }
    for (auto id : expired) close_conn(id);
  }

  std::weak_ptr<Server> self;
};

// ---- Server -----------------------------------------------------------------

Server::Server(Limits limits, HeadCheck check, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->check = std::move(check);
  impl_->handler = std::move(handler);
}

std::shared_ptr<Server> Server::create(Limits limits, HeadCheck check, Handler handler) {
  std::shared_ptr<Server> s(new Server(limits, std::move(check), std::move(handler)));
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
    errno = EINVAL;
    return fail("address");
  }
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(impl_->listen_fd, SOMAXCONN) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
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
    int n = ::epoll_wait(m.epoll_fd, events, 256, 250);
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kListenerId) {
        m.accept_all();
      } else if (id == kWakeId) {
        uint64_t v;
        while (::read(m.wake_fd, &v, sizeof v) > 0) {
        }
      } else {
        m.on_event(id, events[i].events);
      }
    }
    m.run_actions();
    auto now = Clock::now();
    if (now - last_sweep > std::chrono::milliseconds(200)) {
      last_sweep = now;
      m.sweep();
      m.run_actions();
    }
  }
  // Replies given before the stop still reach their clients: the last
  // actions are run and what is queued is written out for a short while
  // (a client that does not read is not waited for).
  m.run_actions();
  const auto until = Clock::now() + std::chrono::milliseconds(1000);
  for (;;) {
    std::vector<uint64_t> ids;
    for (auto& [id, c] : m.conns)
      if (!c->out.empty()) ids.push_back(id);
    for (auto id : ids)
      if (auto it = m.conns.find(id); it != m.conns.end()) m.flush(*it->second);
    bool pending = false;
    for (auto& [id, c] : m.conns) pending = pending || !c->out.empty();
    if (!pending || Clock::now() >= until) break;
    ::epoll_wait(m.epoll_fd, events, 256, 10);
    m.run_actions();
  }
  std::vector<uint64_t> ids;
  for (auto& [id, c] : m.conns) ids.push_back(id);
  for (auto id : ids) m.close_conn(id);
  std::lock_guard lock(m.done_mu);
  m.drained = true;
  m.done_cv.notify_all();
}

void Server::stop() {
  impl_->stopping.store(true);
  impl_->wake();
}

void Server::stop_and_drain(std::chrono::milliseconds limit) {
  stop();
  if (impl_->server_thread.load() == std::this_thread::get_id()) return;
  std::unique_lock lock(impl_->done_mu);
  if (!impl_->running) return;
  impl_->done_cv.wait_for(lock, limit, [&] { return impl_->drained; });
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
  auto alive = std::make_shared<std::atomic<bool>>(s != nullptr);
  auto stream = std::shared_ptr<Stream>(new Stream(s, conn_, alive));
  if (s) {
    {
      std::lock_guard lock(s->impl_->mu);
      s->impl_->stream_alive[conn_] = alive;
    }
    s->post(conn_, kStreamHead, std::move(head), std::move(heartbeat));
  }
  return stream;
}

bool Stream::push(std::string chunk) {
  if (!alive_->load()) return false;
  auto s = server_.lock();
  if (!s) return false;
  s->post(conn_, kChunk, Response(), std::move(chunk));
  return true;
}

void Stream::close() {
  if (!alive_->exchange(false)) return;
  if (auto s = server_.lock()) s->post(conn_, kCloseStream, Response(), {});
}

bool Stream::open() const { return alive_->load(); }

}  // namespace platform::http
