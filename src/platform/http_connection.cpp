// Each connection's state machine: Idle → Head → Body → Waiting (the
// handler has the request) → Idle again, or Streaming for an event stream.
// Requests are read and taken one at a time; replies are written from
// their parts as the socket takes them.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/http_parse.hpp"
#include "platform/http_server_impl.hpp"

namespace platform::http {

using detail::lower;
using detail::parse_head;
using detail::reason;

void Server::Impl::watch(Conn& c, uint32_t events) {
  if (c.interest == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
  c.interest = events;
}

bool Server::Impl::takes_input(const Conn& c) const {
  if (c.read_closed || c.state == Conn::Waiting || stopping.load()) return false;
  return c.state != Conn::Idle || c.out.empty();
}

void Server::Impl::update_interest(Conn& c) {
  uint32_t ev = 0;
  if (takes_input(c)) ev |= EPOLLIN | EPOLLRDHUP;
  if (!c.out.empty()) ev |= EPOLLOUT;
  watch(c, ev);
}

void Server::Impl::queue(Conn& c, std::string bytes) {
  if (bytes.empty()) return;
  if (c.out.empty()) c.last_write = Clock::now();
  c.out_bytes += bytes.size();
  c.out.push_back(Piece{std::move(bytes), {}, nullptr, false});
}

void Server::Impl::queue_borrowed(Conn& c, std::string_view bytes, std::shared_ptr<const void> keep) {
  if (bytes.empty()) return;
  if (c.out.empty()) c.last_write = Clock::now();
  c.out_bytes += bytes.size();
  c.out.push_back(Piece{std::string(), bytes, std::move(keep), true});
}

std::string Server::Impl::head_of(const Response& r, size_t length, bool keep_alive, bool chunked) {
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  h += "Content-Type: " + r.content_type + "\r\n";
  if (chunked) h += "Transfer-Encoding: chunked\r\n";
  else h += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
  if (!keep_alive) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

void Server::Impl::respond(Conn& c, Response r, bool body_unread) {
  // A client that sends no more has its last reply closed behind it.
  bool keep = c.keep_alive && !body_unread && !(c.read_closed && c.in.empty());
  size_t length = r.prefix.size() + r.body.size() + r.shared_body.size() + r.suffix.size();
  for (const auto& part : r.parts) length += part.size();
  queue(c, head_of(r, length, keep, false) + r.prefix);
  queue(c, std::move(r.body));
  queue_borrowed(c, r.shared_body, std::move(r.shared_owner));
  for (auto& part : r.parts) queue(c, std::move(part));
  queue(c, std::move(r.suffix));
  c.req = Request();
  c.state = Conn::Idle;
  c.since = Clock::now();
  if (!keep) c.close_after_write = true;
}

bool Server::Impl::flush(Conn& c) {
  for (;;) {
    if (!write_out(c)) return false;
    if (c.out.empty() && c.close_after_write) {
      ::shutdown(c.fd, SHUT_WR);
      close_conn(c.id);
      return false;
    }
    // The replies are out: a request that came in behind them is taken now
    // (none once the server stops).
    if (!c.out.empty() || c.state != Conn::Idle || c.in.empty() || stopping.load()) break;
    process(c);
    if (c.out.empty()) break;
  }
  // A client that sends no more is let go once nothing it sent waits for
  // an answer (what is left of a request can never be whole).
  if (c.read_closed && c.out.empty() && c.state != Conn::Waiting) {
    close_conn(c.id);
    return false;
  }
  update_interest(c);
  return true;
}

bool Server::Impl::write_out(Conn& c) {
  while (!c.out.empty()) {
    iovec iov[16];
    int n = 0;
    for (auto it = c.out.begin(); it != c.out.end() && n < 16; ++it, ++n) {
      size_t off = n == 0 ? c.out_off : 0;
      const std::string_view bytes = it->bytes();
      iov[n].iov_base = const_cast<char*>(bytes.data()) + off;
      iov[n].iov_len = bytes.size() - off;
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
      size_t avail = c.out.front().bytes().size() - c.out_off;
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
  return true;
}

bool Server::Impl::read_in(Conn& c) {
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
      // The client has shut its side after what it sent: the requests it
      // sent whole are still answered, and `flush` closes the connection
      // once nothing waits for an answer. A stream ends at once.
      if (c.state == Conn::Streaming) {
        close_conn(c.id);
        return false;
      }
      c.read_closed = true;
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno == EINTR) continue;
    close_conn(c.id);
    return false;
  }
}

void Server::Impl::refuse(Conn& c, int status, const char* text) {
  c.keep_alive = false;
  respond(c, Response::text(status, text), true);
  c.in.clear();
}

void Server::Impl::process(Conn& c) {
  while (true) {
    // The next request waits until the replies before it are written.
    if (c.state == Conn::Idle && !c.out.empty()) return;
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
        req.trusted = false;
        if (auto no = check(req)) {
          bool unread = length > 0;
          if (unread) c.keep_alive = false;
          respond(c, std::move(*no), unread);
          if (unread) c.in.clear();
          return;
        }
      }
      if (req.trusted) c.trusted = true;
      if (length > limits.max_body) return refuse(c, 413, "payload too large");
      const std::string* expect = req.header("expect");
      if (expect && lower(*expect) == "100-continue" && length > 0) queue(c, "HTTP/1.1 100 Continue\r\n\r\n");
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

void Server::Impl::on_event(uint64_t id, uint32_t events) {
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
    if (!takes_input(c)) return;
    if (!read_in(c)) return;
    process(c);
    if (conns.count(id)) flush(c);
  }
}

}  // namespace platform::http
