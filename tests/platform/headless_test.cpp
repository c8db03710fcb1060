// The loopback HTTP transport, end to end through the test application.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "support/korvel_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

using testing_support::Process;
using testing_support::TempDir;

namespace {

using testing_support::EventStream;
using testing_support::KorvelServer;

// The test application serving on a data folder of its own, with the test
// hooks unless the options say otherwise.
struct Served {
  explicit Served(testing_support::ServeOptions options = {}) : app(data.path(), with_program(std::move(options))) {}
  static testing_support::ServeOptions with_program(testing_support::ServeOptions options) {
    options.program = PLATFORM_TEST_APP;
    // emplace does not overwrite, so a test that has already set this variable keeps its own
    // value.
    options.env.emplace("KORVEL_TEST_HOOKS", "1");
    return options;
  }
  // Declared before app, because app's constructor needs the path; destruction runs in reverse, so
  // the server goes away before its folder does.
  TempDir data{"korvel-headless"};
  KorvelServer app;
};

httplib::Headers auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// One server process is shared by the tests of this fixture, so what a test leaves behind (a held
// main thread, queued dialog answers) is seen by the next one. Tests that end or restart the
// process, or need other options, start their own Served under HeadlessProcess.
class Headless : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = new Served();
    ASSERT_FALSE(served_->app.token.empty()) << served_->app.process().stderr_text();
  }
  static void TearDownTestSuite() {
    delete served_;
    served_ = nullptr;
  }
  // Makes a new client per use, so ipc can be called from several threads without sharing a
  // connection. The long read timeout leaves room for calls that wait for the main thread.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", served_->app.port);
    c.set_read_timeout(60, 0);
    return c;
  }
  // Posts one command and returns the parsed envelope. A command that fails still answers 200,
  // with "err" in place of "ok", so callers compare the whole envelope. With no response it
  // returns a plain JSON string, which equals no envelope and so fails the caller's comparison.
  // The checks are EXPECT because a fatal assertion cannot be used in a function that returns a
  // value.
  Json ipc(const std::string& cmd, const std::string& body, const std::string& type = "application/json") {
    auto res = client().Post(("/ipc/" + cmd).c_str(), auth(served_->app.token), body, type.c_str());
    if (!res) return Json("no response");
    EXPECT_EQ(res->status, 200) << cmd;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << "no cross-origin access to calls";
    return Json::parse(res->body);
  }
  static Served* served_;
};
Served* Headless::served_ = nullptr;

}  // namespace

TEST_F(Headless, FirstLineHasLoopbackUrlAndRandomToken) {
  EXPECT_EQ(served_->app.url, "http://127.0.0.1:" + std::to_string(served_->app.port) + "/");
  EXPECT_GE(served_->app.token.size(), 32u);
  // No character outside the set is found, so the token is lowercase hexadecimal throughout.
  EXPECT_EQ(served_->app.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Runs beside the shared server, in a data folder of its own.
  Served other;
  EXPECT_NE(other.app.token, served_->app.token) << "a token per run";
}

TEST_F(Headless, AssetsNeedNoTokenAndFallBackToThePage) {
  auto c = client();
  for (const char* path : {"/", "/settings"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html") << path;
    EXPECT_NE(res->body.find("<div id=\"root\">"), std::string::npos) << path;
  }
}

TEST_F(Headless, WrongHostIsForbiddenAndWrongTokenUnauthorized) {
  auto c = client();
  const std::string p = std::to_string(served_->app.port);
  // An entry ending in a colon gets the real port appended, so only its name is wrong. The second
  // has the right address with the wrong port, and the third has no port at all. The token sent is
  // the right one, which shows that the host is checked regardless of it, even for assets that
  // need no token.
  for (const char* host : {"evil.example:", "127.0.0.1:1", "localhost"}) {
    std::string h = std::string(host) + (std::string(host).back() == ':' ? p : "");
    httplib::Headers hs = auth(served_->app.token);
    hs.emplace("Host", h);
    auto asset = c.Get("/", hs);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->status, 403) << h;
    auto call = c.Post("/ipc/echo", hs, "{}", "application/json");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 403) << h;
  }
  // The name localhost is accepted once it carries the server's port, the part missing from the
  // refused case above.
  auto local = c.Get("/", httplib::Headers{{"Host", "localhost:" + p}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);

  struct Case {
    std::string method, path;
    httplib::Headers headers;
  };
  // The second case changes just the first digit of the real token ("0" becomes "1", anything else
  // becomes "0"), so length and the remaining digits still match. The third sends the right token
  // without the "Bearer " prefix. The last gives a wrong token in the query, the form used for the
  // event stream.
  const Case cases[] = {
      {"POST", "/ipc/echo", {}},
      {"POST", "/ipc/echo", auth(std::string(served_->app.token[0] == '0' ? "1" : "0") + served_->app.token.substr(1))},
      {"POST", "/ipc/echo", {{"Authorization", served_->app.token}}},
      {"POST", "/event/cancel-ingest", {}},
      {"POST", "/window/close", auth("nope")},
      {"GET", "/events", {}},
      {"GET", "/events?token=wrong", {}},
  };
  for (auto& k : cases) {
    auto res = k.method == "GET" ? c.Get(k.path.c_str(), k.headers)
                                 : c.Post(k.path.c_str(), k.headers, "{}", "application/json");
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, 401) << k.method << " " << k.path;
  }
  // A wait of zero only polls: it yields no exit code while the process is running.
  EXPECT_FALSE(served_->app.process().wait(std::chrono::milliseconds(0))) << "refused requests do not end the server";
}

