// The real korvel binary's loopback transport under misbehaving clients:
// oversized, unauthorised, slow, idle and deeply nested requests, a port
// that is already taken, and kills in the middle of writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "image_helpers/encode.hpp"
#include "support/korvel_server.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using testing_support::KorvelServer;

// A plain TCP client, to send exactly the bytes a test needs.
class Socket {
 public:
  // `receive_buffer`: the size of the socket's receive buffer (0: the
  // system's), set before it connects.
  explicit Socket(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes, `until` appears or the time is up.
  std::string read(std::chrono::milliseconds timeout, const std::string& until = "") {
    std::string got;
    auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
      if (!until.empty() && got.find(until) != std::string::npos) break;
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

std::string head(int port, const std::string& path, const std::string& token, size_t length,
                 const std::string& host = "", bool close = false) {
  std::string h = "POST " + path + " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!token.empty()) h += "Authorization: Bearer " + token + "\r\n";
  if (close) h += "Connection: close\r\n";
  return h + "\r\n";
}

// A GET that announces a body of `length` bytes, without the token.
std::string get_head(int port, const std::string& target, size_t length) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// One call on a connection of its own; the body of the reply ("" when none).
// The reply ends when the server closes, so the wide deadline costs a
// passing call nothing: a large body under the sanitizers on a loaded
// machine may take many seconds.
std::string call(int port, const std::string& token, const std::string& command, const std::string& body,
                 std::chrono::milliseconds timeout = 60s) {
  Socket s(port);
  if (!s.ok() || !s.send(head(port, "/ipc/" + command, token, body.size(), "", true) + body)) return "";
  std::string reply = s.read(timeout);
  auto split = reply.find("\r\n\r\n");
  return split == std::string::npos ? "" : reply.substr(split + 4);
}

Json call_json(int port, const std::string& token, const std::string& command, const Json& args) {
  std::string body = call(port, token, command, args.dump());
  return body.empty() ? Json("no reply") : Json::parse(body, nullptr, false);
}

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel_ = std::make_unique<KorvelServer>(home_.path());
    ASSERT_GT(korvel_->port, 0) << korvel_->process().stderr_text();
  }
  Json presets() { return call_json(korvel_->port, korvel_->token, "get_metadata_presets", Json::object()); }

  testing_support::TempDir home_{"korvel-serve"};
  std::unique_ptr<KorvelServer> korvel_;
};

}  // namespace

// Host, token and size are judged from the head: a refused request is
// answered at once, before its body is sent, and changes nothing.
TEST_F(Serve, RequestsAreRefusedFromTheirHeadBeforeTheBodyIsRead) {
  const int port = korvel_->port;
  const std::string& token = korvel_->token;
  const size_t gib = size_t{1} << 30;
  struct Case {
    const char* what;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"no token, 1 GiB body", head(port, "/ipc/update_metadata_preset", "", gib), "HTTP/1.1 401 "},
      {"wrong token", head(port, "/ipc/update_metadata_preset", std::string(token.size(), '0'), gib), "HTTP/1.1 401 "},
      {"foreign host", head(port, "/ipc/update_metadata_preset", token, gib, "evil.example"), "HTTP/1.1 403 "},
      {"token, body above the limit", head(port, "/ipc/update_metadata_preset", token, (size_t{64} << 20) + 1),
       "HTTP/1.1 413 "},
      {"chunked body",
       "POST /ipc/get_tags HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
           "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 501 "},
      // Only a call with the token has a body to read.
      {"asset request with a 64 MiB body", get_head(port, "/index.html", size_t{64} << 20), "HTTP/1.1 400 "},
      {"event stream with a body", get_head(port, "/events?token=" + token, 100), "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    Socket s(port);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send(c.head));
    // Part of a body that would name a preset, then nothing more.
    s.send(R"({"name":"sneaked","fields":"{}")");
    std::string reply = s.read(30s);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.what << ": " << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_TRUE(s.closed()) << c.what << ": the unread body ends the connection";
  }
  EXPECT_TRUE(korvel_->running());
  EXPECT_EQ(presets(), (Json{{"ok", Json::array()}}));
  EXPECT_LT(korvel_->peak_rss_kib(), 300 * 1024) << "no refused body was held in memory";
}

