// The "updater" plug-in: the check against the update server and the
// download, both on threads of their own, so that a slow or silent server
// holds no other call.
#include "platform/updater.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/curl_library.hpp"
#include "base/log.hpp"

namespace fs = std::filesystem;

namespace platform::update {

namespace {
using utils::Error;
}  // namespace

bool newer_version(const std::string& a, const std::string& b) {
  auto parts = [](std::string v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
    v = v.substr(0, v.find_first_of("-+"));
    std::vector<long> out;
    std::istringstream in(v);
    for (std::string p; std::getline(in, p, '.');) out.push_back(std::atol(p.c_str()));
    out.resize(3, 0);
    return out;
  };
  return parts(a) > parts(b);
}

Settings settings_from_environment(std::string endpoint, std::string pubkey, std::string current_version) {
  Settings s;
  s.endpoint = std::move(endpoint);
  s.pubkey = std::move(pubkey);
  s.current_version = std::move(current_version);
  const char* hooks = std::getenv("KORVEL_TEST_HOOKS");
  if (hooks && std::string(hooks) == "1") {
    if (const char* e = std::getenv("KORVEL_UPDATE_ENDPOINT"); e && *e) s.endpoint = e;
    if (const char* k = std::getenv("KORVEL_UPDATE_PUBKEY"); k && *k) s.pubkey = k;
    if (const char* t = std::getenv("KORVEL_UPDATE_CHECK_TIMEOUT"); t && std::atol(t) > 0)
      s.check_timeout = std::chrono::seconds(std::atol(t));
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
  } sink{h, &c, &on_bytes, limits.max_bytes, 0, false, {}};
  using Write = size_t (*)(char*, size_t, size_t, void*);
  Write write = [](char* p, size_t size, size_t n, void* u) -> size_t {
    auto* s = static_cast<Sink*>(u);
    size_t len = size * n;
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
  char error[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  c.easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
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
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return Error::text("the " + what + " is larger than " + megabytes(limits.max_bytes));
  if (rc == CURLE_OPERATION_TIMEDOUT && limits.total_timeout.count() > 0)
    return Error::text("the update server did not answer within " + std::to_string(limits.total_timeout.count()) +
                       " s");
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

// What the plug-in's threads share with it; they keep it alive.
struct Shared {
  explicit Shared(Settings s) : settings(std::move(s)) {}
  const Settings settings;
  std::mutex mu;
  std::map<long long, Offer> offers;
  long long next_rid = 0;
};

std::string machine() {
  struct utsname u {};
  uname(&u);
  return u.machine;
}

Result<Json> check(Shared& sh) {
  const Settings& s = sh.settings;
  const std::string arch = machine();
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
  if (!newer_version(offer.version, s.current_version)) return Json();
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
  sh.offers[rid] = offer;
  return Json{{"rid", rid},
              {"currentVersion", s.current_version},
              {"version", offer.version},
              {"date", j.value("pub_date", Json())},
              {"body", j.value("notes", Json())}};
}

}  // namespace

Status download_to(const std::string& url, const fs::path& file, std::uint64_t max_bytes,
                   const std::function<void(long long)>& started, const std::function<void(size_t)>& progress) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Error::text("cannot write " + file.string());
  bool began = false;
  auto got = fetch(url, {max_bytes, std::chrono::seconds(0)}, "update", [&](const char* p, size_t n, long long total) {
    if (!began) {
      began = true;
      started(total);
    }
    out.write(p, static_cast<std::streamsize>(n));
    if (!out) return false;
    progress(n);
    return true;
  });
  if (!began) started(0);
  out.close();
  if (!got.ok() || !out) {
    std::error_code ec;
    fs::remove(file, ec);
    return Error::text(got.ok() ? "cannot write " + file.string() : "the download failed: " + got.error().display);
  }
  return utils::ok_status();
}

namespace {

void download_and_install(const Shared& sh, const AppHandle& app, long long rid, const Offer& offer) {
  const Settings& s = sh.settings;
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
  fs::path target = s.target;
  std::error_code ec;
  if (target.empty()) target = fs::read_symlink("/proc/self/exe", ec);
  if (ec || target.empty()) return fail("cannot find the program file to update");
  // Downloaded beside the program, never executable.
  fs::path part = target.parent_path() / ("." + target.filename().string() + ".download-" + std::to_string(::getpid()) +
                                          "-" + std::to_string(rid));
  auto got = download_to(
      offer.url, part, s.max_download,
      [&](long long total) {
        report("Started", Json{{"contentLength", total > 0 ? total : 0}});
      },
      [&](size_t n) {
        report("Progress", Json{{"chunkLength", n}});
      });
  if (!got.ok()) return fail(got.error().display);
  auto st = install_archive(part, target, offer.signature, *key, offer.version, 2 * s.max_download);
  if (!st.ok()) return fail(st.error().display);
  logging::info("Korvel", "update " + offer.version + " installed; it runs from the next start");
  report("Finished", Json::object());
}

class Updater : public Plugin {
 public:
  explicit Updater(Settings s) : sh_(std::make_shared<Shared>(std::move(s))) {}
  std::string name() const override { return "updater"; }

  // Both commands answer from threads of their own.
  bool handle_async(const AppHandle& app, const std::string& command, const Json& args, ReplyHandle& reply) override {
    if (command == "check") {
      std::thread([sh = sh_, reply = std::move(reply)]() mutable {
        auto r = check(*sh);
        if (r.ok()) reply.resolve(r->dump());
        else reply.reject(Json(r.error().display));
      }).detach();
      return true;
    }
    if (command == "download_and_install") {
      if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer()) {
        reply.reject(Json("missing field `rid`"));
        return true;
      }
      long long rid = args["rid"].get<long long>();
      Offer offer;
      {
        std::lock_guard lock(sh_->mu);
        auto it = sh_->offers.find(rid);
        if (it == sh_->offers.end()) {
          reply.reject(Json("no update with the id " + std::to_string(rid)));
          return true;
        }
        offer = it->second;
        sh_->offers.erase(it);
      }
      reply.resolve("null");
      std::thread([sh = sh_, app, rid, offer] { download_and_install(*sh, app, rid, offer); }).detach();
      return true;
    }
    return false;
  }

  Result<Json> handle(const AppHandle&, const std::string& command, const Json&) override {
    return Error::text("Command plugin:updater|" + command + " not found");
  }

 private:
  std::shared_ptr<Shared> sh_;
};

}  // namespace

std::unique_ptr<Plugin> plugin(Settings settings) { return std::make_unique<Updater>(std::move(settings)); }

}  // namespace platform::update
