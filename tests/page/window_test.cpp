// The real korvel window under a virtual X server: it shows the page, fits a
// smaller screen and its menu bar; a close request, or the menu's "Backup
// catalog", opens the backup dialog, whose "Backup" ends the process with
// code 0. Every way to quit a page that does not answer is offered to close
// without it, and keys pressed before a quit act before its dialog opens.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"
#include "support/virtual_screen.hpp"

using testing_support::Process;
using testing_support::TempDir;
using testing_support::VirtualScreen;

namespace {

// Distinct colours in the window's pixels (sampled), as the screen shows them.
size_t distinct_colours(Display* dpy, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, w, &a)) return 0;
  XImage* img = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  std::set<unsigned long> seen;
  for (int y = 0; y < a.height; y += 3)
    for (int x = 0; x < a.width; x += 3) seen.insert(XGetPixel(img, x, y));
  XDestroyImage(img);
  return seen.size();
}

// The dialog's "Backup" holds the focus when it opens, so Enter starts the
// backup. Until the dialog is there, Enter does nothing; `before` is pressed
// first each time (the dialog opens once, however often it is asked for).
std::optional<int> enter_until_ended(Display* dpy, Process& app, const std::function<void()>& before) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (before) before();
    testing_support::press_key(dpy, XK_Return);
    if (auto code = app.wait(std::chrono::milliseconds(500))) return code;
  }
  return std::nullopt;
}

// The processes below `root` (at any depth: WebKit may start its own
// through a sandbox) whose name starts with `prefix`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& prefix) {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const pid_t ppid = std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1);
    children.emplace(ppid, std::stoi(pid));
    names[std::stoi(pid)] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> found, todo{root};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(at); it != end; ++it) {
      if (names[it->second].rfind(prefix, 0) == 0) found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The window's environment on `screen`: its home, data, runtime and cache
// folders below `home`.
std::map<std::string, std::string> app_env(const VirtualScreen& screen, const TempDir& home) {
  auto env = screen.gui_env(home.path());
  env["HOME"] = home.path().string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  return env;
}

// Waits until the window's page has installed its menu (with the test
// hooks the window says what its menu bar holds, read from the bar's own
// widgets each time the page installs a menu): its start is behind it.
void wait_for_menu_bar(Process& app) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (app.stderr_text().find("menu bar:") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    ASSERT_FALSE(app.wait(std::chrono::milliseconds(100))) << app.stderr_text();
  ASSERT_NE(app.stderr_text().find("menu bar:"), std::string::npos) << "no menu bar: " << app.stderr_text();
}

// Waits for the dialog that tells why the start failed, closes it as a
// person would, and gives the program's exit status then (none when no
// dialog came or the program did not end).
std::optional<int> dismiss_start_failure(const VirtualScreen& screen, Process& app) {
  Display* dpy = XOpenDisplay(screen.display().c_str());
  if (!dpy) {
    ADD_FAILURE() << "the display cannot be opened";
    return std::nullopt;
  }
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window dialog = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!dialog && std::chrono::steady_clock::now() < deadline && !app.wait(std::chrono::milliseconds(100)))
    dialog = testing_support::find_window(dpy, "Korvel cannot start");
  std::optional<int> code;
  if (!dialog) {
    ADD_FAILURE() << "no dialog: " << app.stderr_text();
  } else {
    EXPECT_FALSE(app.wait(std::chrono::seconds(1))) << "the program waits for the dialog";
    testing_support::request_close(dpy, dialog);
    code = app.wait(std::chrono::seconds(120));
  }
  XCloseDisplay(dpy);
  return code;
}

size_t backups_in(const std::filesystem::path& folder) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("korvel_catalog_backup_", 0) == 0) ++n;
  return n;
}

// Asks the window to close, takes the backup the page offers ("Backup",
// by Enter), and checks that the process ended with code 0 after writing
// one backup below the home folder. Closes the display.
void close_with_backup(Display* dpy, Window w, Process& app, const TempDir& home) {
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  testing_support::request_close(dpy, w);
  auto code = enter_until_ended(dpy, app, {});
  XCloseDisplay(dpy);
  EXPECT_EQ(code, 0) << app.stderr_text();
  EXPECT_EQ(backups_in(home / "Pictures" / "Korvel" / "backups"), 1u);
}

