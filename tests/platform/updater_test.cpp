// The update's minisign check and its atomic install, with keys and
// signatures made here with libsodium in minisign's file layout.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/updater.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using platform::update::PublicKey;
using testing_support::TempDir;

namespace {

std::string b64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];
  KeyPair() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // The two-line public key file.
  std::string public_file() const {
    std::vector<unsigned char> raw = {'E', 'd'};
    raw.insert(raw.end(), id, id + 8);
    raw.insert(raw.end(), pk, pk + 32);
    return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
  }
  // The four-line signature file of `data`; pre-hashed ("ED") or not ("Ed").
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& comment = "timestamp:1 file:korvel") const {
    unsigned char sig[64];
    std::vector<unsigned char> msg(data.begin(), data.end());
    if (prehashed) {
      msg.assign(64, 0);
      crypto_generichash(msg.data(), 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    }
    crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
    std::vector<unsigned char> line = {'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id, id + 8);
    line.insert(line.end(), sig, sig + 64);
    std::vector<unsigned char> global_msg(sig, sig + 64);
    global_msg.insert(global_msg.end(), comment.begin(), comment.end());
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, global_msg.data(), global_msg.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " + comment +
           "\n" + b64(std::vector<unsigned char>(global, global + 64)) + "\n";
  }
  PublicKey key() const {
    auto k = platform::update::parse_public_key(public_file());
    EXPECT_TRUE(k.ok()) << k.error().display;
    return *k;
  }
};

std::string replace_line(const std::string& text, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  lines[index] = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

TEST(UpdateKey, ReadsTheKeyFileItsBase64AndItsKeyLineAlike) {
  KeyPair kp;
  std::string file = kp.public_file();
  std::string line = file.substr(file.find('\n') + 1);
  std::vector<unsigned char> file_bytes(file.begin(), file.end());
  for (const std::string& given : {file, b64(file_bytes), line}) {
    auto k = platform::update::parse_public_key(given);
    ASSERT_TRUE(k.ok()) << given;
    EXPECT_EQ(0, std::memcmp(k->key.data(), kp.pk, 32));
    EXPECT_EQ(0, std::memcmp(k->key_id.data(), kp.id, 8));
  }
  for (const std::string& bad :
       {std::string(""), std::string("not a key"), std::string("untrusted comment: x\nAAAA\n")}) {
    auto k = platform::update::parse_public_key(bad);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error().display, "the update key is not a minisign public key");
  }
}

TEST(UpdateSignature, AcceptsOnlyTheSignedFileUnderItsKey) {
  KeyPair kp, other;
  const std::string data = "#!/bin/sh\necho korvel 9.9.9\n";
  const std::string good = kp.sign(data);
  std::vector<unsigned char> good_bytes(good.begin(), good.end());
  // Another key pair's signature line under our key id: only the check of
  // the signature itself can refuse it.
  std::string other_line = other.sign(data);
  other_line = other_line.substr(other_line.find('\n') + 1);
  other_line = other_line.substr(0, other_line.find('\n'));
  std::vector<unsigned char> raw(74, 0);
  size_t raw_len = 0;
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), other_line.data(), other_line.size(), nullptr, &raw_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  std::memcpy(raw.data() + 2, kp.id, 8);
  const std::string forged = replace_line(good, 1, b64(raw));
  struct Case {
    const char* what;
    std::string data, signature;
    PublicKey key;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"a pre-hashed signature", data, good, kp.key(), nullptr},
      {"the base64 of the signature file", data, b64(good_bytes), kp.key(), nullptr},
      {"a signature of the whole file", data, kp.sign(data, false), kp.key(), nullptr},
      {"an empty file, signed", "", kp.sign(""), kp.key(), nullptr},
      {"another key", data, good, other.key(), "the update is signed with another key"},
      {"another key under our key id", data, forged, kp.key(), "the update's signature does not match the file"},
      {"an altered file", data + " ", good, kp.key(), "the update's signature does not match the file"},
      {"a file cut short", data.substr(0, data.size() - 1), good, kp.key(),
       "the update's signature does not match the file"},
      {"an altered trusted comment", data, replace_line(good, 2, "trusted comment: timestamp:2 file:korvel"), kp.key(),
       "the update's trusted comment does not match its signature"},
      {"no signature", data, "", kp.key(), "the update signature is not a minisign signature"},
      {"a signature cut to three lines", data, good.substr(0, good.rfind('\n', good.size() - 2) + 1), kp.key(),
       "the update signature is not a minisign signature"},
      {"a signature line that is no base64", data, replace_line(good, 1, "!!!!"), kp.key(),
       "the update signature is not a minisign signature"},
      {"a signature of the wrong length", data, replace_line(good, 1, "RWQAAAAA"), kp.key(),
       "the update signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto st = platform::update::verify(c.data, c.signature, c.key);
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().display;
    } else {
      ASSERT_FALSE(st.ok()) << c.what << " was accepted";
      EXPECT_EQ(st.error().display, c.error) << c.what;
    }
  }
}

