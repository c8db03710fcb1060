// The model-hub client against a hub of the test's own on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "semantic_search/hub.hpp"
#include "support/test_support.hpp"

namespace semantic_search {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

// Runs HubClient against servers on loopback and checks both its answer and what it leaves in a
// temporary cache directory. Tests that need a working hub start a LoopbackHub, register handlers
// under kResolve that send a commit and an ETag, then call get and look at the returned path, the
// blob, the ref and the snapshot. The failure tests check the error text and look for leftover
// files. Two tests do without that server: one holds a bare listening socket that stays silent,
// the other changes environment variables and restores them at the end.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
// The request path has to agree with kClipRepository and kClipRevision, which the tests pass to
// get; otherwise no handler matches and the server answers 404.
const std::string kResolve = "/openai/clip-vit-base-patch32/resolve/refs/pr/15/";

// Serves on a thread of its own for as long as the object lives. The constructor returns once the
// server is running, so a test can request from it straight away. Handlers capture the test's
// locals by reference, so those must still exist while a request is being served.
class LoopbackHub {
 public:
  LoopbackHub() {
    // Binding comes before the thread starts, so the port the system picked is already known when
    // endpoint is called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LoopbackHub() {
    // Stopping makes listen_after_bind return. Without it join would wait forever, and destroying
    // a thread that was not joined ends the process.
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Server& server() { return server_; }
  // Handlers count on the server's threads while the test reads from its own, hence the atomic.
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Every file in the cache, as paths relative to it (links included).
std::vector<std::string> cache_listing(const fs::path& cache) {
  std::vector<std::string> out;
  // The directory iterator throws on a missing path, so a cache that was never created counts as
  // empty.
  if (!fs::exists(cache)) return out;
  for (auto& e : fs::recursive_directory_iterator(cache))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), cache).string());
  // Directory order is unspecified; sorting makes listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HubClient, DownloadsIntoTheCacheLayoutThenServesFromTheCache) {
  testing_support::TempDir cache;
  LoopbackHub hub;
  hub.server().Get(kResolve + "tokenizer.json", [&](const httplib::Request&, httplib::Response& res) {
    ++hub.requests;
    res.set_header("X-Repo-Commit", kCommit);
    res.set_header("ETag", "\"tok-etag-1\"");
    res.set_content("{\"tokenizer\": 1}", "application/json");
  });
  HubClient client(HubSettings{cache.path().string(), hub.endpoint()});
  auto path = client.get(kClipRepository, kClipRevision, kClipTokenizerFile);
  ASSERT_TRUE(path.ok()) << path.error().display;
  fs::path repo = cache.path() / "models--openai--clip-vit-base-patch32";
  // The snapshot folder is named by the X-Repo-Commit header, not by the revision that was asked
  // for.
  EXPECT_EQ(fs::path(*path), repo / "snapshots" / kCommit / "tokenizer.json");
  EXPECT_EQ(read_file(*path), "{\"tokenizer\": 1}");
  // The revision itself contains slashes, so the ref file sits in nested folders: refs/ plus
  // refs/pr/15.
  EXPECT_EQ(read_file(repo / "refs/refs/pr/15"), kCommit);
  // The blob takes the ETag without its quotes, and the snapshot entry is a symlink.
  EXPECT_EQ(read_file(repo / "blobs/tok-etag-1"), "{\"tokenizer\": 1}");
  EXPECT_TRUE(fs::is_symlink(*path));

  // Found in the cache: no second request, also without the hub.
  auto again = HubClient(HubSettings{cache.path().string(), "http://127.0.0.1:9"})
                   .get(kClipRepository, kClipRevision, kClipTokenizerFile);
  // This client points at port 9, where no hub is expected, so success means the file came from
  // disk.
  ASSERT_TRUE(again.ok()) << again.error().display;
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(hub.requests.load(), 1);
}