TEST_F(Serve, BodyUpToTheLimitIsTakenWhole) {
  // An ingest of 100,000 paths is about this size; a body this large with
  // extra keys is read and the command runs.
  std::string padding(16u << 20, 'p');
  Json args = {{"name", "big"}, {"fields", "{}"}, {"padding", padding}};
  EXPECT_EQ(call_json(korvel_->port, korvel_->token, "update_metadata_preset", args), (Json{{"ok", nullptr}}));
  auto list = presets();
  ASSERT_EQ(list["ok"].size(), 1u) << list;
  EXPECT_EQ(list["ok"][0]["name"], "big");
}

// Integers beyond 64 bits and nesting beyond the limit get the argument
// framing; neither reaches a command body.
TEST_F(Serve, ArgumentsOutOfRangeOrTooDeepAreRefusedInTheArgumentFraming) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* command;
    std::string body;
    std::string err;
  };
  const Case cases[] = {
      {"update_image_rating", R"({"imageId":1,"rating":18446744073709551616})",
       "invalid args `rating` for command `update_image_rating`: invalid value: integer `18446744073709551616`, "
       "expected u32"},
      {"get_metadata", R"({"imageId":-9223372036854775809})",
       "invalid args `imageId` for command `get_metadata`: invalid value: integer `-9223372036854775809`, expected i64"},
      {"get_metadata", R"({"imageId":1e3})",
       "invalid args `imageId` for command `get_metadata`: invalid type: floating point `1000.0`, expected i64"},
      {"update_metadata_preset", R"({"id":99999999999999999999999,"name":"n","fields":"{}"})",
       "invalid args `id` for command `update_metadata_preset`: invalid value: integer `99999999999999999999999`, "
       "expected i64"},
      {"update_metadata", "{\"imageId\":" + nested(255) + "}",
       "invalid args `imageId` for command `update_metadata`: invalid type: sequence, expected u32"},
      {"update_metadata", "{\"fields\":[],\"imageId\":" + nested(256) + "}",
       "invalid args `imageId` for command `update_metadata`: recursion limit exceeded (more than 256 levels of "
       "nesting)"},
      {"update_metadata_preset", "{\"name\":\"deep\",\"fields\":\"{}\",\"x\":" + nested(60000) + ",\"id\":1}",
       "invalid args `x` for command `update_metadata_preset`: recursion limit exceeded (more than 256 levels of "
       "nesting)"},
      {"get_tags", nested(60000),
       "invalid args for command `get_tags`: recursion limit exceeded (more than 256 "
       "levels of nesting)"},
  };
  for (const auto& c : cases) {
    std::string reply = call(korvel_->port, korvel_->token, c.command, c.body);
    EXPECT_EQ(Json::parse(reply, nullptr, false), (Json{{"err", c.err}})) << c.command << " " << c.body.substr(0, 80);
  }
  EXPECT_TRUE(korvel_->running());
  EXPECT_EQ(presets(), (Json{{"ok", Json::array()}})) << "no refused call ran";
}

