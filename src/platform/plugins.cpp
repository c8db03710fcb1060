#include "platform/plugins.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace platform::plugins {

namespace {

using utils::Error;

Result<std::string> text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return Error::text(std::string("missing field `") + key + "`");
  if (!args[key].is_string()) return Error::text(std::string("invalid type for `") + key + "`, expected a string");
  return args[key].get<std::string>();
}

class SettingsStore : public Plugin {
 public:
  std::string name() const override { return "store"; }

  Result<Json> handle(const AppHandle& app, const std::string& command, const Json& args) override {
    auto path = text_arg(args, "path");
    if (!path.ok()) return path.error();
    auto file = resolve(app, *path);
    if (!file.ok()) return file.error();
    std::lock_guard lock(mu_);
    auto it = stores_.find(*file);
    if (it == stores_.end()) {
      auto loaded = read(*file);
      if (!loaded.ok()) return loaded.error();
      it = stores_.emplace(*file, std::move(*loaded)).first;
    }
    Json& data = it->second;
    if (command == "load") return Json(*path);
    if (command == "entries") return data;
    if (command == "save") {
      auto st = write(*file, data);
      if (!st.ok()) return st.error();
      return Json();
    }
    auto key = text_arg(args, "key");
    if (!key.ok()) return key.error();
    if (command == "get") return data.contains(*key) ? data[*key] : Json();
    if (command == "has") return Json(data.contains(*key));
    if (command == "set") {
      data[*key] = args.contains("value") ? args["value"] : Json();
      return Json();
    }
    if (command == "delete") return Json(data.erase(*key) > 0);
    return Error::text("Command plugin:store|" + command + " not found");
  }

 private:
  // Store files live in the data folder; a name may not leave it.
  static Result<fs::path> resolve(const AppHandle& app, const std::string& name) {
    if (name.empty() || fs::path(name).is_absolute()) return Error::text("invalid store path: " + name);
    for (auto& part : fs::path(name))
      if (part == "..") return Error::text("invalid store path: " + name);
    auto dir = app.app_data_dir();
    if (!dir.ok()) return dir.error();
    return *dir / name;
  }

  static Result<Json> read(const fs::path& file) {
    std::error_code ec;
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

  static Status write(const fs::path& file, const Json& data) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fs::path tmp = file;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << data.dump(2, ' ', false, Json::error_handler_t::replace);
      out.flush();
      if (!out) return Error::text("cannot write " + tmp.string());
    }
    fs::rename(tmp, file, ec);
    if (ec) return Error::text("cannot write " + file.string() + ": " + ec.message());
    return utils::ok_status();
  }

  std::mutex mu_;
  std::map<fs::path, Json> stores_;
};

class OsInfo : public Plugin {
 public:
  std::string name() const override { return "os"; }
  Result<Json> handle(const AppHandle&, const std::string& command, const Json&) override {
    struct utsname u {};
    uname(&u);
    if (command == "platform") return Json("linux");
    if (command == "family") return Json("unix");
    if (command == "arch") return Json(std::string(u.machine));
    if (command == "version") return Json(std::string(u.release));
    if (command == "hostname") return Json(std::string(u.nodename));
    return Error::text("Command plugin:os|" + command + " not found");
  }
};

class Dialog : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  Result<Json> handle(const AppHandle&, const std::string& command, const Json&) override {
    return Error::text("dialog " + command + ": not available yet");
  }
};

class Process : public Plugin {
 public:
  std::string name() const override { return "process"; }
  Result<Json> handle(const AppHandle& app, const std::string& command, const Json& args) override {
    if (command == "exit" || command == "restart") {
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
    if (command == "check") return Json();
    return Error::text("Command plugin:updater|" + command + " not found");
  }
};

}  // namespace

std::unique_ptr<Plugin> settings_store() { return std::make_unique<SettingsStore>(); }
std::unique_ptr<Plugin> os_info() { return std::make_unique<OsInfo>(); }
std::unique_ptr<Plugin> dialog() { return std::make_unique<Dialog>(); }
std::unique_ptr<Plugin> process() { return std::make_unique<Process>(); }
std::unique_ptr<Plugin> updater() { return std::make_unique<Updater>(); }

}  // namespace platform::plugins