// The commit and the linked ETag are sent with the 302 only, so the client has to keep them from
// that first response. The storage server sends a different ETag, which must not become the blob's
// name.
TEST(HubClient, FollowsRedirectsAndNamesTheBlobByTheLinkedEtag) {
  testing_support::TempDir cache;
  LoopbackHub hub;
  hub.server().Get(kResolve + "model.safetensors", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("X-Repo-Commit", kCommit);
    res.set_header("X-Linked-Etag", "\"sha256-of-weights\"");
    res.set_header("Location", "/storage/weights");
  });
  hub.server().Get("/storage/weights", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"storage-etag\"");
    res.set_content(std::string(100000, 'w'), "application/octet-stream");
  });
  // The extra slash at the end must not reach the request path as a double slash, which the
  // handler's pattern would not match.
  HubClient client(HubSettings{cache.path().string(), hub.endpoint() + "/"});
  auto path = client.get(kClipRepository, kClipRevision, kClipWeightsFile);
  ASSERT_TRUE(path.ok()) << path.error().display;
  EXPECT_EQ(read_file(*path).size(), 100000u);
  EXPECT_TRUE(fs::exists(cache.path() / "models--openai--clip-vit-base-patch32/blobs/sha256-of-weights"));
}

// The start-up indexing and a search typed meanwhile both need the weights
// that are not in the cache yet. Each gets the file, and it is fetched once.
TEST(HubClient, CallsAtOnceForOneFileAllGetItAndItIsFetchedOnce) {
  testing_support::TempDir cache;
  LoopbackHub hub;
  hub.server().Get(kResolve + "model.safetensors", [&](const httplib::Request&, httplib::Response& res) {
    ++hub.requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // long enough for all calls to overlap
    res.set_header("X-Repo-Commit", kCommit);
    res.set_header("ETag", "\"weights-etag\"");
    res.set_content(std::string(200000, 'w'), "application/octet-stream");
  });
  constexpr int kCalls = 4;
  // Sized before the threads start, so each one writes its own element without a lock or a
  // reallocation.
  std::vector<std::string> answers(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      // Each thread builds its own client, so the single download has to be arranged between
      // separate objects that share a cache folder.
      auto path = HubClient(HubSettings{cache.path().string(), hub.endpoint()})
                      .get(kClipRepository, kClipRevision, kClipWeightsFile);
      // An error is kept as text and shows up in the comparison after the join, on the main
      // thread.
      answers[i] = path.ok() ? read_file(*path) : "error: " + path.error().display;
    });
  for (auto& t : calls) t.join();
  for (int i = 0; i < kCalls; ++i)
    EXPECT_EQ(answers[i], std::string(200000, 'w')) << "call " << i << ": " << answers[i].substr(0, 200);
  EXPECT_EQ(hub.requests.load(), 1);
  for (const auto& name : cache_listing(cache.path())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(HubClient, FailedDownloadsLeaveNothingBehind) {
  LoopbackHub hub;
  // The 404 carries a commit, so the status alone has to make the download fail.
  hub.server().Get(kResolve + "missing.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Repo-Commit", kCommit);
    res.set_content("not found", "text/plain");
  });
  hub.server().Get(kResolve + "cut.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Repo-Commit", kCommit);
    res.set_header("ETag", "\"cut\"");
    // The response announces 1000 bytes. The first call sends 500; the next has offset 500 and
    // returns false, so the body ends short of its announced length.
    res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection drops half-way
      sink.write(std::string(500, 'x').data(), 500);
      return true;
    });
  });
  hub.server().Get(kResolve + "anonymous.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");  // no commit, no etag
  });
  struct Case {
    std::string file, error_part;
  } cases[] = {
      {"missing.json", "status 404"},
      {"cut.json", "Error downloading cut.json"},
      {"anonymous.json", "no commit"},
  };
  for (const auto& c : cases) {
    // A fresh cache for each case ties a leftover file to the case that made it. The listing skips
    // directories, so empty folders are allowed.
    testing_support::TempDir cache;
    HubClient client(HubSettings{cache.path().string(), hub.endpoint()});
    auto r = client.get(kClipRepository, kClipRevision, c.file);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_NE(r.error().display.find(c.error_part), std::string::npos) << r.error().display;
    EXPECT_EQ(cache_listing(cache.path()), std::vector<std::string>{}) << c.file;
  }
}

