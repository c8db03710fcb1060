/*
 * Implements the built-in plug-ins for settings, system facts, dialogs, process control, updates,
 * application facts, paths and events. Each `handle` picks its branch by command name, reads its
 * arguments through small helpers that return an error instead of throwing, and answers with JSON
 * or an error text. Most keep no changing state; the settings store is the exception, with files
 * cached in memory under one mutex and a thread of its own that writes changes back. The functions
 * at the end are the way to create the plug-ins, since the classes are local to this file.
 */
#include "platform/plugins.hpp"

#include "platform/dialogs.hpp"
#include "base/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <map>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace platform::plugins {

namespace {

using utils::Error;

// For required fields: a null value is a type error here, while `optional_text` takes it as
// absent. An empty string is accepted.
Result<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return Error::text(std::string("missing field `") + key + "`");
  if (!args[key].is_string()) return Error::text(std::string("invalid type for `") + key + "`, expected a string");
  return args[key].get<std::string>();
}

// Settings files in the data folder, one JSON object each. A change is
// written by `save`, or by itself 100 ms after the last change; every write
// replaces the file atomically. A damaged file is refused, never replaced.
class SettingsStore : public Plugin {
 public:
  SettingsStore() : saver_([this] { autosave_loop(); }) {}
  ~SettingsStore() override {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that the saver either sees it in its loop test or is already waiting
      // and gets the notification.
      stopping_ = true;
    }
    cv_.notify_all();
    // Joined without holding `mu_`: the saver must take it again to leave its wait, so joining
    // under the lock would hang.
    saver_.join();
    std::lock_guard lock(mu_);
    // Writes the changes whose delay had not yet run out when the saver stopped.
    flush_dirty();
  }

  std::string name() const override { return "store"; }

  Result<Json> handle(const AppHandle& app, const std::string& command, const Json& args) override {
    auto path = text_arg(args, "path");
    if (!path.ok()) return path.error();
    auto file = resolve(app, *path);
    if (!file.ok()) return file.error();
    // Held until the reply is ready, file access included, so commands on all stores run one after
    // another and never overlap an autosave.
    std::lock_guard lock(mu_);
    auto it = stores_.find(*file);
    // The first command that names a store loads it, whichever command it is. `reload` reads the
    // file again and replaces the whole entry, which drops unsaved changes and their pending
    // write. If the read fails, the call returns before anything in memory is touched.
    if (it == stores_.end() || command == "reload") {
      auto loaded = read(*file);
      if (!loaded.ok()) return loaded.error();
      if (it == stores_.end()) it = stores_.emplace(*file, Entry{std::move(*loaded)}).first;
      else it->second = Entry{std::move(*loaded)};
    }
    Entry& e = it->second;
    Json& data = e.data;
    // The path given by the page doubles as the handle, since every command names its store by
    // path.
    if (command == "load" || command == "get_store") return Json(*path);
    if (command == "reload") return Json();
    if (command == "entries") {
      Json out = Json::array();
      for (auto& [k, v] : data.items()) out.push_back(Json::array({k, v}));
      return out;
    }
    if (command == "keys") {
      Json out = Json::array();
      for (auto& [k, v] : data.items()) out.push_back(k);
      return out;
    }
    if (command == "values") {
      Json out = Json::array();
      for (auto& [k, v] : data.items()) out.push_back(v);
      return out;
    }
    if (command == "length") return Json(data.size());
    if (command == "save") {
      // On failure `dirty` keeps its value, so a pending autosave still takes place.
      auto st = write(*file, data);
      if (!st.ok()) return st.error();
      e.dirty = false;
      return Json();
    }
    if (command == "clear" || command == "reset") {
      // Only memory is emptied here; the file keeps its old content until the next write puts an
      // empty object there.
      data = Json::object();
      changed(e);
      return Json();
    }
    auto key = text_arg(args, "key");
    if (!key.ok()) return key.error();
    // The `contains` test matters: `operator[]` on a non-const object would insert the missing
    // key. An absent key and a stored null both answer null; `has` tells them apart.
    if (command == "get") return data.contains(*key) ? data[*key] : Json();
    if (command == "has") return Json(data.contains(*key));
    if (command == "set") {
      // A missing `value` stores null rather than failing, and setting an equal value still
      // schedules a write.
      data[*key] = args.contains("value") ? args["value"] : Json();
      changed(e);
      return Json();
    }
    if (command == "delete") {
      bool removed = data.erase(*key) > 0;
      // Deleting an absent key changes nothing, so it causes no write.
      if (removed) changed(e);
      return Json(removed);
    }
    return Error::text("Command plugin:store|" + command + " not found");
  }

  static constexpr std::chrono::milliseconds kAutosaveDelay{100};

 private:
  struct Entry {
    Json data;
    bool dirty = false;
    // Has a meaning only while `dirty` is true. The steady clock keeps the delay right when the
    // system time is changed.
    std::chrono::steady_clock::time_point due{};
  };

  // The caller holds `mu_`. Each change moves the deadline, so changes at 0, 60 and 120 ms lead to
  // one write at about 220 ms. The notification makes the saver work out its wake-up time anew;
  // without it, it could sleep through the deadline.
  void changed(Entry& e) {
    e.dirty = true;
    e.due = std::chrono::steady_clock::now() + kAutosaveDelay;
    cv_.notify_all();
  }

  // Runs on the saver thread. Each round writes the stores that are due, finds the earliest
  // deadline among the rest and sleeps until then. The lock is free only during the wait, which is
  // when commands get their turn.
  void autosave_loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      auto now = std::chrono::steady_clock::now();
      // Just an upper limit for the sleep when nothing is pending; a change or the destructor ends
      // it early.
      auto next = now + std::chrono::hours(1);
      for (auto& [file, e] : stores_) {
        if (!e.dirty) continue;
        if (e.due <= now) {
          auto st = write(file, e.data);
          // No call is waiting for this result, so the log is the only place to report it.
          if (!st.ok()) logging::warn("Korvel", "cannot save the settings store: " + st.error().display);
          // A failed write is tried again at the next change or save.
          e.dirty = false;
        } else if (e.due < next) {
          next = e.due;
        }
      }
      // An early or spurious wake-up does no harm, because the next round checks every deadline
      // again.
      cv_.wait_until(lock, next);
    }
  }

  // The caller holds `mu_`. A store that fails to write stays marked and does not stop the others.
  void flush_dirty() {
    for (auto& [file, e] : stores_)
      if (e.dirty && write(file, e.data).ok()) e.dirty = false;
  }

  // Store files live in the data folder; a name may not leave it.
  static Result<fs::path> resolve(const AppHandle& app, const std::string& name) {
    // An empty name would mean the data folder itself, and joining an absolute path would replace
    // the folder instead of extending it.
    if (name.empty() || fs::path(name).is_absolute()) return Error::text("invalid store path: " + name);
    // Compares whole path components, so "a/../b" is refused although it would end up inside,
    // while "..b" is an ordinary name.
    for (auto& part : fs::path(name))
      if (part == "..") return Error::text("invalid store path: " + name);
    auto dir = app.app_data_dir();
    if (!dir.ok()) return dir.error();
    return *dir / name;
  }

  static const char* temporary_infix() { return ".tmp-"; }

  // Removes the temporaries that programs killed while saving `file` left
  // beside it; those of running programs stay.
  static void remove_stale_temporaries(const fs::path& file) {
    // Matches the names `write` makes. For "settings.json.tmp-4211-0" the rest is "4211-0", the
    // dash is at 4 and the process number is 4211.
    const std::string prefix = file.filename().string() + temporary_infix();
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = name.substr(prefix.size());
      const size_t dash = rest.find('-');
      // Wants one to ten characters before the dash; together with the digit test below, this
      // leaves alone files such as "settings.json.tmp-notes".
      if (dash == 0 || dash == std::string::npos || dash > 10) continue;
      if (rest.find_first_not_of("0123456789-") != std::string::npos) continue;
      const long pid = std::atol(rest.substr(0, dash).c_str());
      // Signal 0 sends nothing and only asks whether the process exists. Only ESRCH proves it is
      // gone: EPERM means it runs under another user, so its file stays. Numbers of 0 or less are
      // skipped because `kill` takes them as process groups.
      if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      std::error_code rm;
      if (it->is_regular_file(rm)) fs::remove(it->path(), rm);
    }
  }

  static Result<Json> read(const fs::path& file) {
    std::error_code ec;
    remove_stale_temporaries(file);
    // A store without a file starts empty, and no file is created until the first write.
    if (!fs::exists(file, ec)) return Json::object();
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) return Error::text("cannot read " + file.string());
    try {
      Json v = Json::parse(ss.str());
      if (!v.is_object()) return Error::text("the store file " + file.string() + " does not hold a JSON object");
      return v;
    } catch (const std::exception& e) {
      // Refuse rather than start empty: a later save would lose the file.
      return Error::text("the store file " + file.string() + " is not JSON: " + e.what());
    }
  }

  // Writes a temporary file beside the store, flushes it to the disk and
  // renames it over the store: a crash leaves the old or the new file whole.
  static Status write(const fs::path& file, const Json& data) {
    std::error_code ec;
    // The error is not checked here: if the folder is missing, the `open` below fails and reports
    // it.
    fs::create_directories(file.parent_path(), ec);
    // Every write has a temporary of its own: another program on the same
    // data folder may be saving this store at the same moment.
    static std::atomic<unsigned> counter{0};
    fs::path tmp = file;
    // Lies in the same folder as the store, so the rename stays within one file system, as an
    // atomic replacement requires. The format must stay in step with `remove_stale_temporaries`,
    // or leftovers would no longer be recognised.
    tmp += temporary_infix() + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    // Invalid UTF-8 is replaced instead of throwing; an exception on the saver thread would end
    // the program.
    std::string text = data.dump(2, ' ', false, Json::error_handler_t::replace);
    // O_EXCL makes the call fail rather than write into a file that already has this name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Error::text("cannot write " + tmp.string() + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
      // May write fewer bytes than asked, so the loop goes on from `done`; a call interrupted by a
      // signal is simply repeated.
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Taken first, because `close` and `remove` may overwrite errno.
        std::string why = std::strerror(errno);
        ::close(fd);
        fs::remove(tmp, ec);
        return Error::text("cannot write " + tmp.string() + ": " + why);
      }
      done += static_cast<size_t>(n);
    }
    // Has to succeed before the rename, or a crash could leave the store's name on a file whose
    // data never reached the disk.
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) {
      fs::remove(tmp, ec);
      return Error::text("cannot write " + tmp.string() + ": " + std::strerror(errno));
    }
    fs::rename(tmp, file, ec);
    if (ec) {
      fs::remove(tmp, ec);
      return Error::text("cannot write " + file.string() + ": " + ec.message());
    }
    return utils::ok_status();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Keyed by the resolved path. Entries are replaced but not erased, so references into the map
  // stay good.
  std::map<fs::path, Entry> stores_;
  std::thread saver_;  // last: starts after the members it uses
};

