#include "platform/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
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

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool from_base64(const std::string& text, std::vector<std::uint8_t>& out) {
  out.assign(text.size() / 4 * 3 + 3, 0);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return false;
  out.resize(len);
  return true;
}

// A text that is the base64 of a minisign file, or the file itself.
std::string unwrap(const std::string& given) {
  std::string t = trim(given);
  if (t.rfind("untrusted comment:", 0) == 0) return t;
  std::vector<std::uint8_t> bytes;
  if (t.find('\n') == std::string::npos && from_base64(t, bytes)) {
    std::string decoded(bytes.begin(), bytes.end());
    if (decoded.rfind("untrusted comment:", 0) == 0) return decoded;
  }
  return t;
}

}  // namespace

Result<PublicKey> parse_public_key(const std::string& text) {
  if (!sodium_ready()) return Error::text("the signature library cannot start");
  auto lines = lines_of(unwrap(text));
  if (!lines.empty() && lines[0].rfind("untrusted comment:", 0) == 0) lines.erase(lines.begin());
  if (lines.size() != 1) return Error::text("the update key is not a minisign public key");
  std::vector<std::uint8_t> raw;
  if (!from_base64(lines[0], raw) || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    return Error::text("the update key is not a minisign public key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw.data() + 2, 8);
  std::memcpy(k.key.data(), raw.data() + 10, 32);
  return k;
}

Status verify(const std::string& data, const std::string& signature, const PublicKey& key) {
  if (!sodium_ready()) return Error::text("the signature library cannot start");
  auto lines = lines_of(unwrap(signature));
  static const std::string trusted = "trusted comment: ";
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(trusted, 0) != 0)
    return Error::text("the update signature is not a minisign signature");
  std::vector<std::uint8_t> sig, global;
  if (!from_base64(lines[1], sig) || sig.size() != 74 || !from_base64(lines[3], global) || global.size() != 64)
    return Error::text("the update signature is not a minisign signature");
  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (!(sig[0] == 'E' && (sig[1] == 'd' || prehashed)))
    return Error::text("the update signature uses an unknown algorithm");
  if (std::memcmp(sig.data() + 2, key.key_id.data(), 8) != 0)
    return Error::text("the update is signed with another key");
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int bad;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.data() + 10, hash, sizeof hash, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.data() + 10, bytes, data.size(), key.key.data());
  }
  if (bad) return Error::text("the update's signature does not match the file");
  // The trusted comment is signed together with the signature.
  std::string comment = lines[2].substr(trusted.size());
  std::vector<std::uint8_t> signed_part(sig.begin() + 10, sig.end());
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global.data(), signed_part.data(), signed_part.size(), key.key.data()))
    return Error::text("the update's trusted comment does not match its signature");
  return utils::ok_status();
}