TEST(UpdateInstall, AVerifiedFileReplacesTheTargetWithItsModeAndLeavesNothingBeside) {
  KeyPair kp;
  TempDir dir;
  auto target = dir / "korvel";
  testing_support::write_file(target, "old program");
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
  auto download = dir / "korvel.download-1";
  const std::string data = "new program";
  testing_support::write_file(download, data);
  auto st = platform::update::install_verified(download, target, kp.sign(data), kp.key());
  ASSERT_TRUE(st.ok()) << st.error().display;
  EXPECT_EQ(testing_support::read_file(target), data);
  struct stat s {};
  ASSERT_EQ(::stat(target.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0750u);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"korvel"});
}

TEST(UpdateInstall, ARefusedFileIsDeletedAndTheTargetStaysAsItWas) {
  KeyPair kp;
  TempDir dir;
  auto target = dir / "korvel";
  testing_support::write_file(target, "old program");
  auto download = dir / "korvel.download-1";
  testing_support::write_file(download, "evil program");
  auto st = platform::update::install_verified(download, target, kp.sign("new program"), kp.key());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display, "the update's signature does not match the file");
  EXPECT_EQ(testing_support::read_file(target), "old program");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"korvel"}) << "the refused download is gone";

  // A target that cannot be replaced (its folder is gone) keeps the error.
  testing_support::write_file(download, "new program");
  auto missing = dir / "gone" / "korvel";
  st = platform::update::install_verified(download, missing, kp.sign("new program"), kp.key());
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(download));
}

TEST(UpdateVersion, ComparesNumberByNumber) {
  using platform::update::newer_version;
  EXPECT_TRUE(newer_version("0.2.35", "0.2.34"));
  EXPECT_TRUE(newer_version("0.10.0", "0.9.9"));
  EXPECT_TRUE(newer_version("v1.0.0", "0.2.34"));
  EXPECT_FALSE(newer_version("0.2.34", "0.2.34"));
  EXPECT_FALSE(newer_version("0.2.9", "0.2.34"));
  EXPECT_FALSE(newer_version("0.2.34-beta", "0.2.34"));
}

// The test variables replace the configuration's endpoint and key only
// with the test hooks on.
TEST(UpdateSettings, TheTestVariablesNeedTheTestHooks) {
  ::setenv("KORVEL_UPDATE_ENDPOINT", "http://127.0.0.1:1/{{target}}", 1);
  ::setenv("KORVEL_UPDATE_PUBKEY", "test key", 1);
  struct Case {
    const char* hooks;  // nullptr: unset
    bool replaced;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"yes", false}, {"1", true}};
  for (const auto& c : cases) {
    if (c.hooks) ::setenv("KORVEL_TEST_HOOKS", c.hooks, 1);
    else ::unsetenv("KORVEL_TEST_HOOKS");
    auto s = platform::update::settings_from_environment("https://updates/{{target}}", "config key", "0.2.34");
    EXPECT_EQ(s.endpoint, c.replaced ? "http://127.0.0.1:1/{{target}}" : "https://updates/{{target}}")
        << (c.hooks ? c.hooks : "unset");
    EXPECT_EQ(s.pubkey, c.replaced ? "test key" : "config key");
    EXPECT_EQ(s.current_version, "0.2.34");
  }
  ::unsetenv("KORVEL_TEST_HOOKS");
  ::unsetenv("KORVEL_UPDATE_ENDPOINT");
  ::unsetenv("KORVEL_UPDATE_PUBKEY");
}