// 70 clients that send a head one byte a second, 200 connections that send
// nothing, an open event stream and 64 kept-alive connections: calls with
// the token are still answered at once, and the slow heads are cut off.
TEST_F(Serve, SlowAndIdleClientsDoNotHoldUpTokenHolders) {
  const int port = korvel_->port;
  const std::string& token = korvel_->token;

  Socket events(port);
  ASSERT_TRUE(
      events.send("GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  ASSERT_NE(events.read(30s, ": connected").find(": connected"), std::string::npos);

  std::vector<Socket> idle, kept, slow;
  for (int i = 0; i < 200; ++i) idle.emplace_back(port);
  for (int i = 0; i < 64; ++i) {
    kept.emplace_back(port);
    kept.back().send(head(port, "/ipc/get_tags", token, 2) + "{}");
    ASSERT_NE(kept.back().read(30s, "{\"ok\":[]}").find("{\"ok\":[]}"), std::string::npos) << i;
  }
  for (int i = 0; i < 70; ++i) {
    slow.emplace_back(port);
    slow.back().send("POST /ipc/get_tags HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& s : slow) s.send("x");
      std::this_thread::sleep_for(1s);
    }
  });

  // Token holders for 12 s, beyond the time a head may take (10 s), and for
  // 50 rounds at least, however slowly a loaded machine runs them.
  std::chrono::milliseconds worst{0};
  int answered = 0, rounds = 0;
  auto until = Clock::now() + 12s;
  Socket reused(port);
  for (; Clock::now() < until || rounds < 50; ++rounds) {
    auto t0 = Clock::now();
    bool ok = call(port, token, "get_tags", "{}", 5s) == "{\"ok\":[]}";
    ASSERT_TRUE(reused.send(head(port, "/ipc/get_tags", token, 2) + "{}"));
    ok = ok && reused.read(5s, "{\"ok\":[]}").find("{\"ok\":[]}") != std::string::npos;
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    answered += ok;
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  trickle.join();
  EXPECT_GT(answered, 40) << "of " << rounds;
  // Well below the 10 s a slow head may hold a connection.
  EXPECT_LT(worst.count(), 4000) << "a token holder waited";

  int cut = 0;
  const auto cut_by = Clock::now() + 30s;
  for (auto& s : slow) {
    s.read(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(cut_by - Clock::now()), 1ms));
    cut += s.closed();
  }
  EXPECT_EQ(cut, 70) << "heads that take too long are cut off";
  EXPECT_TRUE(korvel_->running());
  EXPECT_LT(korvel_->peak_rss_kib(), 300 * 1024);
}

// 950 connections without the token, more than the server keeps at once,
// each announcing a 64 MiB body for the page and sending it a byte every
// half second: none is waited for, and the page's calls and assets keep
// being answered while the bytes keep coming.
TEST_F(Serve, BodiesWithoutTheTokenAreNotWaitedForAndLockNobodyOut) {
  const int port = korvel_->port;
  const std::string& token = korvel_->token;
  std::vector<Socket> senders;
  for (int i = 0; i < 950; ++i) {
    senders.emplace_back(port);
    ASSERT_TRUE(senders.back().ok()) << i;
    senders.back().send(get_head(port, "/index.html", size_t{64} << 20) + "<");
  }
  // 20 rounds of the senders' next byte, a call and the page.
  int answered = 0, pages = 0;
  for (int round = 0; round < 20; ++round) {
    for (auto& s : senders) s.send("x");
    answered += call(port, token, "get_tags", "{}") == "{\"ok\":[]}";
    Socket page(port);
    page.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    pages += page.read(60s).rfind("HTTP/1.1 200 ", 0) == 0;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(answered, 20) << "calls with the token";
  EXPECT_EQ(pages, 20) << "the page itself";
  // Each was refused at its head, or, when a busy server took in more at
  // once than it keeps, made way unanswered for a newer connection.
  int ended = 0, refused = 0;
  for (auto& s : senders) {
    const std::string reply = s.read(30s);
    refused += reply.rfind("HTTP/1.1 400 ", 0) == 0;
    ended += s.closed() && (reply.empty() || reply.rfind("HTTP/1.1 400 ", 0) == 0);
  }
  EXPECT_EQ(ended, 950) << "every sender was refused or made way (" << refused << " refused at the head)";
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(korvel_->running());
  EXPECT_LT(korvel_->peak_rss_kib(), 300 * 1024);
}

// A flood of connections without the token, more than the server keeps at
// once, all waiting to be taken at the same moment (the server is stopped
// while they come): the page's kept-alive connection, which has shown the
// token, is not pushed out for them, and the page's new call that came
// just before them is read and answered before the flood can push it out.
TEST_F(Serve, AFloodOfConnectionsWithoutTheTokenPushesOutNoneOfThePages) {
  const int port = korvel_->port;
  const std::string& token = korvel_->token;
  const std::string answer = "{\"ok\":[]}";
  Socket kept(port);
  ASSERT_TRUE(kept.send(head(port, "/ipc/get_tags", token, 2) + "{}"));
  ASSERT_NE(kept.read(30s, answer).find(answer), std::string::npos);

  ASSERT_EQ(::kill(korvel_->pid(), SIGSTOP), 0);
  Socket fresh(port);
  ASSERT_TRUE(fresh.ok());
  ASSERT_TRUE(fresh.send(head(port, "/ipc/get_tags", token, 2, "", true) + "{}"));
  std::vector<Socket> flood;
  for (int i = 0; i < 1000; ++i) {
    flood.emplace_back(port);
    ASSERT_TRUE(flood.back().ok()) << i;
  }
  ASSERT_EQ(::kill(korvel_->pid(), SIGCONT), 0);

  EXPECT_NE(fresh.read(60s, answer).find(answer), std::string::npos) << "the new call that came before the flood";
  ASSERT_TRUE(kept.send(head(port, "/ipc/get_tags", token, 2) + "{}"));
  EXPECT_NE(kept.read(60s, answer).find(answer), std::string::npos) << "the kept-alive connection";
  EXPECT_FALSE(kept.closed());
  EXPECT_TRUE(korvel_->running());
}

// 1,000 connections without the token, each pipelining requests for the
// page's largest script and reading next to nothing, so that every one of
// them holds a reply the server cannot write out: they make way for each
// other, never for the page. Its kept-alive connection stays, and its new
// connections are taken and answered while the flood holds on. The
// replies held make the kernel keep more than a gigabyte of TCP buffers,
// which the whole machine shares: this test runs while no other does.
TEST_F(Serve, ConnectionsThatReadSlowlyPushOutNoPageConnection) {
  const int port = korvel_->port;
  const std::string& token = korvel_->token;
  const std::string answer = "{\"ok\":[]}";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  Socket kept(port);
  ASSERT_TRUE(kept.send(head(port, "/ipc/get_tags", token, 2) + "{}"));
  ASSERT_NE(kept.read(30s, answer).find(answer), std::string::npos);

  Socket index(port);
  ASSERT_TRUE(index.send("GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  const std::string html = index.read(60s);
  std::string script;
  for (size_t at = html.find("/assets/"); at != std::string::npos; at = html.find("/assets/", at + 1)) {
    const std::string name = html.substr(at, html.find('"', at) - at);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0) script = name;
  }
  ASSERT_FALSE(script.empty()) << html;
  std::string pipelined;
  for (int i = 0; i < 8; ++i) pipelined += "GET " + script + " HTTP/1.1\r\n" + host + "\r\n";

  // The page uses its kept-alive connection now and then, as it does.
  auto use_kept = [&] {
    return kept.send(head(port, "/ipc/get_tags", token, 2) + "{}") &&
           kept.read(60s, answer).find(answer) != std::string::npos;
  };
  // In batches of 50: once the first reply of each has begun (or it was
  // refused), the next batch comes.
  std::vector<Socket> flood;
  flood.reserve(1000);
  for (size_t batch = 0; batch < 1000; batch += 50) {
    for (size_t i = batch; i < batch + 50; ++i) {
      flood.emplace_back(port, 4096);
      ASSERT_TRUE(flood.back().ok()) << i;
      (void)flood.back().send(pipelined);
    }
    for (size_t i = batch; i < batch + 50; ++i) (void)flood[i].read(60s, "HTTP/1.1 ");
    ASSERT_TRUE(use_kept()) << "the kept-alive connection, after " << batch + 50;
  }
  EXPECT_TRUE(use_kept()) << "the kept-alive connection";
  EXPECT_FALSE(kept.closed());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call(port, token, "get_tags", "{}"), answer) << "a new connection " << i;
  EXPECT_TRUE(korvel_->running());
}

// Over one kept-alive connection a call takes no more than over a new one
// (no wait for a delayed acknowledgement between the parts of a reply,
// which costs 40 ms at least). Both are timed in turn, so that a loaded
// machine slows both alike.
TEST_F(Serve, KeptAliveConnectionAnswersWithoutDelay) {
  Socket s(korvel_->port);
  std::vector<long> kept, fresh;
  auto micros = [](Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  };
  for (int i = 0; i < 21; ++i) {
    auto t0 = Clock::now();
    ASSERT_TRUE(s.send(head(korvel_->port, "/ipc/get_tags", korvel_->token, 2) + "{}"));
    ASSERT_NE(s.read(30s, "{\"ok\":[]}").find("{\"ok\":[]}"), std::string::npos);
    kept.push_back(micros(t0));
    t0 = Clock::now();
    ASSERT_EQ(call(korvel_->port, korvel_->token, "get_tags", "{}", 30s), "{\"ok\":[]}");
    fresh.push_back(micros(t0));
  }
  std::sort(kept.begin(), kept.end());
  std::sort(fresh.begin(), fresh.end());
  EXPECT_LT(kept[10], fresh[10] + 25'000) << "medians in microseconds, over a new connection " << fresh[10];
}

TEST_F(Serve, PortAlreadyTakenIsAStartUpFailure) {
  testing_support::TempDir other("korvel-serve-2");
  testing_support::ServeOptions on_the_port;
  on_the_port.args = {"--serve", "--port", std::to_string(korvel_->port)};
  testing_support::Process second(KorvelServer::argv(on_the_port),
                                  {{"XDG_DATA_HOME", other.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(second.read_line(30s), std::nullopt) << "no address is printed";
  EXPECT_EQ(second.wait(30s), 1);
  std::string err = second.stderr_text();
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  EXPECT_NE(err.find("cannot listen on 127.0.0.1:" + std::to_string(korvel_->port)), std::string::npos) << err;
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(call(korvel_->port, korvel_->token, "get_tags", "{}"), "{\"ok\":[]}") << "the first keeps every call";
}

// Writers through the binary, killed at random moments: every write that was
// acknowledged is there after a restart, and the catalog is intact.
TEST(ServeDurability, AcknowledgedWritesSurviveKills) {
  testing_support::TempDir home("korvel-kill");
  std::set<std::string> acked;
  std::mutex mu;
  unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 6; ++round) {
    KorvelServer k(home.path());
    ASSERT_GT(k.port, 0) << k.process().stderr_text();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          std::string name = "r" + std::to_string(round) + "-t" + std::to_string(t) + "-" + std::to_string(i);
          Json args = {{"name", name}, {"fields", "{\"city\":\"" + name + "\"}"}};
          if (call(k.port, k.token, "update_metadata_preset", args.dump(), 5s) == "{\"ok\":null}") {
            std::lock_guard lock(mu);
            acked.insert(name);
          }
        }
      });
    // Killed at a random moment once writes go through, however slowly the
    // machine starts the server.
    const size_t before = [&] {
      std::lock_guard lock(mu);
      return acked.size();
    }();
    const auto writing_by = Clock::now() + 30s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (acked.size() >= before + 5) break;
      }
      if (Clock::now() >= writing_by) break;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 600)(rng)));
    k.process().kill();
    k.process().wait(10s);
    stop = true;
    for (auto& w : writers) w.join();
  }
  ASSERT_GT(acked.size(), 20u);

  {
    KorvelServer k(home.path());
    ASSERT_GT(k.port, 0) << k.process().stderr_text();
    Json list = Json::parse(call(k.port, k.token, "get_metadata_presets", "{}"), nullptr, false);
    std::set<std::string> stored;
    for (const auto& p : list["ok"]) stored.insert(p["name"].get<std::string>());
    for (const auto& name : acked) EXPECT_TRUE(stored.count(name)) << name << " was acknowledged and is lost";
    k.process().kill();
    k.process().wait(10s);
  }
  sqlite3* db = nullptr;
  auto path = home.path() / "in.dravel.korvel" / "korvel_database.db";
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