// The lines sqlite3 prints for `sql` on the catalog `db`.
std::string sql(const std::filesystem::path& db, const std::string& text) {
  Process q({"/usr/bin/sqlite3", "-cmd", ".timeout 30000", db.string(), text});
  std::string out;
  while (auto line = q.read_line(std::chrono::seconds(60))) out += *line + "\n";
  EXPECT_EQ(q.wait(std::chrono::seconds(60)), 0) << q.stderr_text();
  return out;
}

// A catalog below `home` with one folder of `n` photos (copies of a camera
// sample), made as a first start makes it, and the page's settings with
// that folder shown (its first photo is selected when the window starts).
void catalog_with_photos(const VirtualScreen& screen, const TempDir& home, int n) {
  std::vector<std::filesystem::path> files;
  const auto dir = home / "photos";
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    files.push_back(dir / ("photo-" + std::to_string(10 + i) + ".jpg"));
    std::filesystem::copy_file(testing_support::fixtures_dir() / "photos" / "jpg" / "Canon_40D.jpg", files.back());
  }
  auto env = app_env(screen, home);
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  {
    Process serve({KORVEL_BIN, "--serve"}, env);
    EXPECT_TRUE(serve.read_line(std::chrono::seconds(120))) << serve.stderr_text();
    ::kill(serve.pid(), SIGTERM);
    EXPECT_TRUE(serve.wait(std::chrono::seconds(120))) << serve.stderr_text();
  }
  const auto data = home / "data" / "in.dravel.korvel";
  std::string text = "BEGIN; INSERT INTO folder (name, path, parent_id) VALUES ('/', '/', NULL);";
  std::string parent = "/";
  for (const auto& part : dir) {
    if (part == "/") continue;
    const std::string path = (parent == "/" ? "" : parent) + "/" + part.string();
    text += "INSERT INTO folder (name, path, parent_id) VALUES ('" + part.string() + "', '" + path +
            "', (SELECT id FROM folder WHERE path = '" + parent + "'));";
    parent = path;
  }
  for (const auto& f : files)
    text +=
        "INSERT INTO library_file (original_file_name, base_name, extension, file_created_time, image_path, "
        "source_image_path, folder_id) VALUES ('" +
        f.filename().string() + "', '" + f.stem().string() + "', 'jpg', '2024-01-01T00:00:00Z', '" + f.string() +
        "', '', (SELECT id FROM folder WHERE path = '" + dir.string() +
        "')); INSERT INTO image (library_file_id, rating, flag, capture_time, file_width, file_height) VALUES "
        "(last_insert_rowid(), 0, 'unpicked', '2024:01:01 00:00:" +
        std::to_string(10 + (&f - files.data())) + "', 48, 32);";
  sql(data / "korvel_database.db", text + "COMMIT;");
  // (The temporary folder's path holds nothing that JSON escapes.)
  testing_support::write_file(data / "in.dravel.korvel",
                              R"({"app-persisted-store": "{\"state\":{\"selectedDirPaths\":[\")" + dir.string() +
                                  R"(\"]},\"version\":0}"})");
}

// The catalog's ratings, lowest first.
std::vector<int> ratings_in(const std::filesystem::path& db) {
  std::vector<int> ratings;
  std::istringstream lines(sql(db, "SELECT rating FROM image ORDER BY rating;"));
  for (std::string line; std::getline(lines, line);) ratings.push_back(std::atoi(line.c_str()));
  return ratings;
}

// Waits for the window titled `title` while the program runs.
Window wait_for_window(Display* dpy, Process& app, const std::string& title) {
  Window found = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!found && std::chrono::steady_clock::now() < until && !app.wait(std::chrono::milliseconds(100)))
    found = testing_support::find_window(dpy, title);
  return found;
}

// The web processes of the window, stopped (SIGSTOP) so that the page
// answers nothing; however the test ends, none is left behind.
struct StoppedPage {
  std::vector<pid_t> pages;
  explicit StoppedPage(pid_t app) : pages(descendants_named(app, "WebKitWebProces")) {
    for (pid_t page : pages) ::kill(page, SIGSTOP);
  }
  ~StoppedPage() {
    for (pid_t page : pages)
      if (std::filesystem::exists("/proc/" + std::to_string(page))) ::kill(page, SIGKILL);
  }
  // Whether every one of them has ended, within a minute.
  bool ended() const {
    for (pid_t page : pages) {
      const auto stat = "/proc/" + std::to_string(page) + "/stat";
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::filesystem::exists(stat) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (std::filesystem::exists(stat)) return false;
    }
    return true;
  }
};