class OsInfo : public Plugin {
 public:
  std::string name() const override { return "os"; }
  Result<Json> handle(const AppHandle&, const std::string& command, const Json&) override {
    // Zeroed first, so the fields are empty strings if `uname` fails.
    struct utsname u {};
    uname(&u);
    if (command == "platform") return Json("linux");
    if (command == "family") return Json("unix");
    if (command == "arch") return Json(std::string(u.machine));
    // This is the kernel release, not the version of the distribution.
    if (command == "version") return Json(std::string(u.release));
    if (command == "hostname") return Json(std::string(u.nodename));
    return Error::text("Command plugin:os|" + command + " not found");
  }
};

// Absent, null and empty all come back as an empty string, so callers can't tell them apart.
Result<std::string> optional_text(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return std::string();
  if (!args[key].is_string()) return Error::text(std::string("invalid type for `") + key + "`, expected a string");
  return args[key].get<std::string>();
}

Result<bool> optional_bool(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return false;
  if (!args[key].is_boolean()) return Error::text(std::string("invalid type for `") + key + "`, expected a boolean");
  return args[key].get<bool>();
}

class Dialog : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  Result<Json> handle(const AppHandle&, const std::string& command, const Json& given) override {
    // Accepts the fields either under "options" or directly in the arguments. Both branches refer
    // into `given`, so nothing is copied.
    const Json& args = given.is_object() && given.contains("options") && given["options"].is_object() ? given["options"]
                                                                                                      : given;
    dialogs::Request r;
    r.kind = command;
    if (command != "open" && command != "save" && command != "message" && command != "ask" && command != "confirm")
      return Error::text("Command plugin:dialog|" + command + " not found");
    auto title = optional_text(args, "title");
    auto message = optional_text(args, "message");
    // The page's "kind" is the severity and goes to `level`; `r.kind` holds the command.
    auto level = optional_text(args, "kind");
    auto ok = optional_text(args, "okLabel");
    auto cancel = optional_text(args, "cancelLabel");
    auto path = optional_text(args, "defaultPath");
    auto directory = optional_bool(args, "directory");
    auto multiple = optional_bool(args, "multiple");
    // Every result is checked before any is dereferenced below. With several bad fields, the first
    // in this list is the one reported.
    for (auto* t : {&title, &message, &level, &ok, &cancel, &path})
      if (!t->ok()) return t->error();
    for (auto* b : {&directory, &multiple})
      if (!b->ok()) return b->error();
    r.title = *title;
    r.message = *message;
    r.level = level->empty() ? "info" : *level;
    r.ok_label = *ok;
    r.cancel_label = *cancel;
    r.default_path = *path;
    r.directory = *directory;
    r.multiple = *multiple;
    // An empty message counts as missing, but only for the three commands that show one; the file
    // dialogs may go without.
    if ((command == "ask" || command == "confirm" || command == "message") && r.message.empty())
      return Error::text("missing field `message`");
    return dialogs::present(r);
  }
};

