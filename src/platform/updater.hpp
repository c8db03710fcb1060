// The self-update plug-in ("updater") and the pieces it is made of: the
// minisign signature check (Ed25519, libsodium) and the atomic install of a
// verified file over the running executable.
#pragma once

#include <array>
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

// Writes the bytes of `downloaded` beside `target`, checks them against the
// signature and renames them over `target` with the target's permissions
// (executable when there is none yet). A file whose check fails is deleted
// and `target` is left as it was. `downloaded` is removed in every case.
Status install_verified(const std::filesystem::path& downloaded, const std::filesystem::path& target,
                        const std::string& signature, const PublicKey& key);

// Whether version `a` ("1.2.3", an optional leading "v", pre-release
// suffixes ignored) is newer than `b`.
bool newer_version(const std::string& a, const std::string& b);

struct Settings {
  std::string endpoint;  // with {{target}}, {{arch}} and {{current_version}}
  std::string pubkey;    // a minisign public key (see parse_public_key)
  std::string current_version;
  // The file that an update replaces; the running executable when empty.
  std::filesystem::path target;
};

// The configuration's endpoint and key; with KORVEL_TEST_HOOKS=1 the
// variables KORVEL_UPDATE_ENDPOINT and KORVEL_UPDATE_PUBKEY replace them.
Settings settings_from_environment(std::string endpoint, std::string pubkey, std::string current_version);

// "updater":
//   check -> null, or {rid, currentVersion, version, date, body}: asks the
//     endpoint (204 or an older version: null).
//   download_and_install {rid} -> null at once; the work goes on in the
//     background and is reported as "updater-download" events
//     {rid, event, data}: "Started" {contentLength} (0 when unknown), one
//     "Progress" {chunkLength} per received chunk, then "Finished" once the
//     file is verified and installed, or "Failed" {message}.
std::unique_ptr<Plugin> plugin(Settings settings);

}  // namespace platform::update