// "Close Korvel" of the question `dialog` (Alt+C), until the program ends.
std::optional<int> close_without_page(Display* dpy, Window dialog, Process& app) {
  std::optional<int> code;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!code && std::chrono::steady_clock::now() < deadline) {
    XSetInputFocus(dpy, dialog, RevertToParent, CurrentTime);
    testing_support::press_key(dpy, XK_c, {XK_Alt_L});
    code = app.wait(std::chrono::milliseconds(500));
  }
  return code;
}

// The ways of quitting the window, as a person asks for them.
struct QuitWay {
  const char* name;
  std::function<void(Display*, Window)> ask;
};
const QuitWay kCtrlQ{"Ctrl+Q", [](Display* dpy, Window) { testing_support::press_key(dpy, XK_q, {XK_Control_L}); }};
// File > Quit with the keyboard: F10 opens the menu bar at its first menu
// ("Korvel", empty), Right opens File, Up wraps to its last item, "Quit".
const QuitWay kFileQuit{"File > Quit", [](Display* dpy, Window) {
                          testing_support::press_key(dpy, XK_F10);
                          testing_support::press_key(dpy, XK_Right);
                          testing_support::press_key(dpy, XK_Up);
                          testing_support::press_key(dpy, XK_Return);
                        }};
const QuitWay kWindowManager{"the window manager's close",
                             [](Display* dpy, Window w) { testing_support::request_close(dpy, w); }};

}  // namespace

TEST(Window, ShowsThePageAndEndsWithCodeZeroOnClose) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();
  const std::string display = screen.display();

  TempDir home;
  auto env = app_env(screen, home);
  Process app({KORVEL_BIN}, env);

  // The page hydrates its store and writes it: then it has been drawn.
  auto settings = home / "data" / "in.dravel.korvel" / "in.dravel.korvel";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!std::filesystem::exists(settings) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(std::filesystem::exists(settings)) << app.stderr_text();
  EXPECT_NE(testing_support::read_file(settings).find("app-persisted-store"), std::string::npos);

  Display* dpy = XOpenDisplay(display.c_str());
  ASSERT_TRUE(dpy);
  Window w = testing_support::find_window(dpy, "Korvel");
  ASSERT_TRUE(w) << "no window titled Korvel";
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(dpy, w, &a));
  EXPECT_LE(a.width, 1280) << "the 2500 px window is fitted to the screen";
  EXPECT_LE(a.height, 1024);
  size_t colours = 0;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (colours < 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    colours = distinct_colours(dpy, w);
  }
  EXPECT_GE(colours, 8u) << "the window shows more than one colour";

  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // The page answers "app-closing" with the backup dialog; "Backup" writes
  // the backup below the home folder and ends the process with code 0.
  close_with_backup(dpy, w, app, home);
}

TEST(Window, TheMenuBarShowsTheMenusAndAChosenItemReachesThePage) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();
  TempDir home;
  auto env = app_env(screen, home);
  env["KORVEL_TEST_HOOKS"] = "1";
  Process app({KORVEL_BIN}, env);

  ASSERT_NO_FATAL_FAILURE(wait_for_menu_bar(app));
  const std::string err = app.stderr_text();
  EXPECT_NE(err.find("menu bar: Korvel; File; Photo; View;"), std::string::npos) << err;

  Display* dpy = XOpenDisplay(screen.display().c_str());
  ASSERT_TRUE(dpy);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window w = testing_support::find_window(dpy, "Korvel");
  ASSERT_TRUE(w);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  // Ctrl+Shift+B is the accelerator of File, "Backup catalog"; the page binds
  // no such key, so only the menu item can open the dialog.
  auto code = enter_until_ended(dpy, app, [&] { testing_support::press_key(dpy, XK_b, {XK_Control_L, XK_Shift_L}); });
  XCloseDisplay(dpy);
  EXPECT_EQ(code, 0) << app.stderr_text();
  EXPECT_EQ(backups_in(home / "Pictures" / "Korvel" / "backups"), 1u);
}

// A catalog that cannot be opened is told in a dialog over the window; once
// the dialog is closed the program ends with status 1, the same text on
// standard error, and the file as it was.
TEST(Window, ACatalogThatCannotBeOpenedIsShownInADialogBeforeTheEnd) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();
  TempDir home;
  const auto catalog = home / "data" / "in.dravel.korvel" / "korvel_database.db";
  std::filesystem::create_directories(catalog.parent_path());
  const std::string notes = "These are a photographer's notes, not a catalog.\n";
  testing_support::write_file(catalog, notes);
  auto env = app_env(screen, home);
  Process app({KORVEL_BIN}, env);
  EXPECT_EQ(dismiss_start_failure(screen, app), 1);
  const std::string err = app.stderr_text();
  EXPECT_NE(err.find("Error: the catalog \"" + catalog.string() +
                     "\" is damaged (its first page is not a database header: file is not a database)"),
            std::string::npos)
      << err;
  EXPECT_EQ(testing_support::read_file(catalog), notes);
}