// A process killed while it downloads the weights leaves its partial file
// (as large as the weights, in the end). The next download into that cache
// removes it and the partial files of other ended writers, and leaves the
// files of running ones.
TEST(HubClient, PartialFilesOfKilledDownloadsGoAtTheNextDownload) {
  testing_support::TempDir cache;
  const fs::path repo = cache.path() / "models--openai--clip-vit-base-patch32";
  const fs::path blobs = repo / "blobs";
  LoopbackHub hub;
  // Set by the test and polled by the handler on a server thread.
  std::atomic<bool> release{false};
  hub.server().Get(kResolve + "model.safetensors", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Repo-Commit", kCommit);
    res.set_header("ETag", "\"weights\"");
    // Announces 131072 bytes and sends 65536, so the child is caught in the middle of its
    // download.
    res.set_content_provider(1 << 17, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) {
        // Half the file, then nothing until the test lets go.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The time limit ends the handler even if release is never set, since a handler that never
        // returned would block the server's shutdown.
        while (!release && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
      }
      sink.write(std::string(1 << 16, 'w').data(), 1 << 16);
      return true;
    });
  });
  hub.server().Get(kResolve + "tokenizer.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Repo-Commit", kCommit);
    res.set_header("ETag", "\"tok\"");
    res.set_content("{}", "application/json");
  });
  // Lists dot files of at least 1000 bytes in the blob folder. The size limit means body data has
  // reached the disk, and it leaves out the short file written by hand below. While the folder
  // does not exist yet, the error code ends the loop and the list is empty.
  auto partial_files = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(blobs, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().front() == '.' && fs::file_size(it->path()) >= 1000)
        out.push_back(it->path().filename().string());
    return out;
  };
  // The download runs in a separate process because it must die without any chance to clean up.
  // Only the calling thread is copied by fork, so the server goes on in the parent and the child
  // reaches it over loopback. _exit keeps the child from running the rest of the test or the
  // destructors of its copied objects.
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)HubClient(HubSettings{cache.path().string(), hub.endpoint()})
        .get(kClipRepository, kClipRevision, kClipWeightsFile);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  // Waits for data on disk before the kill, for 60 s at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (partial_files().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGKILL);
  int status = 0;
  // Reaping matters: until waitpid returns, the killed child is a zombie and its pid still exists,
  // so it could pass for a running writer.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Lets the waiting handler return.
  release = true;
  const auto left = partial_files();
  ASSERT_EQ(left.size(), 1u) << "the killed download left no partial file";
  // The partial file's name contains its writer's pid, which is what can tell an ended writer from
  // a running one.
  EXPECT_NE(left[0].find(std::to_string(pid)), std::string::npos) << left[0];

  // Beside it: a partial file of a running process (pid 1) and a link
  // temporary of an earlier version whose writer has ended.
  const std::string running = ".download.korvel-1-00ff.part";
  testing_support::write_file(blobs / running, "still being written");
  const fs::path snapshot = repo / "snapshots" / kCommit;
  fs::create_directories(snapshot);
  // Reuses the reaped child's pid, so this name too belongs to an ended process.
  const std::string ended_link = "tokenizer.json.tmp" + std::to_string(pid);
  testing_support::write_file(snapshot / ended_link, "x");

  // Asks for a different file than the one that was cut off, so the cleanup cannot depend on
  // fetching the same file again.
  auto got = HubClient(HubSettings{cache.path().string(), hub.endpoint()})
                 .get(kClipRepository, kClipRevision, kClipTokenizerFile);
  ASSERT_TRUE(got.ok()) << got.error().display;
  // The ended writer's files go from both the blob and the snapshot folder, while the one carrying
  // pid 1 stays.
  EXPECT_FALSE(fs::exists(blobs / left[0]));
  EXPECT_TRUE(fs::exists(blobs / running));
  EXPECT_FALSE(fs::exists(snapshot / ended_link));
  EXPECT_EQ(read_file(*got), "{}");
  EXPECT_EQ(read_file(blobs / "tok"), "{}");
}