class Process : public Plugin {
 public:
  std::string name() const override { return "process"; }
  Result<Json> handle(const AppHandle& app, const std::string& command, const Json& args) override {
    if (command == "restart") {
      // Answered first: the page's call resolves, then the program starts again.
      app.restart_after_reply();
      return Json();
    }
    if (command == "exit") {
      // Used when the page gives no code.
      int code = 0;
      if (args.is_object() && args.contains("code")) {
        if (!args["code"].is_number_integer()) return Error::text("invalid type for `code`, expected i32");
        code = args["code"].get<int>();
      }
      app.exit(code);
    }
    return Error::text("Command plugin:process|" + command + " not found");
  }
};

class Updater : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  Result<Json> handle(const AppHandle&, const std::string& command, const Json&) override {
    // Answers null whatever the arguments are. Other updater commands get the error below, even
    // those the permission table grants.
    if (command == "check") return Json();
    return Error::text("Command plugin:updater|" + command + " not found");
  }
};

class AppInfo : public Plugin {
 public:
  AppInfo(std::string name, std::string version, std::string identifier)
      : name_(std::move(name)), version_(std::move(version)), identifier_(std::move(identifier)) {}
  std::string name() const override { return "app"; }
  Result<Json> handle(const AppHandle&, const std::string& command, const Json&) override {
    if (command == "name") return Json(name_);
    if (command == "version") return Json(version_);
    if (command == "identifier") return Json(identifier_);
    if (command == "framework_version") return Json(std::string(kFrameworkVersion));
    return Error::text("Command plugin:app|" + command + " not found");
  }
  static constexpr const char* kFrameworkVersion = "1.0.0";