// The page's web process ends (killed here): the window loads the page
// again, so that it answers once more; the third end in a few minutes is
// told in a dialog, whose "Reload" (or closing it) loads the page again.
// Closing the window then still opens the backup dialog, whose "Backup"
// ends the process with code 0.
TEST(Window, APageWhoseWebProcessEndsIsLoadedAgainAndTheCloseStillOffersTheBackup) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();
  TempDir home;
  auto env = app_env(screen, home);
  env["KORVEL_TEST_HOOKS"] = "1";
  env["KORVEL_LOG"] = "warn";
  Process app({KORVEL_BIN}, env);

  // Each page that has run installs its menu, which the window then tells.
  auto loads = [&] { return count_of(app.stderr_text(), "menu bar:"); };
  auto wait_for_loads = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (loads() < n && std::chrono::steady_clock::now() < deadline)
      if (app.wait(std::chrono::milliseconds(100))) return false;
    return loads() >= n;
  };
  ASSERT_TRUE(wait_for_loads(1)) << app.stderr_text();

  Display* dpy = XOpenDisplay(screen.display().c_str());
  ASSERT_TRUE(dpy);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  for (int end = 1; end <= 3; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    const size_t before = loads();
    auto pages = descendants_named(app.pid(), "WebKitWebProces");
    ASSERT_FALSE(pages.empty()) << "no web process below the window's";
    for (pid_t page : pages) ::kill(page, SIGKILL);
    if (end == 3) {
      Window dialog = 0;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
      while (!dialog && std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(app.wait(std::chrono::milliseconds(100))) << app.stderr_text();
        dialog = testing_support::find_window(dpy, "Korvel's page keeps stopping");
      }
      ASSERT_TRUE(dialog) << app.stderr_text();
      EXPECT_EQ(loads(), before) << "not loaded again before the dialog is answered";
      testing_support::request_close(dpy, dialog);
    }
    ASSERT_TRUE(wait_for_loads(before + 1)) << app.stderr_text();
  }
  EXPECT_NE(app.stderr_text().find("the page's web process ended (it crashed): loading the page again"),
            std::string::npos);

  Window w = testing_support::find_window(dpy, "Korvel");
  ASSERT_TRUE(w);
  close_with_backup(dpy, w, app, home);
}

// The page's web process stops (SIGSTOP) and cannot answer a close
// request: after a few seconds the window asks whether to close without
// it. "Wait" (here: the question closed as a window manager does) keeps
// the window; the next close asks again, and "Close Korvel" ends the
// process with code 0, the catalog closed and the stopped process ended.
TEST(Window, APageThatDoesNotAnswerACloseIsOfferedToBeClosedWithoutIt) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();
  TempDir home;
  auto env = app_env(screen, home);
  env["KORVEL_TEST_HOOKS"] = "1";
  env["KORVEL_LOG"] = "info";
  Process app({KORVEL_BIN}, env);
  ASSERT_NO_FATAL_FAILURE(wait_for_menu_bar(app));

  const auto pages = descendants_named(app.pid(), "WebKitWebProces");
  ASSERT_FALSE(pages.empty()) << "no web process below the window's";
  for (pid_t page : pages) ::kill(page, SIGSTOP);
  // However the test ends, no stopped process is left behind.
  std::shared_ptr<void> end_pages(nullptr, [&](void*) {
    for (pid_t page : pages)
      if (std::filesystem::exists("/proc/" + std::to_string(page))) ::kill(page, SIGKILL);
  });
  Display* dpy = XOpenDisplay(screen.display().c_str());
  ASSERT_TRUE(dpy);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window w = testing_support::find_window(dpy, "Korvel");
  ASSERT_TRUE(w);
  auto ask = [&] {
    testing_support::request_close(dpy, w);
    Window dialog = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!dialog && std::chrono::steady_clock::now() < until && !app.wait(std::chrono::milliseconds(100)))
      dialog = testing_support::find_window(dpy, "Korvel's page is not answering");
    return dialog;
  };

  Window dialog = ask();
  ASSERT_TRUE(dialog) << app.stderr_text();
  testing_support::request_close(dpy, dialog);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testing_support::find_window(dpy, "Korvel's page is not answering") &&
         std::chrono::steady_clock::now() < deadline)
    ASSERT_FALSE(app.wait(std::chrono::milliseconds(100))) << "ended by waiting: " << app.stderr_text();
  EXPECT_FALSE(app.wait(std::chrono::milliseconds(500))) << "the window stays while it waits";

  dialog = ask();
  ASSERT_TRUE(dialog) << app.stderr_text();
  std::optional<int> code;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!code && std::chrono::steady_clock::now() < deadline) {
    XSetInputFocus(dpy, dialog, RevertToParent, CurrentTime);
    testing_support::press_key(dpy, XK_c, {XK_Alt_L});
    code = app.wait(std::chrono::milliseconds(500));
  }
  XCloseDisplay(dpy);
  EXPECT_EQ(code, 0) << app.stderr_text();
  const std::string err = app.stderr_text();
  EXPECT_NE(err.find("Catalog closed"), std::string::npos) << err;
  const auto catalog_log = home / "data" / "in.dravel.korvel" / "korvel_database.db-wal";
  EXPECT_EQ(std::filesystem::exists(catalog_log) ? std::filesystem::file_size(catalog_log) : 0u, 0u);
  for (pid_t page : pages) {
    const auto stat = "/proc/" + std::to_string(page) + "/stat";
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::filesystem::exists(stat) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(stat)) << "the stopped web process " << page << " outlives the window";
  }
}

