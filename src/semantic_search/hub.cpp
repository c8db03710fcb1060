/*
 * Resolves a file of a hub repository to a path in the local cache, fetching it with libcurl on a
 * miss. A lookup turns the revision into a commit id, through a small ref file unless it already
 * is one, and then looks for the file in that commit's snapshot folder. A miss passes a table of
 * recent failures and a lock per file before the transfer runs, so concurrent callers share one
 * attempt. The transfer fills a temporary file, checks it, renames it to its etag, links the
 * snapshot to it and records the ref last. One mutex guards both process-wide tables.
 */
#include "semantic_search/hub.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <cstring>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "base/log.hpp"
#include "utils/temporaries.hpp"

namespace semantic_search {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "Korvel::semantic_search";
constexpr const char* kDefaultEndpoint = "https://huggingface.co";

// An unset variable and one set to nothing both give an empty string, so callers need one test for
// either.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A repository, revision or file name becomes part of a path: refuse the
// pieces that would leave the cache folder.
bool safe_relative(const std::string& p) {
  // Joining an absolute path to a folder with fs::path drops the folder, hence the test for a
  // leading slash. A NUL byte would end the name early once it is passed to the system as a C
  // string.
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string::npos) return false;
  std::stringstream ss(p);
  std::string part;
  while (std::getline(ss, part, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// For values that must be a single path component, such as a commit or an etag.
bool safe_name(const std::string& s) { return safe_relative(s) && s.find('/') == std::string::npos; }

// The slash becomes a double dash, so "openai/clip-vit-base-patch32" gives the one folder
// "models--openai--clip-vit-base-patch32".
std::string repo_folder(const std::string& repo) {
  std::string out = "models--";
  for (char c : repo) out += c == '/' ? std::string("--") : std::string(1, c);
  return out;
}

// With `keep_slash` false a revision stays one segment of the URL: "refs/pr/15" becomes
// "refs%2Fpr%2F15". The loop takes unsigned chars because std::isalnum is undefined for negative
// values and %02X must print two digits.
std::string url_escape(const std::string& s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) out += char(c);
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A file that cannot be opened gives an empty string, which cached() takes as an unknown revision.
// Trailing white space goes, so that a newline after a commit id does not become part of a folder
// name.
std::string read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A path beside `p` for a temporary of ours (named for this process, so
// that a later process can tell whether its writer is gone).
fs::path temporary_beside(const fs::path& p, const char* suffix) {
  // One generator serves all threads, hence the mutex. The process id is mixed into the seed so
  // that processes differ even if the random device repeats itself.
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}() ^ (uint64_t(::getpid()) << 32));
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mu);
    n = rng();
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(n));
  // The temporary stays in the folder of `p`: a rename replaces its target in one step only within
  // a single file system.
  return p.parent_path() / utils::temporary_name(p.filename().string(), hex, suffix);
}

// The partial files and links that killed downloads left in `folder`:
// ours by their writer's process id, and those of earlier versions
// ("<name>.tmp<pid>", and ".download-XXXXXX", which names no writer and goes
// once it has not been written to for an hour: a live download that stalls
// for a minute gives up).
void sweep_temporaries(const fs::path& folder) {
  // Each folder is swept once per process; later calls for it return at the insert.
  static std::mutex mu;
  static std::set<std::string> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!done.insert(folder.string()).second) return;
  }
  std::size_t removed = utils::remove_stale_temporaries(folder.string());
  std::error_code ec;
  // Iterating with an error code makes a missing or unreadable folder end the loop instead of
  // throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool stale = false;
    // Ten characters of prefix and six of suffix make the 16.
    if (name.rfind(".download-", 0) == 0 && name.size() == 16) {
      std::error_code tec;
      auto when = fs::last_write_time(it->path(), tec);
      stale = !tec && fs::file_time_type::clock::now() - when > std::chrono::hours(1);
    } else if (auto at = name.rfind(".tmp"); at != std::string::npos && at > 0 && name.size() > at + 4 &&
                                             name.size() <= at + 14 &&
                                             name.find_first_not_of("0123456789", at + 4) == std::string::npos) {
      // The name ends in one to ten digits here. In "main.tmp4321", `at` is 4 and the digits start
      // at 8, giving process 4321.
      long pid = std::atol(name.c_str() + at + 4);
      // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH proves it
      // gone; EPERM means it runs under another user, so its file stays. Ids of 0 or less would
      // address process groups.
      stale = pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    std::error_code rm;
    if (stale && !it->is_directory(rm) && fs::remove(it->path(), rm)) ++removed;
  }
  if (removed)
    logging::info(kLog,
                  "Removed " + std::to_string(removed) + " partial files of ended downloads from " + folder.string());
}