TEST_F(Headless, CallsAnswerOkOrErr) {
  struct Case {
    const char* cmd;
    std::string body;
    Json reply;
  };
  // An empty body reaches the command as an empty object. The plug-in errors come in two kinds: a
  // command outside the permitted list is "not allowed by ACL", whereas plugin:fs|exists passes
  // that check and then has no handler, so it is "not found". A command that drops its reply still
  // gets an answer, so the caller is not left waiting.
  const Case cases[] = {
      {"echo", R"({"a":1,"b":[true]})", {{"ok", {{"a", 1}, {"b", {true}}}}}},
      {"echo", "", {{"ok", Json::object()}}},
      {"fail", "{}", {{"err", "it failed"}}},
      {"later", "{}", {{"ok", "late"}}},
      {"drop", "{}", {{"err", "the command ended without an answer"}}},
      {"no_such_command", "{}", {{"err", "Command no_such_command not found"}}},
      {"plugin:os|platform", "{}", {{"ok", "linux"}}},
      {"plugin%3Aos%7Cplatform", "{}", {{"ok", "linux"}}},  // as a page's fetch encodes it
      {"plugin:updater|check", "{}", {{"ok", nullptr}}},
      {"plugin:dialog|open", "{}", {{"ok", nullptr}}},
      {"plugin:nope|x", "{}", {{"err", "Command plugin:nope|x not allowed by ACL"}}},
      {"plugin:os", "{}", {{"err", "Command plugin:os not allowed by ACL"}}},
      {"plugin:menu|insert", "{}", {{"err", "Command plugin:menu|insert not allowed by ACL"}}},
      {"plugin:webview|create_webview", "{}", {{"err", "Command plugin:webview|create_webview not allowed by ACL"}}},
      {"plugin:image|from_path", "{}", {{"err", "Command plugin:image|from_path not allowed by ACL"}}},
      {"plugin:fs|exists", "{}", {{"err", "Command plugin:fs|exists not found"}}},
  };
  for (auto& c : cases) EXPECT_EQ(ipc(c.cmd, c.body), c.reply) << c.cmd << " " << c.body;
}

TEST_F(Headless, LargeReplyTextIsSentWithinItsEnvelopeUnchanged) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7u << 20}}) {
    auto res = client().Post("/ipc/big", auth(served_->app.token), "{\"n\":" + std::to_string(n) + "}",
                             "application/json");
    ASSERT_TRUE(res) << n;
    // The envelope adds 9 bytes: 7 for {"ok":" and 2 for the closing "}. So n = 0 gives 9 bytes
    // and 7 MiB gives 7340041. The size is asserted first, so a truncated reply stops here instead
    // of printing megabytes of difference.
    ASSERT_EQ(res->body.size(), n + 9) << n;
    EXPECT_EQ(res->body, "{\"ok\":\"" + std::string(n, 'k') + "\"}") << n;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

TEST_F(Headless, BodyThatIsNotJsonArrivesAsRawBytes) {
  // The length is given explicitly because the first byte is zero and would otherwise end the
  // string: 3 binary bytes plus 8 of text make 11.
  std::string bytes("\x00\x01\xffnot json", 11);
  EXPECT_EQ(ipc("raw_size", bytes, "application/octet-stream"), (Json{{"ok", 11}}));
  // The same command sent with the JSON content type receives a parsed value, not bytes, and
  // reports that.
  EXPECT_EQ(ipc("raw_size", "{}"), (Json{{"err", "expected bytes"}}));
}

// Even numbers call echo and odd ones call later, so immediate and delayed answers overlap. Echo
// returns the caller's own i, so a reply delivered to the wrong caller would not match. A missing
// or wrong reply just leaves the count below 16.
TEST_F(Headless, ManyCallsAtOnceAreEachAnsweredOnce) {
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", served_->app.port);
      c.set_read_timeout(60, 0);
      auto res = c.Post(i % 2 ? "/ipc/later" : "/ipc/echo", auth(served_->app.token),
                        "{\"i\":" + std::to_string(i) + "}", "application/json");
      if (!res) return;
      Json want = i % 2 ? Json{{"ok", "late"}} : Json{{"ok", {{"i", i}}}};
      if (Json::parse(res->body) == want) ++good;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 16);
}