// A second start on the data folder of a running window says so in a
// dialog and then ends with status 1 and the same text on standard error,
// without opening the catalog; the first window goes on.
TEST(Window, ASecondStartOnTheSameDataFolderSaysSoInADialog) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();
  TempDir home;
  auto env = app_env(screen, home);
  env["KORVEL_TEST_HOOKS"] = "1";
  env["KORVEL_LOG"] = "info";
  Process first({KORVEL_BIN}, env);
  ASSERT_NO_FATAL_FAILURE(wait_for_menu_bar(first));

  Process second({KORVEL_BIN}, env);
  EXPECT_EQ(dismiss_start_failure(screen, second), 1);
  const std::string err = second.stderr_text();
  EXPECT_NE(err.find("Error: Korvel is already running: another Korvel uses the data folder \"" +
                     (home / "data" / "in.dravel.korvel").string() + "\"\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Db path"), std::string::npos) << "the catalog was not looked at";
  EXPECT_FALSE(first.wait(std::chrono::milliseconds(0))) << "the first window goes on";
}

// Quitting by the keyboard or the menu with a page that does not answer
// (its web process stopped) asks, after a few seconds, as the window's close
// button does: "Close Korvel" ends the program with code 0, the catalog
// closed and written back from its log, and the stopped process ended.
TEST(Window, EveryWayToQuitAPageThatDoesNotAnswerIsOfferedToCloseWithoutIt) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  for (const QuitWay& way : {kCtrlQ, kFileQuit}) {
    SCOPED_TRACE(way.name);
    VirtualScreen screen;
    ASSERT_TRUE(screen.up()) << screen.stderr_text();
    TempDir home;
    auto env = app_env(screen, home);
    env["KORVEL_TEST_HOOKS"] = "1";
    env["KORVEL_LOG"] = "info";
    Process app({KORVEL_BIN}, env);
    ASSERT_NO_FATAL_FAILURE(wait_for_menu_bar(app));
    StoppedPage stopped(app.pid());
    ASSERT_FALSE(stopped.pages.empty()) << "no web process below the window's";
    Display* dpy = XOpenDisplay(screen.display().c_str());
    ASSERT_TRUE(dpy);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window w = testing_support::find_window(dpy, "Korvel");
    ASSERT_TRUE(w);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    way.ask(dpy, w);
    const Window dialog = wait_for_window(dpy, app, "Korvel's page is not answering");
    ASSERT_TRUE(dialog) << app.stderr_text();
    const auto code = close_without_page(dpy, dialog, app);
    XCloseDisplay(dpy);
    EXPECT_EQ(code, 0) << app.stderr_text();
    const std::string err = app.stderr_text();
    EXPECT_NE(err.find("Catalog closed"), std::string::npos) << err;
    const auto catalog_log = home / "data" / "in.dravel.korvel" / "korvel_database.db-wal";
    EXPECT_EQ(std::filesystem::exists(catalog_log) ? std::filesystem::file_size(catalog_log) : 0u, 0u);
    EXPECT_TRUE(stopped.ended()) << "a stopped web process outlives the window";
  }
}

