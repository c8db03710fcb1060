/*
 * Drives the store, dialog, path, event and small information plug-ins through their command
 * interface, without a window. Each test makes a detached app on a temporary folder, sends
 * commands with Json arguments and compares the answers. The store tests also look at the file on
 * disk, since a store keeps changes in memory until a save, a quiet period or its own end writes
 * them. Several therefore destroy the store before reading the folder. Dialog answers come from a
 * queue that the test fills before the call.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dialogs.hpp"
#include "platform/plugins.hpp"
#include "support/test_support.hpp"

using testing_support::TempDir;

namespace {

// Turns a refusal into an object with the one key `error`, so that good and bad answers fit the
// same tables of expected values.
Json call(platform::Plugin& p, const platform::AppHandle& app, const std::string& cmd, const Json& args) {
  auto r = p.handle(app, cmd, args);
  if (!r.ok()) return Json{{"error", r.error().display}};
  return r.value();
}

}  // namespace

TEST(StorePlugin, SetSaveAndLoadInAFreshInstance) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  {
    // The inner scope destroys this instance, so what the second one answers can only come from
    // the file.
    auto store = platform::plugins::settings_store();
    EXPECT_EQ(call(*store, app, "load", {{"path", "in.dravel.korvel"}}), "in.dravel.korvel");
    EXPECT_EQ(call(*store, app, "get", {{"path", "in.dravel.korvel"}, {"key", "k"}}), Json());
    call(*store, app, "set", {{"path", "in.dravel.korvel"}, {"key", "k"}, {"value", {{"state", {1, 2}}}}});
    call(*store, app, "set", {{"path", "in.dravel.korvel"}, {"key", "gone"}, {"value", true}});
    EXPECT_EQ(call(*store, app, "delete", {{"path", "in.dravel.korvel"}, {"key", "gone"}}), true);
    EXPECT_EQ(call(*store, app, "delete", {{"path", "in.dravel.korvel"}, {"key", "gone"}}), false);
    EXPECT_FALSE(std::filesystem::exists(dir / "in.dravel.korvel")) << "nothing is written before save";
    EXPECT_EQ(call(*store, app, "save", {{"path", "in.dravel.korvel"}}), Json());
  }
  auto store = platform::plugins::settings_store();
  // No `load` comes first: `get` opens the store file by itself.
  EXPECT_EQ(call(*store, app, "get", {{"path", "in.dravel.korvel"}, {"key", "k"}}), (Json{{"state", {1, 2}}}));
  EXPECT_EQ(call(*store, app, "entries", {{"path", "in.dravel.korvel"}}), Json::parse(R"([["k",{"state":[1,2]}]])"));
}

TEST(StorePlugin, ChangesAreSavedByThemselvesAfterTheLastOne) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  auto store = platform::plugins::settings_store();
  const Json file = {{"path", "in.dravel.korvel"}};
  // Copies the shared path argument and adds the fields of one call, leaving `file` unchanged for
  // the next.
  auto with = [&](Json extra) {
    Json a = file;
    a.update(extra);
    return a;
  };
  // A burst of changes, each within 100 ms of the last, is written once, after the last.
  // On a loaded machine a sleep may last longer: the checks count while
  // each change came within 100 ms of the one before and each check within
  // 100 ms of its change.
  using Clock = std::chrono::steady_clock;
  // Stays true while the timing held. Once a step took too long it remains false, and the later
  // rounds no longer expect the file to be absent.
  bool burst = true;
  Clock::time_point previous;
  for (int i = 0; i < 5; ++i) {
    const auto before = Clock::now();
    call(*store, app, "set", with({{"key", "n"}, {"value", i}}));
    // `previous` was taken before the last call and the clock is read after this one, so the
    // measured gap is never shorter than the real one. With changes starting at 0 and 31 ms, and
    // the second returning at 33, it counts 33.
    if (i > 0 && Clock::now() - previous >= std::chrono::milliseconds(100)) burst = false;
    previous = before;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The file is looked up before the clock is read, so the time measured next includes the
    // lookup.
    const bool written = std::filesystem::exists(dir / "in.dravel.korvel");
    if (Clock::now() - before >= std::chrono::milliseconds(100)) burst = false;
    if (burst) {
      EXPECT_FALSE(written) << "written before 100 ms passed without a change";
    }
  }
  // The 30 seconds are only an upper limit for a slow machine; the loop ends as soon as the file
  // appears.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir / "in.dravel.korvel") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(dir / "in.dravel.korvel"));
  // The loop set `n` to 0, 1, 2, 3 and 4, and the file must hold the last.
  EXPECT_EQ(Json::parse(testing_support::read_file(dir / "in.dravel.korvel")), (Json{{"n", 4}}));
  EXPECT_EQ(testing_support::read_file(dir / "in.dravel.korvel"), "{\n  \"n\": 4\n}") << "indented with two spaces";
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "in.dravel.korvel") << "no temporary file is left behind";

  // A change still pending when the plug-in ends is not lost.
  call(*store, app, "set", with({{"key", "late"}, {"value", true}}));
  // Ending the plug-in writes the pending change before `reset` returns, so the file is read at
  // once without waiting.
  store.reset();
  EXPECT_EQ(Json::parse(testing_support::read_file(dir / "in.dravel.korvel")), (Json{{"n", 4}, {"late", true}}));
}

TEST(StorePlugin, DamagedFileIsNeitherReadNorReplaced) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  // One text is cut off and two are valid JSON but not objects; a store accepts neither sort.
  for (const char* text : {"{\"a\": 1", "[1, 2]", "\"text\""}) {
    testing_support::write_file(dir / "in.dravel.korvel", text);
    auto store = platform::plugins::settings_store();
    for (const char* cmd : {"load", "set", "save"}) {
      Json r = call(*store, app, cmd, {{"path", "in.dravel.korvel"}, {"key", "k"}, {"value", 1}});
      EXPECT_TRUE(r.is_object() && r.contains("error")) << cmd << " on " << text << ": " << r.dump();
    }
    // Destroying a store can write pending changes, so the file is compared only afterwards: the
    // refused `set` must not be written at that point either.
    store.reset();
    EXPECT_EQ(testing_support::read_file(dir / "in.dravel.korvel"), text);
  }
}

// Two programs on one data folder (the app started twice, or the window and
// a headless run) save the same store at once. Each save must leave one
// whole file, never a mix of both that the next start refuses for good.
TEST(StorePlugin, TwoWritersAtOnceLeaveAWholeFile) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  const auto file = dir / "in.dravel.korvel";
  auto big = platform::plugins::settings_store(), small = platform::plugins::settings_store();
  // The two values differ greatly in length, 256 KiB against one character, so a short write over
  // a long one would leave a tail that no longer parses.
  const Json big_value = std::string(256 * 1024, 'b');
  call(*big, app, "set", {{"path", "in.dravel.korvel"}, {"key", "k"}, {"value", big_value}});
  call(*small, app, "set", {{"path", "in.dravel.korvel"}, {"key", "k"}, {"value", "s"}});
  std::atomic<int> failed_saves{0};
  // Each thread saves through its own store, as two programs would; only the counter is shared,
  // hence atomic.
  auto saver = [&](platform::Plugin& store) {
    for (int i = 0; i < 60; ++i)
      if (call(store, app, "save", {{"path", "in.dravel.korvel"}}) != Json()) ++failed_saves;
  };
  // What a third program starting meanwhile would read.
  std::atomic<bool> saving{true};
  std::atomic<int> broken_reads{0};
  std::thread reader([&] {
    while (saving) {
      std::string text = testing_support::read_file(file);
      // With exceptions turned off a parse failure gives a discarded value; an exception escaping
      // this thread would end the whole test program. Empty text is not counted, as there may be
      // no file before the first save.
      if (!text.empty() && Json::parse(text, nullptr, false).is_discarded()) ++broken_reads;
    }
  });
  std::thread a(saver, std::ref(*big)), b(saver, std::ref(*small));
  a.join();
  b.join();
  // Cleared only after both writers have ended, so the reader covers every save.
  saving = false;
  reader.join();
  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(broken_reads.load(), 0);
  const Json stored = Json::parse(testing_support::read_file(file), nullptr, false);
  ASSERT_FALSE(stored.is_discarded()) << "the store file is no longer JSON";
  // Which writer comes last is open, so either value may remain, but it must be whole.
  EXPECT_TRUE(stored == Json({{"k", big_value}}) || stored == Json({{"k", "s"}}));
  // Both stores end before the folder is listed, so nothing can still be writing to it.
  big.reset();
  small.reset();
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "in.dravel.korvel") << "no temporary file is left behind";

  // A program killed while saving leaves its temporary; the next program
  // that opens the store removes it, and keeps those of running programs.
  pid_t gone = ::fork();
  // The child ends at once without running exit handlers, and waiting for it frees its process id.
  // That gives an id that was real but no longer belongs to a running process.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The number after `tmp-` is the id of the process that wrote the file.
  const std::string dead = "in.dravel.korvel.tmp-" + std::to_string(gone) + "-3";
  // Only the first may be removed. Process 1 is running, and `notes` is not a process id at all.
  for (const std::string& name :
       {dead, std::string("in.dravel.korvel.tmp-1-0"), std::string("in.dravel.korvel.tmp-notes")})
    testing_support::write_file(dir / name, "{");
  auto next = platform::plugins::settings_store();
  EXPECT_EQ(call(*next, app, "load", {{"path", "in.dravel.korvel"}}), "in.dravel.korvel");
  EXPECT_FALSE(std::filesystem::exists(dir / dead));
  EXPECT_TRUE(std::filesystem::exists(dir / "in.dravel.korvel.tmp-1-0"));
  EXPECT_TRUE(std::filesystem::exists(dir / "in.dravel.korvel.tmp-notes"));
}

TEST(DialogPlugin, WithoutAWindowDialogsAnswerFromTheQueue) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  auto dialog = platform::plugins::dialog();
  struct Case {
    const char* cmd;
    Json args;
    Json queued;
    Json answer;
  };
  const Case cases[] = {
      {"open", {{"directory", true}}, "/photos", "/photos"},
      {"open", {{"directory", true}, {"multiple", true}}, "/a", Json::array({"/a"})},
      {"open", {{"options", {{"directory", true}}}}, Json(), Json()},
      {"ask", {{"message", "Sure?"}, {"kind", "warning"}}, true, true},
      {"confirm", {{"message", "Sure?"}}, false, false},
      {"ask", {{"message", "Sure?"}}, "yes", {{"error", "the queued dialog answer \"yes\" does not fit a ask dialog"}}},
      {"ask", {}, Json(), {{"error", "missing field `message`"}}},
      {"open", {{"directory", "yes"}}, Json(), {{"error", "invalid type for `directory`, expected a boolean"}}},
      {"nope", {}, Json(), {{"error", "Command plugin:dialog|nope not found"}}},
  };
  // The rows share one queue and run in order, so each must use up its own answer. That includes
  // the refused "yes", which would otherwise reach a later dialog.
  for (auto& c : cases) {
    // A null in `queued` means that nothing is put in the queue for this row.
    if (!c.queued.is_null()) platform::dialogs::queue_answer(c.queued);
    EXPECT_EQ(call(*dialog, app, c.cmd, c.args), c.answer) << c.cmd << " " << c.args.dump();
  }
  // An empty queue answers as a cancelled dialog.
  EXPECT_EQ(call(*dialog, app, "open", {{"directory", true}}), Json());
  // A yes-or-no dialog that is cancelled answers false, whereas `open` answers null.
  EXPECT_EQ(call(*dialog, app, "ask", {{"message", "Sure?"}}), false);
}

TEST(OtherPlugins, AppPathAndEventAnswers) {
  TempDir dir;
  // The data folder differs from the second folder here, so the `appData` row shows which of the
  // two is used.
  auto app = platform::make_detached_app(dir.path() / "data", dir.path());
  auto info = platform::plugins::app_info("Korvel", "0.2.34", "in.dravel.korvel");
  EXPECT_EQ(call(*info, app, "name", {}), "Korvel");
  EXPECT_EQ(call(*info, app, "version", {}), "0.2.34");
  EXPECT_EQ(call(*info, app, "identifier", {}), "in.dravel.korvel");
  auto paths = platform::plugins::paths();
  // Set before the table runs, because the `home` row expects this folder. The change lasts for
  // the rest of the process.
  setenv("HOME", dir.path().c_str(), 1);
  struct Case {
    const char* cmd;
    Json args;
    Json answer;
  };
  // Paths are worked out as text, for none of these folders exists: `/a`, `b/../c` and `d.jpg`
  // give `/a/c/d.jpg`. The extension comes without its dot and keeps its case.
  const Case cases[] = {
      {"resolve_directory", {{"directory", "home"}}, dir.path().string()},
      {"resolve_directory", {{"directory", "appData"}}, (dir.path() / "data").string()},
      {"resolve_directory", {{"directory", "nowhere"}}, {{"error", "unknown directory `nowhere`"}}},
      {"join", {{"paths", {"/a", "b/../c", "d.jpg"}}}, "/a/c/d.jpg"},
      {"join", {{"paths", {"/a", 3}}}, {{"error", "invalid type for `paths`, expected a list of strings"}}},
      {"resolve", {{"paths", {"/x/y", "..", "z"}}}, "/x/z"},
      {"basename", {{"path", "/a/b.JPG"}}, "b.JPG"},
      {"dirname", {{"path", "/a/b.JPG"}}, "/a"},
      {"extname", {{"path", "/a/b.JPG"}}, "JPG"},
      {"is_absolute", {{"path", "a/b"}}, false},
  };
  for (auto& c : cases) EXPECT_EQ(call(*paths, app, c.cmd, c.args), c.answer) << c.cmd << " " << c.args.dump();

  Json heard;
  app.listen("page-said", [&](const Json& p) { heard = p; });
  auto events = platform::plugins::events();
  EXPECT_EQ(call(*events, app, "emit", {{"event", "page-said"}, {"payload", {{"n", 1}}}}), Json());
  // Read straight after the call, so the listener must have run before `emit` returned. It gets
  // the payload alone, without the event name.
  EXPECT_EQ(heard, (Json{{"n", 1}}));
}

TEST(StorePlugin, BadInputIsRefusedAndLosesNothing) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  testing_support::write_file(dir / "broken.json", "{not json");
  auto store = platform::plugins::settings_store();
  struct Case {
    const char* cmd;
    Json args;
    const char* error_part;
  };
  // The row with the number as path has no key either, and still the path is reported: it is
  // checked first.
  const Case cases[] = {
      {"get", {{"path", "broken.json"}, {"key", "k"}}, "is not JSON"},
      {"get", {{"path", "../outside"}, {"key", "k"}}, "invalid store path"},
      {"get", {{"path", "/etc/passwd"}, {"key", "k"}}, "invalid store path"},
      {"get", {{"key", "k"}}, "missing field `path`"},
      {"get", {{"path", 5}}, "expected a string"},
      {"get", {{"path", "ok.json"}}, "missing field `key`"},
  };
  for (auto& c : cases) {
    Json r = call(*store, app, c.cmd, c.args);
    // Stops the test here if there is no error, since the next line reads that field as a string.
    ASSERT_TRUE(r.is_object() && r.contains("error")) << c.args.dump();
    EXPECT_NE(r["error"].get<std::string>().find(c.error_part), std::string::npos) << r.dump();
  }
  EXPECT_EQ(testing_support::read_file(dir / "broken.json"), "{not json");
}

TEST(OtherPlugins, AnswersOfTheMinimalPlugins) {
  TempDir dir;
  auto app = platform::make_detached_app(dir.path(), dir.path());
  auto os = platform::plugins::os_info();
  EXPECT_EQ(os->name(), "os");
  EXPECT_EQ(call(*os, app, "platform", {}), "linux");
  // The value depends on the machine, so only a non-empty string is asked for; another type would
  // throw.
  EXPECT_FALSE(call(*os, app, "arch", {}).get<std::string>().empty());
  auto updater = platform::plugins::updater();
  EXPECT_EQ(call(*updater, app, "check", {}), Json());
  auto process = platform::plugins::process();
  // Only a bad code is sent. That the test goes on to compare the error shows the refusal comes
  // before any exit.
  EXPECT_EQ(call(*process, app, "exit", {{"code", "x"}}), (Json{{"error", "invalid type for `code`, expected i32"}}));
}
