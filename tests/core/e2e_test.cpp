// The real korvel binary through its headless transport.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/test_support.hpp"
#include "utils/json.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// `korvel --serve` on a fresh data folder; the first stdout line gives the
// address and the token.
class Korvel {
 public:
  // Starts the program with its stdout on a pipe and blocks until the first line is complete or
  // the pipe ends. A line that is not a JSON object leaves token empty and port 0, which is why
  // the tests check the token before anything else.
  explicit Korvel(const fs::path& data_home) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text;
    // The inherited data folder is dropped so that the one added below is the only entry, and the
    // display variables so that the child is not pointed at a desktop session.
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (s.rfind("XDG_DATA_HOME=", 0) == 0 || s.rfind("DISPLAY=", 0) == 0 || s.rfind("WAYLAND_DISPLAY=", 0) == 0)
        continue;
      env_text.push_back(s);
    }
    env_text.push_back("XDG_DATA_HOME=" + data_home.string());
    std::vector<char*> envp;
    // These pointers go into the strings of env_text, so it must not grow from here on: a
    // reallocation would leave them dangling.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = (testing_support::binary_dir() / "bin" / "korvel").string();
    std::vector<std::string> args_text = {exe, "--serve"};
    std::vector<char*> argv;
    for (auto& s : args_text) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before reading. While it is open, a child that
    // died without printing a newline would leave the loop below waiting forever.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    // The read end stays open until the destructor, since a later write by the child to a pipe
    // without a reader would raise SIGPIPE.
    stdout_fd_ = out[0];
    first_line = line;
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object()) {
      url = j.value("url", "");
      token = j.value("token", "");
      auto colon = url.rfind(':');
      port = std::stoi(url.substr(colon + 1));
    }
  }
  // Killing and then reaping means the process is gone when this returns. In the tests the object
  // is a local and the data folder belongs to the fixture, so the child ends before its folder
  // does.
  ~Korvel() {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    close(stdout_fd_);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }
  // POST /ipc/<command>: the parsed answer ({"ok": ...} or {"err": ...}).
  Json invoke(const std::string& command, const Json& args) const {
    auto c = client();
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    auto res = c.Post(("/ipc/" + command).c_str(), h, args.dump(), "application/json");
    // Failures come back as a bare text or a status number, which equal no expected answer object
    // and show up in the message of a failed comparison.
    if (!res) return Json("no response");
    if (res->status != 200) return Json(res->status);
    return Json::parse(res->body);
  }
  pid_t pid() const { return pid_; }

  std::string first_line, url, token;
  int port = 0;

 private:
  pid_t pid_ = 0;
  int stdout_fd_ = -1;
};

class Headless : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees another's database.
  testing_support::TempDir home_{"korvel-e2e"};
};

TEST_F(Headless, StartsOnFreshFolderAndAnswersCommands) {
  Korvel k(home_.path());
  ASSERT_FALSE(k.token.empty()) << k.first_line;
  EXPECT_EQ(k.url, "http://127.0.0.1:" + std::to_string(k.port) + "/");
  EXPECT_TRUE(fs::exists(home_.path() / "in.dravel.korvel" / "korvel_database.db"));

  EXPECT_TRUE(k.invoke("get_mount_paths", Json::object())["ok"].is_array());
  EXPECT_EQ(k.invoke("get_metadata", Json::object()),
            Json({{"err", "invalid args `imageId` for command `get_metadata`: command get_metadata missing required "
                          "key imageId"}}));
  EXPECT_EQ(k.invoke("no_such_command", Json::object()), Json({{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(k.invoke("get_tags", Json::object()), Json({{"ok", Json::array()}}));

  // The page itself is public.
  auto page = k.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Korvel"), std::string::npos);
}

TEST_F(Headless, RefusesWrongTokenAndForeignHost) {
  Korvel k(home_.path());
  ASSERT_FALSE(k.token.empty());
  auto c = k.client();
  auto none = c.Post("/ipc/get_tags", "{}", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  // The real token with one character in front, so a check that merely looked for the token inside
  // the header would be caught.
  auto wrong = c.Post("/ipc/get_tags", {{"Authorization", "Bearer x" + k.token}}, "{}", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto events = c.Get("/events?token=bad");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
  auto close = c.Post("/window/close", "", "application/json");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->status, 401);
  // A page of another origin that learnt the token still cannot get in.
  auto foreign = c.Post("/ipc/get_tags", {{"Authorization", "Bearer " + k.token}, {"Host", "evil.example:80"}}, "{}",
                        "application/json");
  ASSERT_TRUE(foreign);
  // 403 rather than 401: the token is right here, and only the Host header is the ground for
  // refusal.
  EXPECT_EQ(foreign->status, 403);
  // The page needs no token, and the port is the right one, so this shows that the host name alone
  // is enough to refuse it.
  auto foreign_page = c.Get("/", {{"Host", "attacker.test:" + std::to_string(k.port)}});
  ASSERT_TRUE(foreign_page);
  EXPECT_EQ(foreign_page->status, 403);
}

TEST_F(Headless, EventsReachTheStream) {
  Korvel k(home_.path());
  ASSERT_FALSE(k.token.empty());
  // Guards received, which the reader thread appends to while the loop below searches it.
  std::mutex mu;
  std::string received;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    auto c = k.client();
    c.Get(("/events?token=" + k.token).c_str(), [&](const char* data, size_t n) {
      std::lock_guard lock(mu);
      received.append(data, n);
      // Returning false ends the request, but this runs only when data arrives, so setting stop
      // does not wake a reader on a quiet stream.
      return !stop.load();
    });
  });
  // Gives the reader time to connect before the first event is fired.
  std::this_thread::sleep_for(300ms);
  auto c = k.client();
  auto close = c.Post("/window/close", {{"Authorization", "Bearer " + k.token}}, "", "application/json");
  ASSERT_TRUE(close);
  EXPECT_EQ(k.invoke("fire_lot_of_events", Json::object()), Json({{"ok", nullptr}}));
  bool both = false;
  // Polls for about ten seconds at most (100 rounds of 100 ms) and leaves as soon as both events
  // have been seen.
  for (int i = 0; i < 100 && !both; ++i) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    both = received.find("event: app-closing\ndata: \"blah\"") != std::string::npos &&
           received.find("event: job-progress\ndata: {\"job_name\":\"Indexing\",\"total\":4000,\"current\":2,") !=
               std::string::npos;
  }
  EXPECT_TRUE(both) << received;
  // The close was refused: the process still serves.
  EXPECT_TRUE(k.invoke("get_mount_paths", Json::object()).contains("ok"));
  // Set before the last request, so that the event it causes finds stop already true. The other
  // way round, the reader could take that event, carry on waiting, and keep join from returning.
  stop = true;
  // Any further event ends the reader.
  c.Post("/window/close", {{"Authorization", "Bearer " + k.token}}, "", "application/json");
  reader.join();
}

}  // namespace