// A quit that waits for a stopped page is not forgotten when the page's web
// process ends meanwhile ("Wait" chosen first): the page loaded again opens
// the backup dialog, whose "Backup" ends the program with code 0.
TEST(Window, AQuitThatWaitsForAPageWhoseWebProcessEndsGoesOn) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();
  TempDir home;
  auto env = app_env(screen, home);
  env["KORVEL_TEST_HOOKS"] = "1";
  env["KORVEL_LOG"] = "warn";
  Process app({KORVEL_BIN}, env);
  ASSERT_NO_FATAL_FAILURE(wait_for_menu_bar(app));
  StoppedPage stopped(app.pid());
  ASSERT_FALSE(stopped.pages.empty()) << "no web process below the window's";
  Display* dpy = XOpenDisplay(screen.display().c_str());
  ASSERT_TRUE(dpy);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window w = testing_support::find_window(dpy, "Korvel");
  ASSERT_TRUE(w);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  kCtrlQ.ask(dpy, w);
  const Window dialog = wait_for_window(dpy, app, "Korvel's page is not answering");
  ASSERT_TRUE(dialog) << app.stderr_text();
  testing_support::request_close(dpy, dialog);  // "Wait"
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testing_support::find_window(dpy, "Korvel's page is not answering") &&
         std::chrono::steady_clock::now() < deadline)
    ASSERT_FALSE(app.wait(std::chrono::milliseconds(100))) << "ended by waiting: " << app.stderr_text();
  for (pid_t page : stopped.pages) ::kill(page, SIGKILL);
  // Enter does nothing until the page loaded again shows the backup dialog.
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  auto code = enter_until_ended(dpy, app, {});
  XCloseDisplay(dpy);
  EXPECT_EQ(code, 0) << app.stderr_text();
  EXPECT_EQ(backups_in(home / "Pictures" / "Korvel" / "backups"), 1u);
}

// Rating keys pressed at once, each followed by an arrow, and then a quit in
// the same burst: every key acts before the quit's dialog opens, so all ten
// ratings reach the catalog once the dialog's "Backup" has ended the program.
static void keys_then_quit(const QuitWay& way) {
  constexpr int kPhotos = 10;
  VirtualScreen screen;
  ASSERT_TRUE(screen.up()) << screen.stderr_text();
  TempDir home;
  catalog_with_photos(screen, home, kPhotos);
  const auto db = home / "data" / "in.dravel.korvel" / "korvel_database.db";
  auto env = app_env(screen, home);
  env["KORVEL_TEST_HOOKS"] = "1";
  Process app({KORVEL_BIN}, env);
  ASSERT_NO_FATAL_FAILURE(wait_for_menu_bar(app));
  Display* dpy = XOpenDisplay(screen.display().c_str());
  ASSERT_TRUE(dpy);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window w = testing_support::find_window(dpy, "Korvel");
  ASSERT_TRUE(w);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  // The page lists the folder once "1" rates its first photo (the one
  // selected at start).
  auto rated = [&] { return ratings_in(db).back() == 1; };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (!rated() && std::chrono::steady_clock::now() < deadline) {
    testing_support::press_key(dpy, XK_1);
    ASSERT_FALSE(app.wait(std::chrono::milliseconds(500))) << app.stderr_text();
  }
  ASSERT_TRUE(rated()) << "the page never rated its first photo: " << app.stderr_text();

  // Each photo in turn gets its rating (2 to 5, then again), in one burst.
  std::vector<int> expected;
  for (int i = 0; i < kPhotos; ++i) {
    expected.push_back(2 + i % 4);
    testing_support::press_key(dpy, XK_0 + expected.back());
    testing_support::press_key(dpy, XK_Right);
  }
  std::sort(expected.begin(), expected.end());
  way.ask(dpy, w);
  auto code = enter_until_ended(dpy, app, {});
  XCloseDisplay(dpy);
  EXPECT_EQ(code, 0) << app.stderr_text();
  // A key dropped leaves a photo at 0 (or the first at 1), or rates one
  // twice and another not at all.
  EXPECT_EQ(ratings_in(db), expected);
}

TEST(Window, KeysPressedBeforeCtrlQActBeforeItsDialog) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  keys_then_quit(kCtrlQ);
}

TEST(Window, KeysPressedBeforeTheWindowManagersCloseActBeforeItsDialog) {
  if (!VirtualScreen::available()) GTEST_SKIP() << "Xvfb is not installed";
  keys_then_quit(kWindowManager);
}