namespace {

// `korvel --serve` with at most 160 descriptors: the shell's limit is soft
// and hard at once, so the program cannot raise it.
testing_support::ServeOptions few_descriptors() {
  testing_support::ServeOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "ulimit -n 160 && exec \"$0\" --serve", testing_support::korvel_binary().string()};
  return o;
}

}  // namespace

// With every descriptor taken by idle connections, a new caller pushes the
// oldest one out, and the server does not spin on the connections it
// cannot take.
TEST(ServeDescriptors, IdleConnectionsBeyondTheDescriptorLimitMakeWay) {
#ifdef __SANITIZE_ADDRESS__
  // The server is left without a free descriptor, and the sanitizers'
  // runtime needs some of its own: UBSan reads an object's type through a
  // pipe, and without one it reports the object as invalid and ends the
  // server (1 run in 5 on a loaded machine).
  GTEST_SKIP() << "the sanitizers need free descriptors, which this test leaves none of";
#endif
  testing_support::TempDir home("korvel-fds");
  KorvelServer k(home.path(), few_descriptors());
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  const int port = k.port;
  const std::string token = k.token;

  auto cpu_ticks = [&] {
    std::ifstream in("/proc/" + std::to_string(k.pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);
    return ticks;
  };
  ASSERT_EQ(call(port, token, "get_tags", "{}"), "{\"ok\":[]}");
  std::vector<Socket> idle;
  for (int i = 0; i < 300; ++i) idle.emplace_back(port);
  // Once it has dealt with the connections, the server rests: a spinning
  // one never does. A loaded machine may take a while to let it get there,
  // so a few windows of 2 s are tried.
  long spent = 0;
  for (int window = 0; window < 8; ++window) {
    long before = cpu_ticks();
    std::this_thread::sleep_for(2s);
    spent = cpu_ticks() - before;
    if (spent < sysconf(_SC_CLK_TCK) / 2) break;
  }
  EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 2) << "the server spins";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call(port, token, "get_tags", "{}"), "{\"ok\":[]}") << i;
  EXPECT_TRUE(k.running()) << "the server ended: " << k.process().stderr_text();
}

