// The helper line protocol: a program started with arguments whose
// standard output is read line by line until a line decides.
#include "image_helpers/helper_process.hpp"

#include "base/log.hpp"
#include "utils/child_process.hpp"
#include "utils/utf8.hpp"

namespace image_helpers {
namespace {

constexpr const char* kLog = "Korvel::image_helpers";

}  // namespace

std::optional<std::string> decide_line(const std::string& line, bool& decided) {
  decided = false;
  if (line.size() >= 5 && line.compare(0, 5, "Error") == 0) {
    decided = true;
    logging::info(kLog, "Error generating thumbnail with python script " + utils::debug_quoted(line));
    return std::nullopt;
  }
  if (line.size() >= 2 && line.compare(0, 2, "b'") == 0) {
    decided = true;
    logging::info(kLog, "Got image base64 from python script");
    // Drop the closing quote and the newline, whatever the last two bytes are.
    if (line.size() < 4) return std::nullopt;
    std::string payload = line.substr(2, line.size() - 4);
    if (payload.empty()) return std::nullopt;
    return payload;
  }
  return std::nullopt;
}

HelperRun run_helper(const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds time_limit) {
  HelperRun run;
  const std::string prog = program.string();
  std::vector<std::string> argv{prog};
  argv.insert(argv.end(), args.begin(), args.end());
  utils::ChildOptions streams;
  streams.input = utils::ChildStream::Pipe;
  streams.output = utils::ChildStream::Pipe;
  auto child = utils::ChildProcess::start(argv, streams);
  if (!child.ok()) {
    logging::warn(kLog, "Could not start " + prog + ": " + child.error().display);
    // Both helpers report a start failure with this one text, whatever they do.
    run.failure = utils::Error::text("Failed to start auto tag command");
    return run;
  }
  const auto deadline = utils::ChildProcess::Clock::now() + time_limit;
  std::string line;
  bool decided = false;
  while (!decided) {
    const auto read = child->read_line(line, deadline);
    if (read == utils::ChildProcess::Read::TimedOut) {
      logging::warn(kLog, "The helper " + prog + " gave no answer in time and was stopped");
      break;
    }
    if (read == utils::ChildProcess::Read::End) break;  // no payload
    if (utils::is_valid_utf8(line)) {
      auto payload = decide_line(line, decided);
      if (decided) run.payload = std::move(payload);
    }
  }
  // Once a line decides, the helper has nothing more to say.
  child->kill();
  return run;
}

}  // namespace image_helpers
