// The "updater" plug-in: the check against the update server and the
// download, both on threads of their own, so that a slow or silent server
// holds no other call.
#include "platform/updater.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/curl_library.hpp"
#include "base/log.hpp"
#include "base/test_hooks.hpp"
#include "platform/update_files.hpp"

namespace fs = std::filesystem;

namespace platform::update {

namespace {
using utils::Error;
}  // namespace

std::optional<std::array<std::uint64_t, 3>> release_version(const std::string& version) {
  std::string v = version;
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  std::array<std::uint64_t, 3> out{};
  size_t at = 0;
  for (size_t n = 0; n < 3; ++n) {
    size_t end = at;
    while (end < v.size() && v[end] >= '0' && v[end] <= '9') ++end;
    // One to nine digits, no leading zero but for 0 itself.
    if (end == at || end - at > 9 || (v[at] == '0' && end - at > 1)) return std::nullopt;
    out[n] = std::stoull(v.substr(at, end - at));
    if (n < 2 && (end >= v.size() || v[end] != '.')) return std::nullopt;
    at = end + 1;
    if (n == 2 && end != v.size()) return std::nullopt;
  }
  return out;
}

bool newer_version(const std::string& a, const std::string& b) {
  auto va = release_version(a), vb = release_version(b);
  return va && vb && *va > *vb;
}

std::string release_file_name(const std::string& version, const std::string& arch) {
  auto v = release_version(version);
  if (!v || arch.empty()) return {};
  return "korvel_" + std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." + std::to_string((*v)[2]) + "_" +
         arch + ".tar.gz";
}

std::string machine_arch() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.machine;
}

Settings settings_from_environment(std::string endpoint, std::string pubkey, std::string current_version) {
  Settings s;
  s.endpoint = std::move(endpoint);
  s.pubkey = std::move(pubkey);
  s.current_version = std::move(current_version);
  if (test_hooks::enabled()) {
    auto number = [](const char* name) -> long {
      const char* v = std::getenv(name);
      return v && *v ? std::atol(v) : 0;
    };
    if (const char* e = std::getenv("KORVEL_UPDATE_ENDPOINT"); e && *e) s.endpoint = e;
    if (const char* k = std::getenv("KORVEL_UPDATE_PUBKEY"); k && *k) s.pubkey = k;
    if (long t = number("KORVEL_UPDATE_CHECK_TIMEOUT"); t > 0) s.check_timeout = std::chrono::seconds(t);
    if (long t = number("KORVEL_UPDATE_DOWNLOAD_DEADLINE"); t > 0) s.download_deadline = std::chrono::seconds(t);
    if (long t = number("KORVEL_UPDATE_START_CHECK_LIMIT"); t > 0) s.start_check_limit = std::chrono::milliseconds(t);
    if (const char* k = std::getenv("KORVEL_UPDATE_KILL_AFTER_RENAMES"); k && *k) s.kill_after_renames = std::atoi(k);
  }
  return s;
}