 private:
  // Set once by the constructor and only read afterwards, so calls need no lock.
  std::string name_, version_, identifier_;
};

class Paths : public Plugin {
 public:
  std::string name() const override { return "path"; }
  Result<Json> handle(const AppHandle& app, const std::string& command, const Json& args) override {
    if (command == "resolve_directory") {
      auto dir = text_arg(args, "directory");
      if (!dir.ok()) return dir.error();
      auto base = directory(app, *dir);
      if (!base.ok()) return base.error();
      auto rel = optional_text(args, "path");
      if (!rel.ok()) return rel.error();
      fs::path out = *base;
      // Appending an empty path would add a trailing slash. An absolute `path` replaces the base,
      // as `/=` does for any absolute right side.
      if (!rel->empty()) out /= *rel;
      std::string text = out.lexically_normal().string();
      // Drops a trailing slash but keeps the root "/" whole.
      if (text.size() > 1 && text.back() == '/') text.pop_back();
      return Json(text);
    }
    if (command == "join" || command == "resolve") {
      if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array())
        return Error::text("missing field `paths`");
      fs::path out;
      for (auto& p : args["paths"]) {
        if (!p.is_string()) return Error::text("invalid type for `paths`, expected a list of strings");
        // An absolute part discards what came before it: ["a", "/b", "c"] gives "/b/c".
        out /= p.get<std::string>();
      }
      if (command == "resolve") {
        std::error_code ec;
        // The one difference from `join`: a relative result is placed under the current folder.
        if (out.is_relative()) out = fs::current_path(ec) / out;
        return Json(out.lexically_normal().string());
      }
      return Json(out.lexically_normal().string());
    }
    auto path = text_arg(args, "path");
    if (!path.ok()) return path.error();
    fs::path p(*path);
    if (command == "normalize") return Json(p.lexically_normal().string());
    // A trailing slash leaves no file name, so "/a/b/" gives an empty string here and "/a/b" for
    // `dirname`.
    if (command == "basename") return Json(p.filename().string());
    if (command == "dirname") return Json(p.parent_path().string());
    if (command == "extname") {
      // Only the last extension counts: "a.tar.gz" gives "gz". A name such as ".bashrc" has none
      // and is an error.
      std::string ext = p.extension().string();
      if (ext.empty()) return Error::text("the path " + *path + " has no extension");
      return Json(ext.substr(1));
    }
    if (command == "is_absolute") return Json(p.is_absolute());
    return Error::text("Command plugin:path|" + command + " not found");
  }

 private:
  static Result<fs::path> directory(const AppHandle& app, const std::string& name) {
    const char* home = std::getenv("HOME");
    // Treats an unset and an empty HOME alike, as otherwise the result would be a relative path.
    auto from_home = [&](const char* rel) -> Result<fs::path> {
      if (!home || !*home) return Error::text("unknown path: no home folder");
      return fs::path(home) / rel;
    };
    if (name == "home") {
      if (!home || !*home) return Error::text("unknown path: no home folder");
      return fs::path(home).lexically_normal();
    }
    if (name == "appData" || name == "appLocalData" || name == "appConfig") return app.app_data_dir();
    if (name == "resource") return app.resource_dir();
    if (name == "desktop") return from_home("Desktop");
    if (name == "document") return from_home("Documents");
    if (name == "download") return from_home("Downloads");
    if (name == "picture") return from_home("Pictures");
    if (name == "temp") {
      const char* t = std::getenv("TMPDIR");
      // An empty TMPDIR counts as unset.
      return fs::path(t && *t ? t : "/tmp");
    }
    return Error::text("unknown directory `" + name + "`");
  }
};