Status install_verified(const fs::path& downloaded, const fs::path& target, const std::string& signature,
                        const PublicKey& key) {
  std::error_code ec;
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code e;
      if (!p.empty()) fs::remove(p, e);
    }
  } drop_download{downloaded};
  std::string data;
  {
    std::ifstream in(downloaded, std::ios::binary);
    if (!in) return Error::text("cannot read the downloaded update " + downloaded.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    data = ss.str();
  }
  auto checked = verify(data, signature, key);
  if (!checked.ok()) return checked;

  // The new file is written beside the old one, so that the rename that
  // puts it in place stays on one file system.
  static std::atomic<unsigned> counter{0};
  fs::path tmp = target;
  tmp += ".update-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  Remove drop_tmp{tmp};
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::text("cannot write " + tmp.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return Error::text("cannot write " + tmp.string() + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  bool ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  std::string why = ok ? "" : std::strerror(errno);
  ::close(fd);
  if (!ok) return Error::text("cannot write " + tmp.string() + ": " + why);
  fs::rename(tmp, target, ec);
  if (ec) return Error::text("cannot replace " + target.string() + ": " + ec.message());
  drop_tmp.p.clear();
  return utils::ok_status();
}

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
  Settings s{std::move(endpoint), std::move(pubkey), std::move(current_version), {}};
  const char* hooks = std::getenv("KORVEL_TEST_HOOKS");
  if (hooks && std::string(hooks) == "1") {
    if (const char* e = std::getenv("KORVEL_UPDATE_ENDPOINT"); e && *e) s.endpoint = e;
    if (const char* k = std::getenv("KORVEL_UPDATE_PUBKEY"); k && *k) s.pubkey = k;
  }
  return s;
}

namespace {

struct Fetched {
  long status = 0;
  std::string body;
};

// GET `url`; `on_bytes` (when given) takes the body as it arrives, with the
// announced length (-1 when unknown), and returns false to stop.
Result<Fetched> fetch(const std::string& url, const std::function<bool(const char*, size_t, long long)>& on_bytes) {
  const base::CurlLibrary& c = base::curl_library();
  if (!c.why.empty()) return Error::text("cannot reach the update server: " + c.why);
  CURL* h = c.easy_init();
  if (!h) return Error::text("cannot reach the update server: no connection handle");
  struct Sink {
    CURL* h;
    const base::CurlLibrary* c;
    const std::function<bool(const char*, size_t, long long)>* on_bytes;
    std::string body;
  } sink{h, &c, &on_bytes, {}};
  using Write = size_t (*)(char*, size_t, size_t, void*);
  Write write = [](char* p, size_t size, size_t n, void* u) -> size_t {
    auto* s = static_cast<Sink*>(u);
    size_t len = size * n;
    if (*s->on_bytes) {
      long long total = -1;
      if (s->c->easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) != CURLE_OK) total = -1;
      return (*s->on_bytes)(p, len, total) ? len : 0;
    }
    s->body.append(p, len);
    return len;
  };
  char error[256] = {0};
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  c.easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  c.easy_setopt(h, CURLOPT_USERAGENT, "korvel-updater");
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = c.easy_perform(h);
  Fetched out;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  c.easy_cleanup(h);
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

class Updater : public Plugin {
 public:
  explicit Updater(Settings s) : s_(std::move(s)) {}
  std::string name() const override { return "updater"; }

  Result<Json> handle(const AppHandle& app, const std::string& command, const Json& args) override {
    if (command == "check") return check();
    if (command == "download_and_install") {
      if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer())
        return Error::text("missing field `rid`");
      long long rid = args["rid"].get<long long>();
      Offer offer;
      {
        std::lock_guard lock(mu_);
        auto it = offers_.find(rid);
        if (it == offers_.end()) return Error::text("no update with the id " + std::to_string(rid));
        offer = it->second;
        offers_.erase(it);
      }
      std::thread([this, app, rid, offer] { download_and_install(app, rid, offer); }).detach();
      return Json();
    }
    return Error::text("Command plugin:updater|" + command + " not found");
  }

 private:
  Result<Json> check() {
    struct utsname u {};
    uname(&u);
    std::string url = replace_all(s_.endpoint, "{{target}}", "linux");
    url = replace_all(url, "{{arch}}", u.machine);
    url = replace_all(url, "{{current_version}}", s_.current_version);
    auto got = fetch(url, {});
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
    if (!newer_version(offer.version, s_.current_version)) return Json();
    const Json* where = &j;
    const std::string platform_key = std::string("linux-") + u.machine;
    if (j.contains("platforms") && j["platforms"].is_object() && j["platforms"].contains(platform_key))
      where = &j["platforms"][platform_key];
    if (!where->contains("url") || !(*where)["url"].is_string() || !where->contains("signature") ||
        !(*where)["signature"].is_string())
      return Error::text("the update server's answer has no download for " + platform_key);
    offer.url = (*where)["url"].get<std::string>();
    offer.signature = (*where)["signature"].get<std::string>();
    std::lock_guard lock(mu_);
    long long rid = ++next_rid_;
    offers_[rid] = offer;
    return Json{{"rid", rid},
                {"currentVersion", s_.current_version},
                {"version", offer.version},
                {"date", j.value("pub_date", Json())},
                {"body", j.value("notes", Json())}};
  }

  void download_and_install(const AppHandle& app, long long rid, const Offer& offer) {
    auto report = [&](const char* event, Json data) {
      app.emit("updater-download", Json{{"rid", rid}, {"event", event}, {"data", std::move(data)}});
    };
    auto fail = [&](const std::string& why) {
      logging::warn("Korvel", "the update was not installed: " + why);
      report("Failed", Json{{"message", why}});
    };
    auto key = parse_public_key(s_.pubkey);
    if (!key.ok()) return fail(key.error().display);
    fs::path target = s_.target;
    std::error_code ec;
    if (target.empty()) target = fs::read_symlink("/proc/self/exe", ec);
    if (ec || target.empty()) return fail("cannot find the program file to update");
    // Downloaded beside the target, never executable until verified.
    fs::path part = target;
    part += ".download-" + std::to_string(::getpid()) + "-" + std::to_string(rid);
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + part.string());
    bool started = false;
    auto got = fetch(offer.url, [&](const char* p, size_t n, long long total) {
      if (!started) {
        started = true;
        report("Started", Json{{"contentLength", total > 0 ? total : 0}});
      }
      out.write(p, static_cast<std::streamsize>(n));
      if (!out) return false;
      report("Progress", Json{{"chunkLength", n}});
      return true;
    });
    if (!started) report("Started", Json{{"contentLength", 0}});
    out.close();
    if (!got.ok() || !out) {
      fs::remove(part, ec);
      return fail(got.ok() ? "cannot write " + part.string() : "the download failed: " + got.error().display);
    }
    auto st = install_verified(part, target, offer.signature, *key);
    if (!st.ok()) return fail(st.error().display);
    logging::info("Korvel", "update " + offer.version + " installed; it runs from the next start");
    report("Finished", Json::object());
  }

  Settings s_;
  std::mutex mu_;
  std::map<long long, Offer> offers_;
  long long next_rid_ = 0;
};

}  // namespace

std::unique_ptr<Plugin> plugin(Settings settings) { return std::make_unique<Updater>(std::move(settings)); }

}  // namespace platform::update