namespace {

bool web_address(const std::string& url) {
  auto starts = [&](const char* scheme) {
    size_t n = std::strlen(scheme);
    if (url.size() <= n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("https://") || starts("http://");
}

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

struct Fetched {
  long status = 0;
  std::string body;
};

struct FetchLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::seconds total_timeout{0};  // 0: none (a slow transfer still ends, below)
  // What a transfer that took longer than `total_timeout` says.
  std::string late = "the update server did not answer within";
  const std::atomic<bool>* cancel = nullptr;
  // Called between pieces too, about once a second while nothing arrives.
  std::function<void()> tick = nullptr;
};

// GET `url` (http or https only, redirects too); `on_bytes` (when given)
// takes the body as it arrives, with the announced length (-1 when
// unknown), and returns false to stop. A body longer than the limit, by its
// announced length or by its bytes, ends the transfer with an error.
Result<Fetched> fetch(const std::string& url, const FetchLimits& limits, const std::string& what,
                      const std::function<bool(const char*, size_t, long long)>& on_bytes) {
  if (!web_address(url)) return Error::text("the address of the " + what + " is not http or https: " + url);
  const base::CurlLibrary& c = base::curl_library();
  if (!c.why.empty()) return Error::text("cannot reach the update server: " + c.why);
  CURL* h = c.easy_init();
  if (!h) return Error::text("cannot reach the update server: no connection handle");
  struct Sink {
    CURL* h;
    const base::CurlLibrary* c;
    const std::function<bool(const char*, size_t, long long)>* on_bytes;
    std::uint64_t max, got = 0;
    bool too_large = false;
    std::string body;
    const std::atomic<bool>* cancel;
    const std::function<void()>* tick;
    bool cancelled() const { return cancel && cancel->load(); }
  } sink{h, &c, &on_bytes, limits.max_bytes, 0, false, {}, limits.cancel, &limits.tick};
  using Write = size_t (*)(char*, size_t, size_t, void*);
  Write write = [](char* p, size_t size, size_t n, void* u) -> size_t {
    auto* s = static_cast<Sink*>(u);
    size_t len = size * n;
    if (s->cancelled()) return 0;
    long long total = -1;
    if (s->c->easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) != CURLE_OK) total = -1;
    s->got += len;
    if (s->got > s->max || (total > 0 && static_cast<std::uint64_t>(total) > s->max)) {
      s->too_large = true;
      return 0;
    }
    if (*s->on_bytes) return (*s->on_bytes)(p, len, total) ? len : 0;
    s->body.append(p, len);
    return len;
  };
  // Called about once a second even while nothing arrives: a cancel ends
  // a transfer that has stalled, too.
  using Progress = int (*)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  Progress on_progress = [](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    auto* s = static_cast<Sink*>(u);
    if (s->cancelled()) return 1;
    if (*s->tick) (*s->tick)();
    return 0;
  };
  char error[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  c.easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  if (limits.cancel || limits.tick) {
    c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    c.easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(&sink));
    c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  c.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  if (limits.total_timeout.count() > 0)
    c.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
  c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  c.easy_setopt(h, CURLOPT_USERAGENT, "korvel-updater");
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = c.easy_perform(h);
  Fetched out;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  c.easy_cleanup(h);
  if (sink.cancelled()) return Error::text("the download was cancelled");
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return Error::text("the " + what + " is larger than " + megabytes(limits.max_bytes));
  if (rc == CURLE_OPERATION_TIMEDOUT && limits.total_timeout.count() > 0)
    return Error::text(limits.late + " " + std::to_string(limits.total_timeout.count()) + " s");
  if (rc != CURLE_OK) return Error::text(std::string(*error ? error : c.easy_strerror(rc)));
  out.body = std::move(sink.body);
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

struct Offer {
  std::string version, url, signature;
};

// The download and install under way: there is one at a time.
struct Running {
  long long rid = 0;
  std::string version;
  std::shared_ptr<std::atomic<bool>> cancel;
  long long total = 0;  // announced length, 0 while unknown
  std::uint64_t received = 0;
};

// What the plug-in's threads share with it; they keep it alive.
struct Shared {
  explicit Shared(Settings s) : settings(std::move(s)) {
    // Found once: after an update the running executable's path names the
    // old file, gone with its folder.
    std::error_code ec;
    target = settings.target.empty() ? fs::read_symlink("/proc/self/exe", ec) : settings.target;
    if (ec) target.clear();
  }
  const Settings settings;
  fs::path target;
  std::mutex mu;
  // The last check's offer only: each check replaces it, so a page that
  // checks again and again holds one answer, not all of them.
  std::map<long long, Offer> offers;
  std::optional<Running> running;
  // The version installed for the next start, once one is.
  std::string installed;
  // Every version a check has offered in this run: a page loaded again
  // (its web process ended, or a reload) learns that its question was asked
  // already, whatever became of it (declined, or a download that failed).
  std::set<std::string, std::less<>> offered;
  // The check under way answers every call that asked while it ran: one
  // thread, whatever the number of calls.
  bool checking = false;
  std::vector<ReplyHandle> waiting;
  long long next_rid = 0;
};

// How many calls may wait for the one check under way.
constexpr size_t kMaxWaitingChecks = 256;

Result<Json> check(Shared& sh) {
  const Settings& s = sh.settings;
  std::string newest = s.current_version;
  {
    std::lock_guard lock(sh.mu);
    sh.offers.clear();
    if (!sh.installed.empty()) newest = sh.installed;
  }
  // No update server is set (the configuration's is a placeholder): none
  // is asked, and no host is looked up.
  if (s.endpoint.empty()) return Json();
  const std::string arch = machine_arch();
  std::string url = replace_all(s.endpoint, "{{target}}", "linux");
  url = replace_all(url, "{{arch}}", arch);
  url = replace_all(url, "{{current_version}}", s.current_version);
  auto got = fetch(url, {s.max_manifest, s.check_timeout}, "update server's answer", {});
  if (!got.ok()) return Error::text("the update check failed: " + got.error().display);
  if (got->status == 204 || got->body.empty()) return Json();
  Json j;
  try {
    j = Json::parse(got->body);
  } catch (const std::exception& e) {
    return Error::text(std::string("the update server's answer is not JSON: ") + e.what());
  }
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string())
    return Error::text("the update server's answer names no version");
  Offer offer;
  offer.version = j["version"].get<std::string>();
  // A release is signed under its version as major.minor.patch: no other
  // text can be installed.
  if (!release_version(offer.version))
    return Error::text("the update server offers \"" + offer.version.substr(0, 64) +
                       "\", which is no version of the form major.minor.patch");
  // Not newer than what runs, or than what is installed for the next start.
  if (!newer_version(offer.version, newest)) return Json();
  const Json* where = &j;
  const std::string platform_key = "linux-" + arch;
  if (j.contains("platforms") && j["platforms"].is_object() && j["platforms"].contains(platform_key))
    where = &j["platforms"][platform_key];
  if (!where->contains("url") || !(*where)["url"].is_string() || !where->contains("signature") ||
      !(*where)["signature"].is_string())
    return Error::text("the update server's answer has no download for " + platform_key);
  offer.url = (*where)["url"].get<std::string>();
  offer.signature = (*where)["signature"].get<std::string>();
  std::lock_guard lock(sh.mu);
  long long rid = ++sh.next_rid;
  sh.offers.clear();
  sh.offers[rid] = offer;
  const bool offered_before = !sh.offered.insert(offer.version).second;
  return Json{{"rid", rid},
              {"currentVersion", s.current_version},
              {"version", offer.version},
              {"date", j.value("pub_date", Json())},
              {"body", j.value("notes", Json())},
              {"offeredBefore", offered_before}};
}

}  // namespace

namespace {

// Why a write into `folder` failed, in words: a full disk says which.
std::string write_failure(int err, const fs::path& file) {
  const fs::path folder = file.parent_path();
  if (err == ENOSPC || err == EDQUOT) return "the disk holding \"" + folder.string() + "\" is full";
  return "cannot write " + file.string() + ": " + std::strerror(err);
}

}  // namespace

Status download_to(const std::string& url, const fs::path& file, const DownloadLimits& limits,
                   const std::function<void(long long)>& started, const std::function<void(size_t)>& progress) {
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return Error::text(write_failure(errno, file));
  bool began = false;
  int write_error = 0;
  FetchLimits fetch_limits{limits.max_bytes, limits.deadline, "the update did not arrive within", limits.cancel, [&] {
                             if (began) progress(0);
                           }};
  auto got = fetch(url, fetch_limits, "update", [&](const char* p, size_t n, long long total) {
    if (!began) {
      began = true;
      started(total);
    }
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_error = w < 0 ? errno : ENOSPC;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    progress(n);
    return true;
  });
  if (!began) started(0);
  if (got.ok() && !write_error && ::fsync(out.fd) != 0) write_error = errno;
  if (::close(std::exchange(out.fd, -1)) != 0 && got.ok() && !write_error) write_error = errno;
  if (!got.ok() || write_error) {
    std::error_code ec;
    fs::remove(file, ec);
    if (limits.cancel && limits.cancel->load()) return Error::text("the download was cancelled");
    if (write_error) return Error::text("the download failed: " + write_failure(write_error, file));
    return Error::text("the download failed: " + got.error().display);
  }
  return utils::ok_status();
}

namespace {

void download_and_install(Shared& sh, const AppHandle& app, long long rid, const Offer& offer,
                          const std::shared_ptr<std::atomic<bool>>& cancel) {
  const Settings& s = sh.settings;
  bool installed = false;
  struct Done {
    Shared& sh;
    const std::string& version;
    bool& installed;
    ~Done() {
      std::lock_guard lock(sh.mu);
      sh.running.reset();
      if (installed) sh.installed = version;
    }
  } done{sh, offer.version, installed};
  auto report = [&](const char* event, Json data) {
    app.emit("updater-download", Json{{"rid", rid}, {"event", event}, {"data", std::move(data)}});
  };
  auto fail = [&](const std::string& why) {
    logging::warn("Korvel", "the update was not installed: " + why);
    report("Failed", Json{{"message", why}});
  };
  // The offer is one the check found newer than the running version.
  auto key = parse_public_key(s.pubkey);
  if (!key.ok()) return fail(key.error().display);
  const fs::path& target = sh.target;
  if (target.empty()) return fail("cannot find the program file to update");
  // Downloaded beside the program, never executable.
  fs::path part = target.parent_path() /
                  (update_prefix(target) + "download-" + std::to_string(::getpid()) + "-" + std::to_string(rid));
  // The pieces received are reported together, a few times a second: a
  // large download would otherwise send an event for every piece. Each
  // report also says how much has come in all, so that a page that joins
  // later shows the same.
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_report{};
  size_t unreported = 0;
  std::uint64_t received = 0;
  auto flush = [&] {
    if (unreported) report("Progress", Json{{"chunkLength", unreported}, {"received", received}});
    unreported = 0;
    last_report = Clock::now();
  };
  auto got = download_to(
      offer.url, part, {s.max_download, s.download_deadline, cancel.get()},
      [&](long long total) {
        {
          std::lock_guard lock(sh.mu);
          if (sh.running) sh.running->total = total > 0 ? total : 0;
        }
        report("Started", Json{{"contentLength", total > 0 ? total : 0}});
        last_report = Clock::now();
      },
      [&](size_t n) {
        unreported += n;
        received += n;
        if (unreported && Clock::now() - last_report >= s.progress_interval) {
          {
            std::lock_guard lock(sh.mu);
            if (sh.running) sh.running->received = received;
          }
          flush();
        }
      });
  if (!got.ok()) return fail(got.error().display);
  {
    std::lock_guard lock(sh.mu);
    if (sh.running) sh.running->received = received;
  }
  flush();
  InstallOptions options;
  options.running_version = s.current_version;
  options.start_check_limit = s.start_check_limit;
  options.kill_after_renames = s.kill_after_renames;
  options.cancel = cancel.get();
  auto st = install_archive(part, target, offer.signature, *key, offer.version, 2 * s.max_download, options);
  if (!st.ok()) return fail(st.error().display);
  installed = true;
  logging::info("Korvel", "update " + offer.version + " installed; it runs from the next start");
  report("Finished", Json::object());
}

Result<long long> rid_of(const Json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer())
    return Error::text("missing field `rid`");
  return args["rid"].get<long long>();
}

class Updater : public Plugin {
 public:
  explicit Updater(Settings s) : sh_(std::make_shared<Shared>(std::move(s))) {}
  std::string name() const override { return "updater"; }