class Events : public Plugin {
 public:
  std::string name() const override { return "event"; }
  Result<Json> handle(const AppHandle& app, const std::string& command, const Json& args) override {
    if (command == "emit" || command == "emit_to") {
      auto event = text_arg(args, "event");
      if (!event.ok()) return event.error();
      // `text_arg` has already shown that `args` is an object. Without a payload the event carries
      // null.
      app.emit(*event, args.contains("payload") ? args["payload"] : Json());
      return Json();
    }
    // Listening is kept by the page's side of the channel.
    if (command == "listen") return Json(++next_id_);
    // No listener is recorded here, so there is nothing to release.
    if (command == "unlisten") return Json();
    return Error::text("Command plugin:event|" + command + " not found");
  }

 private:
  // Atomic because `handle` takes no lock; the first id handed out is 1.
  std::atomic<long long> next_id_{0};
};

}  // namespace

std::unique_ptr<Plugin> app_info(std::string name, std::string version, std::string identifier) {
  return std::make_unique<AppInfo>(std::move(name), std::move(version), std::move(identifier));
}
std::unique_ptr<Plugin> paths() { return std::make_unique<Paths>(); }
std::unique_ptr<Plugin> events() { return std::make_unique<Events>(); }
// Creating the store starts its saver thread at once; destroying it waits for that thread and
// writes what is still pending.
std::unique_ptr<Plugin> settings_store() { return std::make_unique<SettingsStore>(); }
std::unique_ptr<Plugin> os_info() { return std::make_unique<OsInfo>(); }
std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialog>(); }
std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }
std::unique_ptr<Plugin> updater() { return std::make_unique<Updater>(); }

}  // namespace platform::plugins
