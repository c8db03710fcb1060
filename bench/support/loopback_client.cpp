/*
 * Sends one POST at a time over a blocking IPv4 loopback socket and parses the reply by hand. Both
 * public calls go through call_into, which connects on demand, passes the request to exchange and,
 * if that fails, drops the connection and tries once more. The calls share fd_, where -1 means no
 * connection, and pending_, which belongs to that connection and is cleared with it. Nothing is
 * locked, so an instance serves one thread at a time.
 */
#include "loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace bench {

LoopbackClient::~LoopbackClient() { drop(); }

void LoopbackClient::drop() {
  // Bytes in pending_ came from this stream; kept, they would be parsed as the start of the next
  // connection's first reply.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

bool LoopbackClient::connect_once() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    drop();
    return false;
  }
  // Nagle's algorithm could otherwise hold back a small last segment until earlier data is
  // acknowledged, and that wait would show in the timings.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

std::string LoopbackClient::call(const std::string& command, const std::string& json_args) {
  std::string body;
  call_into(command, json_args, body);
  return body;
}

std::string_view LoopbackClient::call_view(const std::string& command, const std::string& json_args) {
  call_into(command, json_args, kept_);
  return kept_;
}

void LoopbackClient::call_into(const std::string& command, const std::string& json_args, std::string& body) {
  body.clear();
  std::string request = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nAuthorization: Bearer " + token_ +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json_args.size()) +
                        "\r\n\r\n" + json_args;
  // A kept-alive connection the server has closed meanwhile is opened anew
  // once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !connect_once()) return;
    if (exchange(request, body)) return;
    drop();
  }
  body.clear();
}

bool LoopbackClient::exchange(const std::string& request, std::string& body) {
  for (size_t done = 0; done < request.size();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; a SIGPIPE would end
    // the process before the retry.
    const ssize_t n = ::send(fd_, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  // The head.
  std::string head = std::move(pending_);
  pending_.clear();
  size_t end;
  char buf[1 << 16];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    head.append(buf, size_t(n));
  }
  const bool ok = head.compare(0, 12, "HTTP/1.1 200") == 0;
  std::string lower(head, 0, end);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  // The 17 skipped below is the length of this search text, CR and LF included.
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  const size_t length = size_t(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
  // The body, read into its own buffer of the announced size.
  body.resize(length);
  // With the blank line at 96 and 300 bytes read, 200 belong to the body; if 150 were announced,
  // the other 50 go to pending_.
  const size_t have = std::min(length, head.size() - end - 4);
  std::memcpy(body.data(), head.data() + end + 4, have);
  if (head.size() - end - 4 > length) pending_ = head.substr(end + 4 + length);
  for (size_t got = have; got < length;) {
    const ssize_t n = ::recv(fd_, body.data() + got, length - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  // The body of another status is still read to its end, so the connection stays in step;
  // returning true avoids a retry.
  if (!ok) body.clear();
  return true;
}

}  // namespace bench
