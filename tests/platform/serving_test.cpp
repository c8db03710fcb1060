// The page's assets over the loopback server: the encoding a client accepts,
// and a client that sends many requests at once and reads slowly.
#include <arpa/inet.h>
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/assets.hpp"
#include "support/korvel_server.hpp"
#include "support/test_support.hpp"

using testing_support::TempDir;

namespace {

struct Served {
  Served() : app(data.path(), options()) {}
  static testing_support::ServeOptions options() {
    testing_support::ServeOptions o;
    o.program = PLATFORM_TEST_APP;
#ifdef __SANITIZE_ADDRESS__
    // The server's memory, not AddressSanitizer's quarantine of freed
    // blocks (256 MB by default), is what the tests weigh.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=4:thread_local_quarantine_size_kb=256";
#endif
    return o;
  }
  TempDir data{"korvel-serving"};
  testing_support::KorvelServer app;
};

// The page's script, as the page names it.
std::string script_path() {
  auto page = platform::assets::decompress_entry("/index.html");
  std::smatch m;
  if (!page || !std::regex_search(*page, m, std::regex(R"re(src="(/assets/index-[A-Za-z0-9_-]+\.js)")re"))) return "";
  return m[1];
}

std::string unbrotli(const std::string& in, size_t size) {
  std::string out(size, '\0');
  size_t n = size;
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "not brotli";
  out.resize(n);
  return out;
}

// Resident memory of a process, KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

TEST(Serving, AssetsAreSentAsStoredToClientsThatAcceptBrotli) {
  Served s;
  ASSERT_TRUE(s.app.up()) << s.app.process().stderr_text();
  const std::string script = script_path();
  ASSERT_FALSE(script.empty());
  const auto stored = platform::assets::find(script);
  ASSERT_TRUE(stored);
  const std::string plain = *platform::assets::decompress_entry(stored->key);
  struct Case {
    const char* accept;  // nullptr: no Accept-Encoding
    bool brotli;
  };
  const Case cases[] = {
      {"gzip, deflate, br", true},
      {"br", true},
      {"BR;Q=1", true},
      {"br;q=0.5, gzip", true},
      {"*", true},
      {"gzip, *;q=0.1", true},
      {nullptr, false},
      {"", false},
      {"gzip, deflate", false},
      {"identity", false},
      {"br;q=0", false},
      {"br; q=0.000, *", false},
      {"*;q=0", false},
      {"*, br;q=0", false},
      {"brotli, xbr", false},
  };
  auto c = s.app.client();
  c.set_decompress(false);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.accept ? k.accept : "(none)");
    httplib::Headers h;
    if (k.accept) h.emplace("Accept-Encoding", k.accept);
    auto res = c.Get(script.c_str(), h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript");
    EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
    if (k.brotli) {
      EXPECT_EQ(res->get_header_value("Content-Encoding"), "br");
      EXPECT_EQ(res->body, std::string(stored->brotli)) << "the stored bytes";
      EXPECT_EQ(unbrotli(res->body, stored->raw_size), plain);
    } else {
      EXPECT_FALSE(res->has_header("Content-Encoding"));
      EXPECT_EQ(res->body, plain);
    }
  }
  // The page and its fallbacks keep their type; a miss is still a 500.
  auto page = c.Get("/settings", httplib::Headers{{"Accept-Encoding", "br"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(unbrotli(page->body, 1 << 20), *platform::assets::decompress_entry("/index.html"));
}

// Sends `n` copies of `request` in one go on one connection, reads nothing
// for a while, then reads the replies in small pieces: the number that came
// whole and in order (each the status 200 with `body`), and how much the
// server grew meanwhile (KiB of resident memory).
struct Pipelined {
  int whole = 0;
  long grown_kib = 0;
};
Pipelined pipeline(testing_support::KorvelServer& app, const std::string& request, int n, const std::string& body) {
  Pipelined out;
  const long before = rss_kib(app.pid());
  std::string requests;
  for (int i = 0; i < n; ++i) requests += request;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(app.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return ::close(fd), out;
  std::thread writer([&] {
    for (size_t done = 0; done < requests.size();) {
      ssize_t w = ::send(fd, requests.data() + done, requests.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return;
      done += size_t(w);
    }
  });
  long most = before;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    most = std::max(most, rss_kib(app.pid()));
  }
  std::string in;
  auto fill = [&](size_t want) {
    char buf[16 * 1024];
    while (in.size() < want) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return false;
      in.append(buf, size_t(r));
    }
    return true;
  };
  for (int i = 0; i < n; ++i) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!fill(in.size() + 1)) break;
    if (end == std::string::npos) break;
    const std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) break;
    const size_t length = std::stoul(head.substr(at + 16));
    if (!fill(length)) break;
    if (head.rfind("HTTP/1.1 200", 0) == 0 && length == body.size() && in.compare(0, length, body) == 0) ++out.whole;
    in.erase(0, length);
    if (i % 20 == 0) most = std::max(most, rss_kib(app.pid()));
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  out.grown_kib = most - before;
  return out;
}

// A client sends hundreds of requests at once and reads slowly: the server
// takes a connection's next request only once the reply before it is
// written, and sends one copy of an asset to all who ask for it at once, so
// it holds about one reply whatever the pace of either side; every reply
// arrives whole and in order. Unbounded, the replies queued would take 200
// times a reply of half a megabyte or more (over 100 MB).
TEST(Serving, APipeliningClientThatReadsSlowlyIsAnsweredOneReplyAtATime) {
  Served s;
  ASSERT_TRUE(s.app.up()) << s.app.process().stderr_text();
  const std::string script = script_path();
  ASSERT_FALSE(script.empty());
  const std::string plain = *platform::assets::decompress_entry(platform::assets::find(script)->key);
  ASSERT_GT(plain.size(), size_t{500'000});
  // Warm: the figures compare with a server that has answered each once.
  const size_t big = 512 * 1024;
  const std::string args = "{\"n\":" + std::to_string(big) + "}";
  ASSERT_TRUE(s.app.client().Get(script.c_str()));
  ASSERT_EQ(s.app.call("big", Json::parse(args))["ok"].get<std::string>().size(), big);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.app.port) + "\r\n";
  struct Case {
    const char* what;
    std::string request, body;
  };
  const Case cases[] = {
      {"the script", "GET " + script + " HTTP/1.1\r\n" + host + "Accept-Encoding: identity\r\n\r\n", plain},
      {"a call with a large reply",
       "POST /ipc/big HTTP/1.1\r\n" + host + "Authorization: Bearer " + s.app.token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(args.size()) + "\r\n\r\n" + args,
       "{\"ok\":\"" + std::string(big, 'k') + "\"}"},
  };
  for (const auto& k : cases) {
    const int n = 200;
    auto r = pipeline(s.app, k.request, n, k.body);
    EXPECT_EQ(r.whole, n) << k.what;
    EXPECT_LT(r.grown_kib, 32 * 1024) << k.what << ": the server grew by " << r.grown_kib / 1024 << " MiB";
  }
}

namespace {

// A loopback connection with a small receive buffer, so that the kernel
// holds little of a reply that its reader has not taken.
int connect_small(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return ::close(fd), -1;
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

std::string big_then_exit(const testing_support::KorvelServer& app, size_t n) {
  const std::string args = "{\"n\":" + std::to_string(n) + "}";
  return "POST /ipc/big_then_exit HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port) +
         "\r\nAuthorization: Bearer " + app.token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(args.size()) + "\r\n\r\n" + args;
}

}  // namespace

// The process ends right after its reply; the client takes the reply in
// small pieces, far slower than the socket could carry it. As long as it
// keeps taking some, the reply is written out whole before the process
// ends, however long that takes.
TEST(ProcessEnd, AReplyReadSlowlyIsWrittenOutWholeBeforeTheProcessEnds) {
  Served s;
  ASSERT_TRUE(s.app.up()) << s.app.process().stderr_text();
  const size_t n = size_t{16} << 20;
  int fd = connect_small(s.app.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, big_then_exit(s.app, n)));
  std::string in;
  char buf[64 * 1024];
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    in.append(buf, size_t(r));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  const size_t body = in.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(in.size() - body - 4, n + 9) << "the whole reply";
  EXPECT_EQ(in.compare(body + 4, 8, "{\"ok\":\"k"), 0);
  EXPECT_EQ(s.app.process().wait(std::chrono::seconds(60)), 4);
}

// A client that takes nothing of its reply does not keep the process from
// ending.
TEST(ProcessEnd, AReplyNobodyReadsDoesNotKeepTheProcess) {
  Served s;
  ASSERT_TRUE(s.app.up()) << s.app.process().stderr_text();
  int fd = connect_small(s.app.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, big_then_exit(s.app, size_t{64} << 20)));
  EXPECT_EQ(s.app.process().wait(std::chrono::seconds(120)), 4);
  ::close(fd);
}

// A client that shuts its side of the connection right after its requests
// (as `printf … | nc -N` does) still gets an answer to every request it
// sent whole, in order, and then the end of the connection; what it sent of
// a request that can never be whole gets no answer, and the connection
// ends at once.
TEST(Serving, AClientThatShutsItsSideAfterItsRequestsIsAnswered) {
  Served s;
  ASSERT_TRUE(s.app.up()) << s.app.process().stderr_text();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.app.port) + "\r\n";
  const std::string args = "{\"n\":100000}";
  const std::string call = "POST /ipc/big HTTP/1.1\r\n" + host + "Authorization: Bearer " + s.app.token +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(args.size()) +
                           "\r\n\r\n" + args;
  const std::string page = "GET / HTTP/1.1\r\n" + host + "Accept-Encoding: identity\r\n\r\n";
  struct Case {
    const char* what;
    std::string sent;
    int answers;
  };
  const Case cases[] = {
      {"one call", call, 1},
      {"a call, the page and a call", call + page + call, 3},
      {"a call and half a head", call + "GET / HTTP/1.1\r\nHo", 1},
      {"half a body", call.substr(0, call.size() - 3), 0},
  };
  for (const auto& k : cases) {
    int fd = connect_small(s.app.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, k.sent));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string in;
    char buf[64 * 1024];
    ssize_t r;
    while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, size_t(r));
    EXPECT_EQ(r, 0) << k.what << ": the connection ends";
    ::close(fd);
    int answers = 0;
    for (size_t at = 0; (at = in.find("HTTP/1.1 200 ", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, k.answers) << k.what;
    if (k.answers > 0) {
      EXPECT_NE(in.find("\"ok\":\"" + std::string(100000, 'k') + "\""), std::string::npos) << k.what;
    }
  }
  EXPECT_TRUE(s.app.running());
}