TEST(HubClient, UnreachableHubAndUnsafeNamesAreErrors) {
  testing_support::TempDir cache;
  HubClient offline(HubSettings{cache.path().string(), "http://127.0.0.1:9"});
  auto r = offline.get(kClipRepository, kClipRevision, kClipWeightsFile);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display.find("Error downloading model.safetensors"), std::string::npos) << r.error().display;
  // Asked again at once: the same answer without another attempt.
  auto again = offline.get(kClipRepository, kClipRevision, kClipWeightsFile);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display, r.error().display);

  // Three ways out of the cache folder: a leading parent step, an absolute path, and one that
  // climbs out after going in, as a/../../b comes to ../b.
  for (const char* file : {"../escape.json", "/etc/passwd", "a/../../b"}) {
    auto bad = offline.get(kClipRepository, kClipRevision, file);
    ASSERT_FALSE(bad.ok()) << file;
    EXPECT_NE(bad.error().display.find("invalid"), std::string::npos);
  }
  // The repository name is checked as well, not just the file name.
  EXPECT_FALSE(offline.get("../../etc", kClipRevision, "x").ok());
}

// A hub that takes the connection and never answers ends the download
// after 10 s without a byte, as an unreachable one fails at once, and
// leaves no partial file.
TEST(HubClient, AHubThatNeverAnswersFailsOnTheLowSpeedLimit) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed port makes bind pick a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes the connection on its own: nothing is accepted,
  // read or answered.
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  testing_support::TempDir cache;
  HubClient silent(HubSettings{cache.path().string(), "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
  auto r = silent.get(kClipRepository, kClipRevision, kClipTokenizerFile);
  ::close(listener);
  ASSERT_FALSE(r.ok());
  const std::string& text = r.error().display;
  EXPECT_NE(text.find("Error downloading " + std::string(kClipTokenizerFile)), std::string::npos) << text;
  // This wording sets the low-speed limit apart from a refused connection, which would also give
  // the general download error.
  EXPECT_NE(text.find("the last 10 seconds"), std::string::npos) << text;
  std::vector<std::string> left;
  for (const auto& f : cache_listing(cache.path()))
    if (f.find(".part") != std::string::npos) left.push_back(f);
  EXPECT_TRUE(left.empty());
}

// Each row sets three variables, null meaning unset, and names the expected result. HF_HUB_CACHE
// wins over HF_HOME and is used as it is; HF_HOME gets /hub added; with neither, the folder lies
// under HOME. The first row also shows the endpoint losing its final slash.
TEST(HubSettings, CacheFolderAndEndpointFromTheEnvironment) {
  struct Case {
    const char* hub_cache;
    const char* hf_home;
    const char* endpoint;
    std::string want_cache, want_endpoint;
  } cases[] = {
      {"/c/hub", "/h", "http://127.0.0.1:5/", "/c/hub", "http://127.0.0.1:5"},
      {nullptr, "/h", nullptr, "/h/hub", "https://huggingface.co"},
      {nullptr, nullptr, nullptr, "/home/u/.cache/huggingface/hub", "https://huggingface.co"},
  };
  std::string saved[4];
  const char* names[] = {"HF_HUB_CACHE", "HF_HOME", "HF_ENDPOINT", "HOME"};
  // Kept apart from the saved text, so a variable that was unset is not restored as an empty one.
  bool had[4];
  for (int i = 0; i < 4; ++i) {
    const char* v = std::getenv(names[i]);
    had[i] = v != nullptr;
    // Copied, because later setenv calls may invalidate the pointer getenv returned.
    if (v) saved[i] = v;
  }
  auto set = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
  for (const auto& c : cases) {
    set("HF_HUB_CACHE", c.hub_cache);
    set("HF_HOME", c.hf_home);
    set("HF_ENDPOINT", c.endpoint);
    set("HOME", "/home/u");
    // Built after the variables are set, as its default settings come from the environment.
    HubClient client;
    EXPECT_EQ(client.settings().cache_dir, c.want_cache);
    EXPECT_EQ(client.settings().endpoint, c.want_endpoint);
  }
  // The checks above use EXPECT, which does not leave the test, so a failing row still gets here
  // and the environment is restored for later tests.
  for (int i = 0; i < 4; ++i) set(names[i], had[i] ? saved[i].c_str() : nullptr);
}

}  // namespace
}  // namespace semantic_search