// Writes `text` to `p` through a temporary file renamed over it.
bool write_atomically(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  sweep_temporaries(p.parent_path());
  fs::path tmp = temporary_beside(p, "tmp");
  {
    // The inner block closes the stream, and so flushes it, before the rename below gives the file
    // its final name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  fs::rename(tmp, p, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

// Forty hex digits, the form of a git SHA-1. Such a revision names its snapshot folder directly
// and needs no file under refs.
bool is_commit_id(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The state of one transfer, handed to both curl callbacks as their user pointer. download() opens
// and closes `file`; the callbacks only write through it.
struct Download {
  std::FILE* file = nullptr;
  std::string commit;
  std::string etag;
  long status = 0;
  curl_off_t written = 0;
};

// Only the line is lowered for the comparison, so `name` must be given in lower case. The header
// `ETag: "abc"` asked for as "etag" gives `"abc"`, quotes included.
std::string header_value(const std::string& line, const char* name) {
  std::size_t n = std::strlen(name);
  if (line.size() <= n || line[n] != ':') return {};
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return {};
  std::string v = line.substr(n + 1);
  auto b = v.find_first_not_of(" \t");
  auto e = v.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

// libcurl calls this for each header line of every response, redirects included. Returning
// anything but the full byte count would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string line(data, size * n);
  // Only the first response names the commit and the file's version; later
  // ones come from a redirect target.
  if (d->commit.empty()) d->commit = header_value(line, "x-repo-commit");
  // A linked etag replaces a plain one already stored, and plain ones after it are ignored. Among
  // plain etags the first is kept.
  std::string linked = header_value(line, "x-linked-etag");
  if (!linked.empty()) d->etag = linked;
  else if (d->etag.empty()) d->etag = header_value(line, "etag");
  return size * n;
}

// A short write, as on a full disk, returns fewer bytes than were offered, which makes libcurl
// stop with a write error. `written` is later compared with the announced length.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t wrote = std::fwrite(data, size, n, d->file);
  d->written += static_cast<curl_off_t>(wrote * size);
  return wrote * size;
}

// The bare value becomes the blob's file name: `W/"abc"` and `"abc"` both give abc.
std::string clean_etag(std::string e) {
  if (e.rfind("W/", 0) == 0) e.erase(0, 2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

// A download that failed is not tried again for a while: an indexing run
// over many images without a network then fails fast instead of waiting
// once per image, and a search behind a hub that never answers waits for
// it once, not at every search.
constexpr auto kRetryAfter = std::chrono::minutes(5);
// The end time of a failed download and its message, which get() repeats until kRetryAfter has
// passed. The steady clock keeps a change of the system time from stretching or cutting that wait.
struct Failure {
  std::chrono::steady_clock::time_point when;
  std::string text;
};
// Guards the failures and the table of download locks. It is held only for lookups and updates,
// not during a transfer. It may be taken while a file's lock is held; waiting for a file's lock
// while holding it could deadlock.
std::mutex failures_mu;
std::map<std::string, Failure>& failures() {
  static std::map<std::string, Failure> m;
  return m;
}

// The lock of each file's download, by the same key as the failures.
std::map<std::string, std::shared_ptr<std::mutex>>& downloads() {
  static std::map<std::string, std::shared_ptr<std::mutex>> m;
  return m;
}

// Global set-up has to come before the first easy handle; call_once makes concurrent first callers
// wait until it is done.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HubSettings HubSettings::from_environment() {
  HubSettings s;
  std::string cache = env_or_empty("HF_HUB_CACHE");
  if (cache.empty()) {
    std::string home = env_or_empty("HF_HOME");
    if (!home.empty()) cache = home + "/hub";
  }
  // Without HOME the cache lands under the current directory.
  if (cache.empty()) {
    std::string home = env_or_empty("HOME");
    cache = (home.empty() ? std::string(".") : home) + "/.cache/huggingface/hub";
  }
  s.cache_dir = cache;
  s.endpoint = env_or_empty("HF_ENDPOINT");
  if (s.endpoint.empty()) s.endpoint = kDefaultEndpoint;
  return s;
}

HubClient::HubClient(HubSettings settings) : s_(std::move(settings)) {
  while (!s_.endpoint.empty() && s_.endpoint.back() == '/') s_.endpoint.pop_back();
}

// Works from the disk alone, without network or locks.
utils::Result<std::string> HubClient::cached(const std::string& repo, const std::string& revision,
                                             const std::string& file) const {
  if (!safe_relative(repo) || !safe_relative(revision) || !safe_relative(file))
    return utils::Error::text("invalid repository, revision or file name");
  fs::path base = fs::path(s_.cache_dir) / repo_folder(repo);
  // A revision with slashes maps to nested folders, so "refs/pr/15" is read from refs/refs/pr/15.
  // The content comes from disk and becomes a path component, hence the safe_name check that
  // follows.
  std::string commit = is_commit_id(revision) ? revision : read_small(base / "refs" / revision);
  if (commit.empty() || !safe_name(commit))
    return utils::Error::text(file + " of " + repo + " at " + revision + " is not in the cache");
  fs::path p = base / "snapshots" / commit / file;
  std::error_code ec;
  // A link whose blob is gone is not a regular file, so it counts as a miss and get() fetches the
  // file again.
  if (!fs::is_regular_file(p, ec))  // follows the link to the blob
    return utils::Error::text(file + " of " + repo + " at " + revision + " is not in the cache");
  return p.string();
}

utils::Result<std::string> HubClient::get(const std::string& repo, const std::string& revision,
                                          const std::string& file) const {
  auto hit = cached(repo, revision, file);
  if (hit.ok()) return hit;
  // The error of cached() does not tell a bad name from a plain miss, so the names are checked
  // again before folders are created from them.
  if (!safe_relative(repo) || !safe_relative(revision) || !safe_relative(file))
    return utils::Error::text("invalid repository, revision or file name");

  fs::path base = fs::path(s_.cache_dir) / repo_folder(repo);
  std::error_code ec;
  fs::create_directories(base / "blobs", ec);
  if (ec)
    return utils::Error::text("cannot create the model cache folder " + (base / "blobs").string() + ": " +
                              ec.message());
  std::string url = s_.endpoint + "/" + url_escape(repo, true) + "/resolve/" + url_escape(revision, false) + "/" +
                    url_escape(file, true);
  // The cache folder is part of the key, so clients with different caches share neither failures
  // nor locks.
  const std::string failure_key = s_.cache_dir + "\n" + url;
  {
    // Checked before queueing for the file's lock, so that a recent failure is answered at once.
    std::lock_guard<std::mutex> lock(failures_mu);
    auto it = failures().find(failure_key);
    if (it != failures().end() && std::chrono::steady_clock::now() - it->second.when < kRetryAfter)
      return utils::Error::text(it->second.text);
  }
  // One download of a file at a time: a call that comes while it runs waits
  // and then takes the file from the cache.
  std::shared_ptr<std::mutex> one;
  {
    std::lock_guard<std::mutex> lock(failures_mu);
    auto& slot = downloads()[failure_key];
    if (!slot) slot = std::make_shared<std::mutex>();
    one = slot;
  }
  // `one` is declared first and so outlives this guard, keeping the mutex alive until it is
  // unlocked.
  std::lock_guard<std::mutex> only(*one);
  {
    // Another caller may have finished while this one waited. Both outcomes are looked up again,
    // so ten callers waiting on a dead hub cost one attempt, not ten.
    auto now = cached(repo, revision, file);
    if (now.ok()) return now;
    std::lock_guard<std::mutex> lock(failures_mu);
    auto it = failures().find(failure_key);
    if (it != failures().end() && std::chrono::steady_clock::now() - it->second.when < kRetryAfter)
      return utils::Error::text(it->second.text);
  }
  auto result = download(base, url, repo, revision, file);
  // The outcome is recorded while the file's lock is still held, so the next waiter is sure to see
  // it. The five minutes run from the end of the attempt.
  std::lock_guard<std::mutex> lock(failures_mu);
  if (result.ok()) failures().erase(failure_key);
  else failures()[failure_key] = Failure{std::chrono::steady_clock::now(), result.error().display};
  return result;
}

// Expects checked names, an existing blobs folder and the file's lock held by the caller, as get()
// arranges.
utils::Result<std::string> HubClient::download(const std::filesystem::path& base, const std::string& url,
                                               const std::string& repo, const std::string& revision,
                                               const std::string& file) const {
  curl_init_once();
  std::error_code ec;
  logging::info(kLog, "Downloading " + url);

  sweep_temporaries(base / "blobs");
  std::string tmp_path;
  int fd = -1;
  // Only a name collision is worth another random name; any other error, such as a denied
  // permission, ends the loop at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp_path = temporary_beside(base / "blobs" / "download", "part").string();
    fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return utils::Error::text("cannot create a temporary file in " + (base / "blobs").string());
  Download d;
  // From here the stream owns the descriptor and fclose closes both; only when fdopen fails must
  // it be closed by hand.
  d.file = ::fdopen(fd, "wb");
  if (!d.file) {
    ::close(fd);
    fs::remove(tmp_path, ec);
    return utils::Error::text("cannot write " + tmp_path);
  }

  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(d.file);
    fs::remove(tmp_path, ec);
    return utils::Error::text("cannot start a download");
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // A hub that takes the connection and then sends nothing for 10 s fails
  // as soon as one that cannot be reached: the first search waits on it.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  // Less than one byte per second for ten seconds ends the transfer. There is no limit on the
  // total time, so a large file on a slow line can still finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 10L);
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "korvel/0.1");
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &d.status);
  // Stays negative when the server announces no length; the size check below is then skipped.
  curl_off_t expected = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
  curl_easy_cleanup(curl);
  // The contents reach the disk before the rename, so that a crash does not leave a blob under its
  // final name with missing data. fsync needs the descriptor, hence before fclose.
  bool flushed = std::fflush(d.file) == 0 && ::fsync(::fileno(d.file)) == 0;
  bool closed = std::fclose(d.file) == 0;

  // For failures while the temporary still has its own name. Callers build `why` before the call,
  // so an `ec` message in it survives the reuse of `ec` here.
  auto fail = [&](const std::string& why) -> utils::Result<std::string> {
    fs::remove(tmp_path, ec);
    return utils::Error::text("Error downloading " + file + " of " + repo + ": " + why);
  };
  if (rc != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  // An error page such as a 404 is a successful transfer to libcurl, so the status needs its own
  // test.
  if (d.status != 200) return fail("the hub answered with status " + std::to_string(d.status));
  if (!flushed || !closed) return fail("cannot write " + tmp_path);
  if (expected >= 0 && expected != d.written) return fail("incomplete download");
  // The commit named by the hub wins; the requested revision stands in only when it is itself a
  // commit id.
  std::string commit = d.commit.empty() && is_commit_id(revision) ? revision : d.commit;
  if (!is_commit_id(commit) && !safe_name(commit)) return fail("the hub named no commit for the file");
  std::string etag = clean_etag(d.etag);
  if (etag.empty() || !safe_name(etag)) return fail("the hub named no version (etag) for the file");

  fs::path blob = base / "blobs" / etag;
  // Files with the same etag share one blob, and a blob already there is replaced.
  fs::rename(tmp_path, blob, ec);
  if (ec) return fail("cannot move the download into place: " + ec.message());
  fs::path link = base / "snapshots" / commit / file;
  fs::create_directories(link.parent_path(), ec);
  // The target is relative to the link's own folder, so the cache can be moved as a whole. A file
  // in a subfolder, "a/b.json", gets ../../../blobs/<etag>.
  fs::path target = fs::relative(blob, link.parent_path(), ec);
  sweep_temporaries(link.parent_path());
  fs::path link_tmp = temporary_beside(link, "tmp");
  fs::remove(link_tmp, ec);
  // The link is made under a temporary name because creating a symlink fails where a name exists,
  // while the rename below replaces an old link in one step. Where links cannot be made, a copy of
  // the blob takes its place.
  fs::create_symlink(target, link_tmp, ec);
  if (ec) fs::copy_file(blob, link_tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(link_tmp, link, ec);
  // The temporary has become the blob by now, so this returns directly and leaves the blob in
  // place.
  if (ec) return utils::Error::text("cannot place " + file + " in the model cache: " + ec.message());
  // Written last, so a new ref does not point to a commit before this file is in its snapshot.
  // When a branch has moved, files held only under the old commit become misses and are fetched
  // again.
  if (!is_commit_id(revision) && !write_atomically(base / "refs" / revision, commit))
    return utils::Error::text("cannot record the revision " + revision + " in the model cache");
  logging::info(kLog, "Downloaded " + file + " of " + repo + " into " + link.string());
  return link.string();
}

}  // namespace semantic_search