// The quick handler answers on the server's thread while the main thread is
// held by another call; what it declines (or throws on) waits for the main
// thread and is answered there once, marked as already offered.
TEST_F(Headless, QuickCallsAreAnsweredWhileTheMainThreadIsBusy) {
  std::thread holder([&] { EXPECT_EQ(ipc("hold", "{}"), (Json{{"ok", "released"}})); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = false;
  // The hold call runs on another thread and may not have started yet, so this polls until the
  // command reports that the main thread is really held. The comparison is evaluated first and its
  // result is stored in held.
  while (!(held = ipc("holding", "{}") == Json{{"ok", true}}) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This must not be a fatal assertion: returning here would destroy holder while it is still
  // joinable, which terminates the test program.
  EXPECT_TRUE(held) << "answered while the main thread is held";
  // Left to the main thread: waiting behind the held call.
  Json declined, thrown;
  // The two calls run one after the other on this thread. Their results are read only after the
  // join, so they need no lock.
  std::thread later([&] {
    declined = ipc("maybe_quick", "{}");
    thrown = ipc("throws_quickly", "{}");
  });
  // This has to be answered while the main thread is still held; otherwise neither join below
  // would finish.
  EXPECT_EQ(ipc("release", "{}"), (Json{{"ok", nullptr}}));
  holder.join();
  later.join();
  EXPECT_EQ(declined, (Json{{"ok", {{"quick_tried", true}}}}));
  // The exception from the quick handler does not reach the caller. The call goes on to the main
  // thread, which has no such command, and that is the error returned.
  EXPECT_EQ(thrown, (Json{{"err", "Command throws_quickly not found"}}));
  // Confirms that the hold is over, so the shared server is free again for the next test.
  EXPECT_EQ(ipc("holding", "{}"), (Json{{"ok", false}}));
}

TEST_F(Headless, EventsReachEveryStream) {
  // Both streams are connected before the event is emitted, so neither can miss it.
  EventStream a(served_->app), b(served_->app);
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(b.connected());
  EXPECT_EQ(ipc("emit", R"({"event":"job-progress","payload":{"job_name":"x","total":3,"current":1}})"),
            (Json{{"ok", nullptr}}));
  // Compared as text, so the payload's keys must keep the order they were sent in; sorting them
  // would put "current" first.
  const std::string frame = "event: job-progress\ndata: {\"job_name\":\"x\",\"total\":3,\"current\":1}\n\n";
  EXPECT_TRUE(a.wait_for_text(frame)) << a.text();
  EXPECT_TRUE(b.wait_for_text(frame)) << b.text();
}

TEST_F(Headless, PageEventsReachNativeListeners) {
  auto c = client();
  auto res = c.Post("/event/cancel-ingest", auth(served_->app.token), "null", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(served_->app.process().wait_for_line("native cancel-ingest null"));
  auto bad = c.Post("/event/cancel-ingest", auth(served_->app.token), "{oops", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400) << "a payload that is not JSON is refused";
}

TEST_F(Headless, CloseRequestGoesToTheWindowHandler) {
  EventStream events(served_->app);
  ASSERT_TRUE(events.connected());
  // Asking twice shows that a prevented close leaves the window and its handler in place for the
  // next request.
  for (int i = 0; i < 2; ++i) {
    auto res = client().Post("/window/close", auth(served_->app.token), "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(Json::parse(res->body), (Json{{"prevented", true}}));
    EXPECT_TRUE(served_->app.process().wait_for_line("close-requested main"));
  }
  // The payload is written as JSON, so a string arrives with its quotes.
  EXPECT_TRUE(events.wait_for_text("event: app-closing\ndata: \"blah\"\n\n")) << events.text();
  EXPECT_FALSE(served_->app.process().wait(std::chrono::milliseconds(0))) << "a prevented close keeps the window";
}

TEST(HeadlessProcess, ProcessPluginExitsWithTheCode) {
  Served s;
  ASSERT_FALSE(s.app.token.empty());
  // An open event stream is kept during the exit, to show that it does not hold the process back.
  EventStream events(s.app);
  ASSERT_TRUE(events.connected());
  httplib::Client c("127.0.0.1", s.app.port);
  c.Post("/ipc/plugin:process|exit", auth(s.app.token), R"({"code":3})", "application/json");
  EXPECT_EQ(s.app.process().wait(std::chrono::seconds(30)), 3);
}

// A reply given just before the process ends still reaches its caller
// whole: the process writes out what it answered before it exits.
TEST(HeadlessProcess, ARepliedCallIsDeliveredWholeWhenTheProcessEndsRightAfter) {
  Served s;
  ASSERT_FALSE(s.app.token.empty());
  httplib::Client c("127.0.0.1", s.app.port);
  c.set_read_timeout(60, 0);
  // 16 MiB is large enough that much of the reply is likely still unsent when the process begins
  // to end. The expected body is 16777225 bytes, and exit code 4 shows that the process did end
  // through the command.
  const size_t n = size_t{16} << 20;
  auto res = c.Post("/ipc/big_then_exit", auth(s.app.token), "{\"n\":" + std::to_string(n) + "}", "application/json");
  ASSERT_TRUE(res) << "no reply: " << httplib::to_string(res.error());
  EXPECT_EQ(res->body.size(), n + 9);
  EXPECT_EQ(s.app.process().wait(std::chrono::seconds(30)), 4);
}

TEST(HeadlessProcess, SetupFailureEndsTheProcessBeforeServing) {
  TempDir data;
  // Started as a plain Process because no address line is expected that a server helper could
  // read.
  Process p({PLATFORM_TEST_APP, "--serve", "--fail-setup"}, {{"XDG_DATA_HOME", data.path().string()}});
  EXPECT_EQ(p.read_line(std::chrono::seconds(30)), std::nullopt) << "no address is printed";
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(p.stderr_text().find("Error: \"no catalog here\""), std::string::npos) << p.stderr_text();
}

TEST(HeadlessProcess, NoDisplayFallsBackToServing) {
  testing_support::ServeOptions no_flag;
  // With no arguments at all, serving has to come from the missing display and not from a flag.
  no_flag.args = {};
  Served s(no_flag);
  ASSERT_FALSE(s.app.token.empty()) << s.app.process().stderr_text();
  auto res = httplib::Client("127.0.0.1", s.app.port).Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string err = s.app.process().stderr_text();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The link may reach stderr after the server already answers requests, so the text is read again
  // until the link shows up or 30 seconds have passed.
  while (err.find("#token=") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    err = s.app.process().stderr_text();
  }
  EXPECT_NE(err.find("no display"), std::string::npos) << err;
  EXPECT_NE(err.find(s.app.url + "#token=" + s.app.token), std::string::npos) << err;
}

TEST_F(Headless, LargeRepliesAreNotBrotliCompressed) {
  // Brotli at its slowest setting takes seconds for a large image list.
  std::string big = "{\"list\":[";
  // Builds about half a megabyte of JSON, which echo sends back at the same size.
  for (int i = 0; i < 20000; ++i)
    big += (i ? ",\"" : "\"") + std::string("/photos/image-") + std::to_string(i) + ".jpg\"";
  big += "]}";
  for (const char* accept : {"br", "gzip, deflate, br"}) {
    auto cl = client();
    // Keeps the client from decoding the body, so the test looks at the reply as it was sent.
    // Other encodings such as gzip remain acceptable; only "br" is refused.
    cl.set_decompress(false);
    auto headers = auth(served_->app.token);
    headers.emplace("Accept-Encoding", accept);
    auto res = cl.Post("/ipc/echo", headers, big, "application/json");
    ASSERT_TRUE(res) << accept;
    EXPECT_NE(res->get_header_value("Content-Encoding"), "br") << accept;
  }
}

TEST_F(Headless, DialogAnswersComeFromTheTestHook) {
  auto c = client();
  // A queued answer serves one dialog: the first open below takes "/photos", and the second finds
  // the queue empty and gets null, as if the user had cancelled.
  auto queued = c.Post("/test/dialog-answer", auth(served_->app.token), R"({"answer":"/photos"})", "application/json");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 200);
  EXPECT_EQ(ipc("plugin:dialog|open", R"({"directory":true,"title":"Pick"})"), (Json{{"ok", "/photos"}}));
  EXPECT_EQ(ipc("plugin:dialog|open", R"({"directory":true})"), (Json{{"ok", nullptr}})) << "an empty queue cancels";
  auto asked = c.Post("/test/dialogs", auth(served_->app.token), "", "application/json");
  ASSERT_TRUE(asked);
  EXPECT_EQ(Json::parse(asked->body).size(), 2u);
  // Two kinds of bad input are refused: text that is not JSON, and valid JSON without an "answer"
  // key.
  for (const char* body : {"{oops", R"({"no":1})"}) {
    auto bad = c.Post("/test/dialog-answer", auth(served_->app.token), body, "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << body;
  }
  // This overload of Post takes no headers, so the request carries no token.
  auto anon = c.Post("/test/dialog-answer", R"({"answer":true})", "application/json");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

TEST(HeadlessProcess, TestRoutesAreNotFoundWithoutTheTestHooksVariable) {
  for (const char* value : {"", "0", "yes"}) {
    testing_support::ServeOptions options;
    // Set explicitly, because Served would add "1" if the variable were absent.
    options.env["KORVEL_TEST_HOOKS"] = value;
    Served s(options);
    ASSERT_FALSE(s.app.token.empty()) << s.app.process().stderr_text();
    auto c = s.app.client();
    for (const char* path : {"/test/dialog-answer", "/test/dialogs", "/test/hold", "/test/anything"}) {
      // The token is valid, so the 404 comes from the route itself and not from authorization. An
      // invented path under /test/ gets the same reply as the real ones.
      auto res = c.Post(path, auth(s.app.token), R"({"answer":"/photos"})", "application/json");
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 404) << value << " " << path;
    }
    EXPECT_EQ(s.app.call("plugin:dialog|open", Json{{"directory", true}}), (Json{{"ok", nullptr}}))
        << value << ": no answer was queued";
  }
}

TEST(HeadlessProcess, TheQueueOfDialogAnswersIsBounded) {
  Served s;
  ASSERT_FALSE(s.app.token.empty()) << s.app.process().stderr_text();
  auto c = s.app.client();
  int queued = 0;
  // The loop tries more answers than the queue takes and stops at the first refusal. Values "/p0"
  // to "/p63" are accepted and "/p64" gets 503, which leaves queued at 64.
  for (int i = 0; i < 100; ++i) {
    auto res = c.Post("/test/dialog-answer", auth(s.app.token), Json{{"answer", "/p" + std::to_string(i)}}.dump(),
                      "application/json");
    ASSERT_TRUE(res);
    if (res->status != 200) {
      EXPECT_EQ(res->status, 503);
      EXPECT_EQ(res->body, "too many dialog answers are queued");
      break;
    }
    ++queued;
  }
  EXPECT_EQ(queued, 64);
  // The queued ones are kept, in order; the refused ones were not queued.
  for (int i = 0; i < queued; ++i)
    ASSERT_EQ(s.app.call("plugin:dialog|open", Json::object()), (Json{{"ok", "/p" + std::to_string(i)}})) << i;
  // One more open than there were queued answers gets null, so the refused "/p64" was not kept.
  EXPECT_EQ(s.app.call("plugin:dialog|open", Json::object()), (Json{{"ok", nullptr}}));
}

// A restart answers the call first, then the same program starts again in
// the same process, with the same arguments: it serves anew.
TEST(HeadlessProcess, ProcessPluginRestartRepliesThenServesAgain) {
  Served s;
  ASSERT_FALSE(s.app.token.empty());
  httplib::Client c("127.0.0.1", s.app.port);
  c.set_read_timeout(60, 0);
  auto res = c.Post("/ipc/plugin:process|restart", auth(s.app.token), "{}", "application/json");
  ASSERT_TRUE(res) << "no reply: " << httplib::to_string(res.error());
  EXPECT_EQ(res->body, R"({"ok":null})");
  // The new program prints its own address and token.
  auto line = s.app.process().wait_for_line("\"token\"", std::chrono::seconds(60));
  ASSERT_TRUE(line) << s.app.process().stderr_text();
  Json again = Json::parse(*line);
  ASSERT_NE(again["token"], s.app.token) << "a new program with a new token";
  std::string url = again["url"].get<std::string>();
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  // A new client is needed because the restarted program may listen on another port, and it
  // accepts only its new token.
  httplib::Client c2("127.0.0.1", port);
  c2.set_read_timeout(60, 0);
  auto os = c2.Post("/ipc/plugin:os|platform", auth(again["token"].get<std::string>()), "{}", "application/json");
  ASSERT_TRUE(os);
  EXPECT_EQ(os->body, R"({"ok":"linux"})");
  EXPECT_FALSE(s.app.process().wait(std::chrono::milliseconds(0))) << "the process runs on";
}
