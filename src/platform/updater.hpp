// The self-update plug-in ("updater") and the pieces it is made of: the
// minisign signature check (Ed25519, libsodium), the bounded download, and
// the install of a verified archive of the program's files beside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
// Whether one "_"-separated part of `name` is `version` (a leading "v"
// aside; the last part may go on with a suffix such as ".tar.gz").
bool name_carries_version(const std::string& name, const std::string& version);

// Unpacks a gzip-compressed tar archive into the folder `into`: regular
// files, folders and links that stay inside it. Absolute names, "..",
// links leading out, hard links, devices and pipes are refused, as is more
// than `max_bytes` of content.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& into, std::uint64_t max_bytes);

// Installs a downloaded update archive over the program's folder: the
// signature must verify and name `version` in its signed file name; the
// archive is unpacked into a new folder beside `program`, must hold a
// program of that name that starts (`--version` exits with 0), and each
// of its top entries then changes places with the installed one. On any
// failure the installed files stay as they were. `downloaded` and the new
// folder (then holding the old files) are removed in every case.
Status install_archive(const std::filesystem::path& downloaded, const std::filesystem::path& program,
                       const std::string& signature, const PublicKey& key, const std::string& version,
                       std::uint64_t max_bytes);

// Downloads `url` (http or https only) into `file`: `started` with the
// announced length (0 when none), then `progress` per received piece. A
// download whose announced length or bytes pass `max_bytes` stops with an
// error; `file` is removed on every failure.
Status download_to(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
                   const std::function<void(long long)>& started, const std::function<void(size_t)>& progress);

// Whether version `a` ("1.2.3", an optional leading "v", pre-release
// suffixes ignored) is newer than `b`.
bool newer_version(const std::string& a, const std::string& b);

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
  // The largest update file taken.
  std::uint64_t max_download = std::uint64_t{512} << 20;
};

// The configuration's endpoint and key; with KORVEL_TEST_HOOKS=1 in the
// environment the variables KORVEL_UPDATE_ENDPOINT, KORVEL_UPDATE_PUBKEY
// and KORVEL_UPDATE_CHECK_TIMEOUT (seconds) replace them.
Settings settings_from_environment(std::string endpoint, std::string pubkey, std::string current_version);

// "updater":
//   check -> null, or {rid, currentVersion, version, date, body}: asks the
//     endpoint (204 or an older version: null), on a thread of its own.
//   download_and_install {rid} -> null at once; the work goes on in the
//     background and is reported as "updater-download" events
//     {rid, event, data}: "Started" {contentLength} (0 when unknown), one
//     "Progress" {chunkLength} per received chunk, then "Finished" once the
//     archive is verified and installed, or "Failed" {message}.
std::unique_ptr<Plugin> plugin(Settings settings);

}  // namespace platform::update