  // The check and the download answer from threads of their own.
  bool handle_async(const AppHandle& app, const std::string& command, const Json& args, ReplyHandle& reply) override {
    if (command == "check") {
      {
        std::lock_guard lock(sh_->mu);
        if (sh_->checking) {
          // Joins the check under way.
          if (sh_->waiting.size() >= kMaxWaitingChecks)
            reply.reject(Json("an update check is under way already; try again once it has answered"));
          else sh_->waiting.push_back(std::move(reply));
          return true;
        }
        sh_->checking = true;
        sh_->waiting.push_back(std::move(reply));
      }
      try {
        std::thread([sh = sh_] { run_check(*sh); }).detach();
      } catch (const std::system_error& e) {
        answer_checks(*sh_, Error::text(std::string("the update check cannot start: ") + e.what()));
      }
      return true;
    }
    if (command == "download_and_install") {
      auto rid = rid_of(args);
      if (!rid.ok()) {
        reply.reject(Json(rid.error().display));
        return true;
      }
      Offer offer;
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      {
        std::lock_guard lock(sh_->mu);
        auto it = sh_->offers.find(*rid);
        if (it == sh_->offers.end()) {
          reply.reject(Json("no update with the id " + std::to_string(*rid)));
          return true;
        }
        // One install at a time: a second would download again and swap
        // its files into the same folder.
        if (sh_->running) {
          reply.reject(Json("the update to " + sh_->running->version +
                            " is being downloaded and installed; wait until it has ended"));
          return true;
        }
        offer = it->second;
        sh_->offers.erase(it);
        sh_->running = Running{*rid, offer.version, cancel, 0, 0};
      }
      try {
        std::thread([sh = sh_, app, rid = *rid, offer, cancel] {
          download_and_install(*sh, app, rid, offer, cancel);
        }).detach();
      } catch (const std::system_error& e) {
        std::lock_guard lock(sh_->mu);
        sh_->running.reset();
        reply.reject(Json(std::string("the download cannot start: ") + e.what()));
        return true;
      }
      reply.resolve("null");
      return true;
    }
    return false;
  }