// Idle clients never take the descriptors that the rest of the program
// needs: with as many idle connections as the limit allows and more, new
// thumbnails still open their photos and store their rows, catalog reads
// side by side open connections of their own, and the server goes on.
TEST(ServeDescriptors, IdleConnectionsLeaveDescriptorsForTheCatalogAndThePhotos) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers need free descriptors, which this test leaves none of";
#endif
  testing_support::TempDir home("korvel-fds-work");
  std::vector<fs::path> photos;
  for (int i = 0; i < 16; ++i) {
    image_helpers::RgbaImage image{400, 300, std::vector<uint8_t>(400 * 300 * 4)};
    uint32_t v = uint32_t(i) + 1;
    for (auto& b : image.pixels) b = uint8_t((v = v * 1664525u + 1013904223u) >> 24);
    photos.push_back(home / ("photo" + std::to_string(i) + ".png"));
    auto png = image_helpers::encode_png(image);
    ASSERT_TRUE(png.ok());
    testing_support::write_file(photos.back(), std::string(png->begin(), png->end()));
  }
  KorvelServer k(home.path(), few_descriptors());
  ASSERT_TRUE(k.up()) << k.process().stderr_text();
  ASSERT_EQ(call(k.port, k.token, "get_tags", "{}"), "{\"ok\":[]}");
  std::vector<Socket> idle;
  for (int i = 0; i < 300; ++i) idle.emplace_back(k.port);
  // The calls below are accepted after the idle connections, which the
  // server has taken or turned away by then. The thumbnails are made side
  // by side: each worker opens its photo and a connection of the cache.
  std::vector<Json> thumbnails(photos.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < photos.size(); ++i)
    callers.emplace_back([&, i] {
      thumbnails[i] = call_json(k.port, k.token, "get_thumbnail", Json{{"imagePath", photos[i].string()}});
    });
  for (auto& t : callers) t.join();
  for (size_t i = 0; i < photos.size(); ++i) {
    ASSERT_TRUE(thumbnails[i].contains("ok")) << photos[i] << ": " << thumbnails[i].dump();
    EXPECT_EQ(thumbnails[i]["ok"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u) << "not a PNG";
  }
  std::vector<std::thread> readers;
  std::vector<std::string> answers(8);
  for (size_t i = 0; i < answers.size(); ++i)
    readers.emplace_back([&, i] { answers[i] = call(k.port, k.token, "get_tags", "{}"); });
  for (auto& t : readers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "{\"ok\":[]}");
  EXPECT_TRUE(k.running()) << "the server ended: " << k.process().stderr_text();
}

// The headless server never maps the desktop window's libraries.
TEST_F(Serve, ServingLoadsNoWindowLibraries) {
  std::ifstream maps("/proc/" + std::to_string(korvel_->process().pid()) + "/maps");
  std::string line, found;
  while (std::getline(maps, line))
    if (line.find("libgtk-3") != std::string::npos || line.find("libwebkit2gtk") != std::string::npos ||
        line.find("libkorvel_desktop") != std::string::npos)
      found += line + "\n";
  EXPECT_EQ(found, "");
}
