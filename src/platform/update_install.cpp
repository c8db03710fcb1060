// The install of a downloaded update: its signature and signed name, its
// archive unpacked beside the program, the new program's start check, and
// the swap.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/update_files.hpp"
#include "platform/updater.hpp"
#include "utils/child_process.hpp"

namespace fs = std::filesystem;

namespace platform::update {

namespace {

using utils::Error;

// Removes a folder made for an update, whatever it holds.
struct DropFolder {
  fs::path p;
  ~DropFolder() {
    std::error_code e;
    if (!p.empty()) fs::remove_all(p, e);
  }
};

std::string duration_text(std::chrono::milliseconds limit) {
  return limit.count() % 1000 ? std::to_string(limit.count()) + " ms" : std::to_string(limit.count() / 1000) + " s";
}

}  // namespace

Status start_check(const fs::path& program, std::chrono::milliseconds limit, const std::atomic<bool>* cancel) {
  using Clock = utils::ChildProcess::Clock;
  utils::ChildOptions options;
  options.input = utils::ChildStream::Null;
  options.output = utils::ChildStream::Pipe;
  options.errors = utils::ChildStream::Output;
  options.own_group = true;
  options.ends_with_us = true;
  auto child = utils::ChildProcess::start({program.string(), "--self-check"}, options);
  if (!child.ok()) return Error::text("the updated program does not start: " + child.error().display);
  // Its first words say why it fails; the rest is read and dropped, so
  // that it never blocks on a full pipe.
  constexpr size_t kKept = 2048;
  std::string said, piece;
  auto keep = [&] {
    if (said.size() < kKept) said.append(piece, 0, kKept - said.size());
    piece.clear();
  };
  const auto deadline = Clock::now() + limit;
  bool output_open = true;
  std::optional<int> code;
  while (child->running()) {
    if (cancel && cancel->load()) return Error::text("the download was cancelled");  // the group goes with `child`
    code = child->wait(Clock::now());
    if (!child->running()) break;
    const auto now = Clock::now();
    if (now >= deadline)
      return Error::text("the updated program does not start: its check did not end within " + duration_text(limit));
    const auto step = std::min(deadline, now + std::chrono::milliseconds(100));
    if (!output_open) {
      code = child->wait(step);
      continue;
    }
    const auto read = child->read(piece, 1 << 16, step);
    if (read == utils::ChildProcess::Read::Line) keep();
    if (read == utils::ChildProcess::Read::End) output_open = false;
  }
  // What it wrote before it ended.
  while (output_open && child->read(piece, 1 << 16, Clock::now()) == utils::ChildProcess::Read::Line) keep();
  if (code == 0) return utils::ok_status();
  said = said.substr(0, said.find('\n'));
  return Error::text("the updated program does not start" + (said.empty() ? std::string() : ": " + said));
}

Status install_archive(const fs::path& downloaded, const fs::path& program, const std::string& signature,
                       const PublicKey& key, const std::string& version, std::uint64_t max_bytes,
                       const InstallOptions& options) {
  DropFolder drop_download{downloaded};
  auto comment = verify_file(downloaded, signature, key);
  if (!comment.ok()) return comment.error();
  if (!newer_version(version, options.running_version))
    return Error::text("version " + version + " is not newer than the running " + options.running_version);
  const std::string arch = options.arch.empty() ? machine_arch() : options.arch;
  const std::string signed_name = signed_file_name(*comment), expected = release_file_name(version, arch);
  if (expected.empty() || signed_name != expected)
    return Error::text("the signed update is " + (signed_name.empty() ? std::string("unnamed") : signed_name) +
                       ", not " + expected);
  auto cancelled = [&] { return options.cancel && options.cancel->load(); };

  const fs::path dir = program.parent_path();
  static std::atomic<unsigned> counter{0};
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  fs::path staging = dir / (update_prefix(program) + "update-" + tag);
  std::error_code ec;
  if (!fs::create_directory(staging, ec) || ec)
    return Error::text("cannot write " + staging.string() + ": " + (ec ? ec.message() : "it exists"));
  DropFolder drop_staging{staging};
  auto unpacked = unpack_archive(downloaded, staging, max_bytes);
  if (!unpacked.ok()) return unpacked;

  // The new program must be there, and start with every module it loads.
  const fs::path fresh = staging / program.filename();
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return Error::text("the update archive holds no program " + program.filename().string());
  if (cancelled()) return Error::text("the download was cancelled");
  auto checked = start_check(fresh, options.start_check_limit, options.cancel);
  if (!checked.ok()) return checked;
  if (cancelled()) return Error::text("the download was cancelled");
  // The staging folder then holds the old files, removed with it.
  return swap_in(program, staging, options.kill_after_renames);
}

}  // namespace platform::update