  Result<Json> handle(const AppHandle&, const std::string& command, const Json& args) override {
    if (command == "cancel") {
      auto rid = rid_of(args);
      if (!rid.ok()) return rid.error();
      std::lock_guard lock(sh_->mu);
      bool offered = sh_->offers.erase(*rid) > 0;
      if (sh_->running && sh_->running->rid == *rid) sh_->running->cancel->store(true);
      else if (!offered) return Error::text("no update with the id " + std::to_string(*rid));
      return Json();
    }
    if (command == "running") {
      // What a page that comes (again) while a download runs shows.
      std::lock_guard lock(sh_->mu);
      if (!sh_->running) return Json();
      const Running& r = *sh_->running;
      return Json{{"rid", r.rid}, {"version", r.version}, {"contentLength", r.total}, {"received", r.received}};
    }
    return Error::text("Command plugin:updater|" + command + " not found");
  }

 private:
  // Answers every call that waits for the check.
  static void answer_checks(Shared& sh, const Result<Json>& r) {
    std::vector<ReplyHandle> replies;
    {
      std::lock_guard lock(sh.mu);
      replies.swap(sh.waiting);
      sh.checking = false;
    }
    const std::string text = r.ok() ? r->dump() : std::string();
    for (auto& reply : replies) {
      if (r.ok()) reply.resolve(text);
      else reply.reject(Json(r.error().display));
    }
  }
  static void run_check(Shared& sh) { answer_checks(sh, check(sh)); }

  std::shared_ptr<Shared> sh_;
};

}  // namespace

std::unique_ptr<Plugin> plugin(Settings settings) { return std::make_unique<Updater>(std::move(settings)); }

}  // namespace platform::update
