// The self-update plug-in ("updater") and the pieces it is made of: the
// minisign signature check (Ed25519, libsodium), the bounded download, and
// the install of a verified archive of the program's files beside it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace platform::update {

// A minisign public key: its key id and its Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a minisign public key given as the two-line key file, as the base64
// of that file, or as its key line alone.
Result<PublicKey> parse_public_key(const std::string& text);

// Checks `data` against a minisign signature, given as the four-line
// signature file or as the base64 of that file: the key id must be the
// key's, the signature (of the data, or of its BLAKE2b-512 hash for
// pre-hashed signatures) and the global signature of the trusted comment
// must both verify. An error says why the signature is refused.
Status verify(const std::string& data, const std::string& signature, const PublicKey& key);
// The same check, answering the verified trusted comment.
Result<std::string> verified_comment(const std::string& data, const std::string& signature, const PublicKey& key);
// The same check of a file, read piece by piece (or mapped, for a
// signature of the whole file), never held in memory.
Result<std::string> verify_file(const std::filesystem::path& file, const std::string& signature, const PublicKey& key);

// The file name a trusted comment signs ("file:korvel_0.3.0_x86_64.tar.gz"
// among its fields); empty when it names none.
std::string signed_file_name(const std::string& comment);

// A release version: "major.minor.patch", three decimal numbers without
// leading zeros (an optional leading "v" aside); none for any other text
// ("64", "0.3", "0.3.0-beta", "64.tar.gz").
std::optional<std::array<std::uint64_t, 3>> release_version(const std::string& version);
// Whether `a` and `b` are both release versions and `a` is the newer.
bool newer_version(const std::string& a, const std::string& b);
// The one name a release is signed under: "korvel_<major>.<minor>.<patch>_
// <arch>.tar.gz"; empty when `version` is no release version.
std::string release_file_name(const std::string& version, const std::string& arch);
// This machine's architecture as the kernel names it ("x86_64").
std::string machine_arch();

// Unpacks a gzip-compressed tar archive into the folder `into`: regular
// files, folders, and links to a file of the archive in the link's own
// folder. Nothing is ever written through a link (each folder of a name is
// opened without following links); absolute names, "..", other links, hard
// links, devices and pipes are refused, as are names deeper than 32
// folders, longer than 255 bytes a part or 4096 in all, and more than
// `max_bytes` of content.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& into, std::uint64_t max_bytes);

struct InstallOptions {
  // The version that runs now: the update's must be newer.
  std::string running_version;
  // The architecture the release must be signed for; this machine's when empty.
  std::string arch;
  // The new program's start check is killed, with every process of its
  // group, after this long.
  std::chrono::milliseconds start_check_limit{std::chrono::seconds(120)};
  // For the tests: the process kills itself after this many renames of the
  // swap (none when negative).
  int kill_after_renames = -1;
  // Set from elsewhere before the swap begins, it stops the install.
  const std::atomic<bool>* cancel = nullptr;
};

// Installs a downloaded update archive over the program's folder: the
// signature must verify, its signed file name must be the release name of
// `version` for this architecture, and `version` newer than the running
// one; the archive is unpacked into a new folder beside `program`, must
// hold a program of that name whose start check (`--self-check`: every
// module loaded, exit 0) passes, and each of its top entries then changes
// places with the installed one, under a lock of the program's folder
// (another process that swaps there makes the install fail). A marker beside them names the entries
// while they trade places, so that the next start finishes or undoes a swap
// that was cut short (repair_interrupted_update). On any failure the
// installed files stay as they were. `downloaded` and the new folder (then
// holding the old files) are removed in every case.
Status install_archive(const std::filesystem::path& downloaded, const std::filesystem::path& program,
                       const std::string& signature, const PublicKey& key, const std::string& version,
                       std::uint64_t max_bytes, const InstallOptions& options);

// Run at every start, with the running program: a swap cut short beside
// it is finished when the program itself had already changed places (the
// last step), else undone, so the program and its modules are of one
// version again; folders and downloads that updates of ended processes
// left beside the program are removed. What runs now is never touched.
void repair_interrupted_update(const std::filesystem::path& program);
// The same for the running executable.
void repair_interrupted_update();

struct DownloadLimits {
  // The largest file taken, by its announced length or by its bytes.
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
  // The whole download ends after this long, however slowly it goes on.
  std::chrono::seconds deadline{3600};
  // Set from elsewhere, it ends the download.
  const std::atomic<bool>* cancel = nullptr;
};

// Downloads `url` (http or https only) into `file`: `started` with the
// announced length (0 when none), then `progress` per received piece (and
// with 0 now and then while none arrives). A
// download that passes its limits, or is cancelled, stops with an error;
// `file` is removed on every failure.
Status download_to(const std::string& url, const std::filesystem::path& file, const DownloadLimits& limits,
                   const std::function<void(long long)>& started, const std::function<void(size_t)>& progress);

struct Settings {
  std::string endpoint;  // with {{target}}, {{arch}} and {{current_version}}
  std::string pubkey;    // a minisign public key (see parse_public_key)
  std::string current_version;
  // The program that an update replaces, with the files beside it; the
  // running executable when empty.
  std::filesystem::path target;
  // The check gives up after this long; its answer may hold this much.
  std::chrono::seconds check_timeout{20};
  std::uint64_t max_manifest = 1 << 20;
  // The largest update file taken, and how long its download may last.
  std::uint64_t max_download = std::uint64_t{512} << 20;
  std::chrono::seconds download_deadline{3600};
  // The new program's start check, and the tests' kill in the swap.
  std::chrono::milliseconds start_check_limit{std::chrono::seconds(120)};
  int kill_after_renames = -1;
  // Progress reports of a download are at least this far apart.
  std::chrono::milliseconds progress_interval{250};
};

// The configuration's endpoint and key; with KORVEL_TEST_HOOKS=1 in the
// environment the variables KORVEL_UPDATE_ENDPOINT, KORVEL_UPDATE_PUBKEY,
// KORVEL_UPDATE_CHECK_TIMEOUT, KORVEL_UPDATE_DOWNLOAD_DEADLINE (seconds),
// KORVEL_UPDATE_START_CHECK_LIMIT (milliseconds) and
// KORVEL_UPDATE_KILL_AFTER_RENAMES replace them.
Settings settings_from_environment(std::string endpoint, std::string pubkey, std::string current_version);

// "updater":
//   check -> null, or {rid, currentVersion, version, date, body}: asks the
//     endpoint (204, or a version not newer than the running one or than
//     the one installed for the next start: null; no endpoint: null, and
//     nothing is asked), on a thread of its own. A check asked while one
//     runs gets that one's answer. An offer is kept until the next check,
//     its download or its cancel.
//   download_and_install {rid} -> null at once; the work goes on in the
//     background and is reported as "updater-download" events
//     {rid, event, data}: "Started" {contentLength} (0 when unknown),
//     "Progress" {chunkLength, received} with the bytes received since the
//     last one and in all (a few a second at most), then "Finished" once
//     the archive is verified and installed, or "Failed" {message}. One
//     runs at a time: another is refused while it does.
//   running -> null, or {rid, version, contentLength, received}: the
//     download and install under way.
//   cancel {rid} -> null: drops the offer; its download, or its install up
//     to the swap (its start check too), ends "Failed" with "the download
//     was cancelled".
std::unique_ptr<Plugin> plugin(Settings settings);

}  // namespace platform::update
