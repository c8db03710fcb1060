#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "utils/child_process.hpp"

namespace {

using utils::ChildProcess;
using namespace std::chrono_literals;

// True once `pid` is gone from the process table (reaped, not a zombie);
// polled against a deadline, as a loaded machine may take its time.
bool reaped_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(ChildProcess, ArgumentsReachTheProgramUntouchedAndOutputAndCodeComeBack) {
  utils::RunOptions capture;
  capture.capture_output = true;
  // Texts a shell would expand or split reach the program as they are.
  auto run = utils::run_program({"printf", "%s|", "a b", "$HOME;*", "'q'"}, capture);
  ASSERT_TRUE(run.ok()) << run.error().display;
  EXPECT_EQ(run->output, "a b|$HOME;*|'q'|");
  EXPECT_TRUE(run->succeeded());

  auto failing = utils::run_program({"sh", "-c", "exit 3"}, capture);
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(failing->exit_code, 3);
  EXPECT_FALSE(failing->succeeded());

  utils::RunOptions fed = capture;
  fed.input = "line one\nline two";
  auto echoed = utils::run_program({"cat"}, fed);
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->output, "line one\nline two");
}

TEST(ChildProcess, MissingProgramFailsWithTheSystemError) {
  auto run = utils::run_program({"korvel-no-such-program"});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().display, "No such file or directory (os error 2)");
  EXPECT_FALSE(utils::start_program({}).ok());
  EXPECT_FALSE(utils::find_program("korvel-no-such-program"));
  auto sh = utils::find_program("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(utils::find_program(*sh), sh);
}

TEST(ChildProcess, TimeoutKillsAndReaps) {
  utils::RunOptions limited;
  limited.timeout = 200ms;
  limited.capture_output = true;
  const auto t0 = std::chrono::steady_clock::now();
  // Output that never ends its line, then silence. The children would run
  // for minutes: the wide bounds still tell a kill from a wait.
  auto run = utils::run_program({"sh", "-c", "printf partial; exec sleep 300"}, limited);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->exit_code);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);

  limited.capture_output = false;
  auto silent = utils::run_program({"sleep", "300"}, limited);
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s);
}

// A child in a group of its own that ends with us runs under a keeper of
// that group: its program's output, exit code, end by a signal and failure
// to start come back as they would from the program itself.
TEST(ChildProcess, AGroupThatEndsWithUsGivesBackWhatItsProgramDid) {
  utils::ChildOptions o;
  o.input = utils::ChildStream::Null;
  o.output = utils::ChildStream::Pipe;
  o.errors = utils::ChildStream::Output;
  o.own_group = true;
  o.ends_with_us = true;
  const auto deadline = [] { return ChildProcess::Clock::now() + 60s; };

  auto said = ChildProcess::start({"sh", "-c", "echo said; echo told >&2; exit 7"}, o);
  ASSERT_TRUE(said.ok()) << said.error().display;
  std::string line;
  ASSERT_EQ(said->read_line(line, deadline()), ChildProcess::Read::Line);
  EXPECT_EQ(line, "said\n");
  ASSERT_EQ(said->read_line(line, deadline()), ChildProcess::Read::Line);
  EXPECT_EQ(line, "told\n");
  EXPECT_EQ(said->read_line(line, deadline()), ChildProcess::Read::End) << "the output ends with the program";
  EXPECT_EQ(said->wait(deadline()), 7);

  auto signalled = ChildProcess::start({"sh", "-c", "kill -TERM $$"}, o);
  ASSERT_TRUE(signalled.ok());
  EXPECT_EQ(signalled->wait(deadline()), std::nullopt);
  EXPECT_FALSE(signalled->running());

  // Executable, but no program the system can start.
  const auto plain = std::filesystem::temp_directory_path() / ("korvel-not-a-program-" + std::to_string(::getpid()));
  std::ofstream(plain) << "not a program\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_all);
  auto refused = ChildProcess::start({plain.string()}, o);
  std::filesystem::remove(plain);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display, "Exec format error (os error 8)");
}

TEST(ChildProcess, LinesComeOneByOneWithTheLastPieceBeforeTheEnd) {
  utils::ChildOptions piped;
  piped.output = utils::ChildStream::Pipe;
  auto child = ChildProcess::start({"printf", "first\nsecond\nlast"}, piped);
  ASSERT_TRUE(child.ok());
  const auto deadline = ChildProcess::Clock::now() + 30s;
  std::string line;
  std::vector<std::string> lines;
  ChildProcess::Read read;
  while ((read = child->read_line(line, deadline)) == ChildProcess::Read::Line) lines.push_back(line);
  EXPECT_EQ(read, ChildProcess::Read::End);
  EXPECT_EQ(lines, (std::vector<std::string>{"first\n", "second\n", "last"}));
  EXPECT_EQ(child->wait(), 0);

  // A deadline that passes mid-line keeps what was read for the next call.
  // The child ends its line only when the test writes to it.
  utils::ChildOptions gated = piped;
  gated.input = utils::ChildStream::Pipe;
  auto slow = ChildProcess::start({"sh", "-c", "printf ab; read go; printf 'c\\n'"}, gated);
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->read_line(line, ChildProcess::Clock::now() + 100ms), ChildProcess::Read::TimedOut);
  ASSERT_TRUE(slow->write_input("go\n").ok());
  EXPECT_EQ(slow->read_line(line, ChildProcess::Clock::now() + 30s), ChildProcess::Read::Line);
  EXPECT_EQ(line, "abc\n");
}

TEST(ChildProcess, ClosedInputIsAnErrorNotASignal) {
  utils::ChildOptions streams;
  streams.input = utils::ChildStream::Pipe;
  auto child = ChildProcess::start({"true"}, streams);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child->wait(), 0);
  // The reader is gone: writing fails instead of ending this process.
  auto written = child->write_input(std::string(1 << 20, 'x'));
  EXPECT_FALSE(written.ok());
}

TEST(ChildProcess, EveryChildIsReaped) {
  // Dropped while running: killed and reaped.
  pid_t running = -1;
  {
    auto child = ChildProcess::start({"sleep", "30"});
    ASSERT_TRUE(child.ok());
    running = child->pid();
  }
  EXPECT_TRUE(reaped_soon(running));

  // Detached: runs on and is reaped when it ends.
  auto child = ChildProcess::start({"sleep", "0.2"});
  ASSERT_TRUE(child.ok());
  const pid_t detached = child->pid();
  child->detach();
  EXPECT_FALSE(child->running());
  EXPECT_TRUE(reaped_soon(detached));

  // Waiting past a deadline leaves the child running; a later wait ends it.
  // The child runs until the test closes its input.
  utils::ChildOptions gated;
  gated.input = utils::ChildStream::Pipe;
  auto waited = ChildProcess::start({"sh", "-c", "read go; exit 0"}, gated);
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->wait(ChildProcess::Clock::now() + 50ms));
  EXPECT_TRUE(waited->running());
  waited->close_input();
  EXPECT_EQ(waited->wait(ChildProcess::Clock::now() + 30s), 0);
  EXPECT_FALSE(waited->running());
}

}  // namespace
