// The update's minisign check, its archive and its install, with keys,
// signatures and archives made here (libsodium in minisign's file layout;
// tar headers written by hand, gzip through zlib); then the updater of
// the real binary against update servers on loopback.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <zlib.h>
#include <httplib.h>

#include <atomic>
#include <algorithm>
#include <cstring>
#include <map>
#include <future>
#include <thread>
#include <filesystem>
#include <vector>

#include "platform/updater.hpp"
#include "support/korvel_server.hpp"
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

namespace {

// One entry of a tar archive written by hand: type '0' file, '5' folder,
// '2' symbolic link, '1' hard link, '3' character device, '6' pipe.
struct TarEntry {
  TarEntry(std::string n, std::string d = "", char t = '0', std::string l = "", unsigned m = 0755)
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), mode(m) {}
  std::string name;
  std::string data;
  char type;
  std::string link;
  unsigned mode;
};

std::string tar_of(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {0};
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(e.data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

void write_gz(const fs::path& p, const std::string& bytes) {
  gzFile f = gzopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  gzclose(f);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kNewProgram = "#!/bin/sh\necho korvel 0.3.0\n";

// The installed program's folder: the program, its two modules and a file
// of the user's that no update touches.
struct Installed {
  TempDir dir{"korvel-installed"};
  fs::path program = dir / "korvel";
  Installed() {
    testing_support::write_file(program, "#!/bin/sh\necho korvel 0.2.34\n");
    ::chmod(program.c_str(), 0755);
    testing_support::write_file(dir / "libkorvel_commands.so", "old commands");
    testing_support::write_file(dir / "libkorvel_desktop.so", "old desktop");
    testing_support::write_file(dir / "notes.txt", "mine");
  }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(dir.path())) out[e.path().filename()] = testing_support::read_file(e.path());
    return out;
  }
};

std::vector<TarEntry> new_release() {
  return {{"korvel", kNewProgram},
          {"libkorvel_commands.so", "new commands", '0', "", 0644},
          {"libkorvel_desktop.so", "new desktop", '0', "", 0644}};
}

const std::string kSignedName = "timestamp:1700000000\tfile:korvel_0.3.0_x86_64.tar.gz";

}  // namespace

TEST(UpdateArchive, UnpacksFilesFoldersAndLinksThatStayInside) {
  TempDir dir;
  write_gz(dir / "a.tar.gz", tar_of({{"./", "", '5'},
                                     {"./korvel", kNewProgram},
                                     {"lib/", "", '5'},
                                     {"lib/libx.so.1", "x", '0', "", 0644},
                                     {"lib/libx.so", "", '2', "libx.so.1"},
                                     {"lib/big", std::string(70000, 'b'), '0', "", 0600}}));
  fs::create_directory(dir / "out");
  auto st = platform::update::unpack_archive(dir / "a.tar.gz", dir / "out", 1 << 20);
  ASSERT_TRUE(st.ok()) << st.error().display;
  EXPECT_EQ(testing_support::read_file(dir / "out" / "korvel"), kNewProgram);
  EXPECT_EQ(fs::status(dir / "out" / "korvel").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(dir / "out" / "lib" / "libx.so"), "libx.so.1");
  EXPECT_EQ(testing_support::read_file(dir / "out" / "lib" / "big"), std::string(70000, 'b'));
}

TEST(UpdateArchive, RefusesWhatWouldLeaveTheFolderOrIsNoFile) {
  struct Case {
    const char* what;
    std::string bytes;  // written through gzip
    const char* error;
  } cases[] = {
      {"an absolute name", tar_of({{"/tmp/korvel-evil", "x"}}), "outside its folder"},
      {"a name climbing out", tar_of({{"lib/../../evil", "x"}}), "outside its folder"},
      {"a link leading out", tar_of({{"lib", "", '2', "../.."}}), "links outside its folder"},
      {"an absolute link", tar_of({{"passwd", "", '2', "/etc/passwd"}}), "links outside its folder"},
      {"a file written through a link", tar_of({{"up", "", '2', "."}, {"up/x", "x"}}), "outside its folder"},
      {"a hard link", tar_of({{"korvel", "", '1', "/etc/passwd"}}), "no file or folder"},
      {"a device", tar_of({{"tty", "", '3'}}), "no file or folder"},
      {"a pipe", tar_of({{"fifo", "", '6'}}), "no file or folder"},
      {"more than the limit", tar_of({{"big", std::string(5000, 'x')}}), "more than the update's limit"},
      {"no tar at all", std::string(2000, 'z'), "not an archive of the program's files"},
      {"an archive cut short", tar_of({{"korvel", std::string(3000, 'k')}}).substr(0, 1500), "cut short"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_gz(dir / "a.tar.gz", c.bytes);
    fs::create_directory(dir / "out");
    auto st = platform::update::unpack_archive(dir / "a.tar.gz", dir / "out", 4096);
    ASSERT_FALSE(st.ok()) << c.what << " was unpacked";
    EXPECT_NE(st.error().display.find(c.error), std::string::npos) << c.what << ": " << st.error().display;
    EXPECT_FALSE(fs::exists("/tmp/korvel-evil"));
    EXPECT_FALSE(fs::exists(dir / "evil"));
  }
}

TEST(UpdateSignedName, TheSignedFileNameMustCarryTheVersion) {
  using platform::update::name_carries_version;
  using platform::update::signed_file_name;
  EXPECT_EQ(signed_file_name("timestamp:1700000000\tfile:korvel_0.3.0_amd64"), "korvel_0.3.0_amd64");
  EXPECT_EQ(signed_file_name("timestamp:1 file:korvel_0.3.0.tar.gz hashed"), "korvel_0.3.0.tar.gz");
  EXPECT_EQ(signed_file_name("timestamp:1"), "");
  struct Case {
    const char* name;
    const char* version;
    bool carries;
  } cases[] = {{"korvel_0.3.0_amd64", "0.3.0", true},
               {"korvel_0.3.0_x86_64.tar.gz", "v0.3.0", true},
               {"korvel_0.3.0.tar.gz", "0.3.0", true},
               {"korvel_0.1.0_amd64", "9.9.9", false},
               {"korvel_0.3.0_amd64", "0.3", false},
               {"korvel_0.3.01_amd64", "0.3.0", false},
               {"korvel_10.3.0_amd64", "0.3.0", false},
               {"", "0.3.0", false},
               {"korvel", "", false}};
  for (const auto& c : cases)
    EXPECT_EQ(name_carries_version(c.name, c.version), c.carries) << c.name << " " << c.version;
}

TEST(UpdateInstall, ASignedArchiveReplacesTheProgramAndItsModules) {
  KeyPair kp;
  Installed inst;
  TempDir dl;
  const std::string archive = tar_of(new_release());
  write_gz(dl / "update", archive);
  const std::string signature = kp.sign(testing_support::read_file(dl / "update"), true, kSignedName);
  auto st = platform::update::install_archive(dl / "update", inst.program, signature, kp.key(), "0.3.0", 1 << 20);
  ASSERT_TRUE(st.ok()) << st.error().display;
  EXPECT_EQ(inst.files(), (std::map<std::string, std::string>{{"korvel", kNewProgram},
                                                              {"libkorvel_commands.so", "new commands"},
                                                              {"libkorvel_desktop.so", "new desktop"},
                                                              {"notes.txt", "mine"}}))
      << "nothing left beside the program";
  EXPECT_FALSE(fs::exists(dl / "update"));
  EXPECT_EQ(fs::status(inst.program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(UpdateInstall, ARefusedUpdateLeavesTheInstalledFilesAsTheyWere) {
  KeyPair kp, other;
  auto gz = [](const std::vector<TarEntry>& entries) {
    TempDir t;
    write_gz(t / "a", tar_of(entries));
    return testing_support::read_file(t / "a");
  };
  auto without_program = new_release();
  without_program.erase(without_program.begin());
  auto failing = new_release();
  failing[0].data = "#!/bin/sh\nexit 3\n";
  auto not_executable = new_release();
  not_executable[0].mode = 0644;
  const std::string good = gz(new_release());
  struct Case {
    const char* what;
    std::string file, signature, version;
    const char* error;
  } cases[] = {
      {"the program itself, not an archive", kNewProgram, kp.sign(kNewProgram, true, kSignedName), "0.3.0",
       "not an archive of the program's files"},
      {"an old release offered as new", good, kp.sign(good, true, "timestamp:1\tfile:korvel_0.1.0_amd64"), "9.9.9",
       "the signed update is korvel_0.1.0_amd64, not version 9.9.9"},
      {"a signature naming no file", good, kp.sign(good, true, "timestamp:1"), "0.3.0",
       "the signed update is unnamed, not version 0.3.0"},
      {"another key", good, other.sign(good, true, kSignedName), "0.3.0", "signed with another key"},
      {"an altered archive", good + "x", kp.sign(good, true, kSignedName), "0.3.0", "does not match the file"},
      {"no program inside", gz(without_program), "", "0.3.0", "holds no program korvel"},
      {"a program that does not start", gz(failing), "", "0.3.0", "the updated program does not start"},
      {"a program that is not executable", gz(not_executable), "", "0.3.0", "holds no program korvel"},
  };
  for (auto& c : cases) {
    if (c.signature.empty()) c.signature = kp.sign(c.file, true, kSignedName);
    Installed inst;
    const auto before = inst.files();
    TempDir dl;
    testing_support::write_file(dl / "update", c.file);
    auto st = platform::update::install_archive(dl / "update", inst.program, c.signature, kp.key(), c.version, 1 << 20);
    ASSERT_FALSE(st.ok()) << c.what << " was installed";
    EXPECT_NE(st.error().display.find(c.error), std::string::npos) << c.what << ": " << st.error().display;
    EXPECT_EQ(inst.files(), before) << c.what << ": the installed files and nothing beside them";
    EXPECT_FALSE(fs::exists(dl / "update")) << c.what;
  }
}

TEST(UpdateSignature, AFileIsCheckedPieceByPieceAsItsTextWouldBe) {
  KeyPair kp;
  TempDir dir;
  const std::string data(200000, 'k');
  testing_support::write_file(dir / "f", data);
  for (bool prehashed : {true, false}) {
    auto c = platform::update::verify_file(dir / "f", kp.sign(data, prehashed, kSignedName), kp.key());
    ASSERT_TRUE(c.ok()) << c.error().display;
    EXPECT_EQ(*c, kSignedName);
    auto bad = platform::update::verify_file(dir / "f", kp.sign(data + "x", prehashed), kp.key());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display, "the update's signature does not match the file");
  }
}

// A loopback server for downloads: a body announced larger than it is,
// and one sent in pieces without a length.
TEST(UpdateDownload, StopsAtTheLimitByItsLengthOrItsBytesAndTakesOnlyTheWeb) {
  httplib::Server http;
  http.Get("/announced", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size_t{64} << 20, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      static const std::string piece(65536, 'a');
      return sink.write(piece.data(), piece.size());
    });
  });
  http.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      static const std::string piece(65536, 's');
      return sink.write(piece.data(), piece.size());
    });
  });
  http.Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("tiny", "text/plain"); });
  const int port = http.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { http.listen_after_bind(); });
  // Bound and listening: connections wait until the server takes them.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  TempDir dir;
  struct Case {
    std::string url;
    const char* error;  // nullptr: downloaded
  } cases[] = {{base + "/announced", "the update is larger than 1 MB"},
               {base + "/stream", "the update is larger than 1 MB"},
               {"file:///dev/zero", "is not http or https: file:///dev/zero"},
               {"ftp://127.0.0.1/x", "is not http or https"},
               {base + "/small", nullptr}};
  for (const auto& c : cases) {
    size_t received = 0;
    auto st = platform::update::download_to(
        c.url, dir / "part", 1 << 20, [](long long) {}, [&](size_t n) { received += n; });
    if (!c.error) {
      ASSERT_TRUE(st.ok()) << st.error().display;
      EXPECT_EQ(testing_support::read_file(dir / "part"), "tiny");
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.url;
    EXPECT_NE(st.error().display.find(c.error), std::string::npos) << c.url << ": " << st.error().display;
    EXPECT_LE(received, size_t{1} << 20) << c.url;
    EXPECT_FALSE(fs::exists(dir / "part")) << c.url;
  }
  http.stop();
  serving.join();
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
  ::setenv("KORVEL_UPDATE_CHECK_TIMEOUT", "7", 1);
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
    EXPECT_EQ(s.check_timeout, std::chrono::seconds(c.replaced ? 7 : 20));
    EXPECT_EQ(s.current_version, "0.2.34");
  }
  ::unsetenv("KORVEL_TEST_HOOKS");
  ::unsetenv("KORVEL_UPDATE_ENDPOINT");
  ::unsetenv("KORVEL_UPDATE_PUBKEY");
  ::unsetenv("KORVEL_UPDATE_CHECK_TIMEOUT");
}

// The updater of the real binary, `korvel --serve`, run from a copy in a
// folder of its own (an update replaces that copy), against update
// servers on loopback.
namespace {

using testing_support::EventStream;
using testing_support::KorvelServer;

// An update server: the check's answer (204 when none), the files it
// offers, and the requests it got.
struct UpdateServer {
  httplib::Server http;
  std::thread serving;
  int port = 0;
  std::mutex mu;
  std::string manifest;  // empty: 204
  std::map<std::string, std::string> files;
  std::vector<std::string> requests;
  UpdateServer() {
    http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      requests.push_back(req.path);
      if (req.path == "/huge") {
        // Announced far beyond the bound; one piece is ever sent.
        res.set_content_provider(size_t{600} << 20, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                   static const std::string piece(65536, 'h');
                                   return offset == 0 && sink.write(piece.data(), piece.size());
                                 });
        return;
      }
      if (auto f = files.find(req.path); f != files.end())
        return res.set_content(f->second, "application/octet-stream");
      if (manifest.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(manifest, "application/json");
    });
    port = http.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { http.listen_after_bind(); });
  }
  ~UpdateServer() {
    http.stop();
    serving.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  void offer(const std::string& version, const std::string& path, const std::string& signature) {
    std::lock_guard lock(mu);
    manifest = Json{{"version", version}, {"url", url(path)}, {"signature", signature}}.dump();
  }
};

// A port that takes connections and never answers.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // The next connection, accepted (and held open by the caller); -1 when
  // none came within two minutes.
  int take() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) != 1) return -1;
    return ::accept(fd, nullptr, nullptr);
  }
  ~SilentServer() { ::close(fd); }
};

struct ServedCopy {
  TempDir home{"korvel-update-home"};
  TempDir install{"korvel-update-bin"};
  fs::path program = install / "korvel";
  std::unique_ptr<KorvelServer> app;
  ServedCopy(const std::string& endpoint, const std::string& pubkey, std::map<std::string, std::string> env = {}) {
    fs::copy_file(testing_support::korvel_binary(), program);
    testing_support::ServeOptions o;
    o.program = program;
    o.env = std::move(env);
    o.env.emplace("KORVEL_TEST_HOOKS", "1");
    o.env["KORVEL_UPDATE_ENDPOINT"] = endpoint + "/{{target}}/{{arch}}/{{current_version}}";
    o.env["KORVEL_UPDATE_PUBKEY"] = pubkey;
    app = std::make_unique<KorvelServer>(home.path(), o);
    EXPECT_TRUE(app->up()) << app->process().stderr_text();
  }
};

std::string b64_of(const std::string& text) { return b64(std::vector<unsigned char>(text.begin(), text.end())); }

// Offers `file` as `version`, asks for it and waits for the download's end:
// the "Failed" message, or "" when it ended "Finished".
std::string download(ServedCopy& s, UpdateServer& updates, EventStream& events, const std::string& version,
                     const std::string& path, const std::string& signature) {
  updates.offer(version, path, signature);
  Json offer = s.app->call("plugin:updater|check", Json::object());
  if (!offer.contains("ok") || !offer["ok"].is_object()) return "no offer: " + offer.dump();
  Json started = s.app->call("plugin:updater|download_and_install", {{"rid", offer["ok"]["rid"]}});
  if (started != Json{{"ok", nullptr}}) return "not started: " + started.dump();
  std::string failed;
  bool ended = events.wait_until(
      [&] {
        for (const auto& p : events.payloads("updater-download")) {
          if (p["rid"] != offer["ok"]["rid"]) continue;
          if (p["event"] == "Finished") return true;
          if (p["event"] == "Failed") {
            failed = p["data"]["message"].get<std::string>();
            return true;
          }
        }
        return false;
      },
      std::chrono::minutes(3));
  return ended ? failed : "no end of the download";
}

}  // namespace

TEST(UpdateServe, ACheckHangingOnASilentServerHoldsNoOtherCall) {
  KeyPair kp;
  SilentServer silent;
  ServedCopy s("http://127.0.0.1:" + std::to_string(silent.port), b64_of(kp.public_file()),
               {{"KORVEL_UPDATE_CHECK_TIMEOUT", "3600"}});
  ASSERT_TRUE(s.app->up());
  std::atomic<bool> check_answered{false};
  Json check_answer;
  std::thread check([&] {
    check_answer = s.app->call("plugin:updater|check", Json::object(), std::chrono::seconds(600));
    check_answered = true;
  });
  int held = silent.take();  // the check is waiting on the server now
  ASSERT_GE(held, 0);
  Json tags = s.app->call("get_tags", Json::object());
  EXPECT_TRUE(tags.contains("ok")) << tags.dump();
  EXPECT_FALSE(check_answered) << "get_tags waited for the update check";
  ::close(held);  // the server hangs up without an answer
  check.join();
  ASSERT_TRUE(check_answer.contains("err")) << check_answer.dump();
  EXPECT_NE(check_answer["err"].get<std::string>().find("the update check failed"), std::string::npos);
}

TEST(UpdateServe, TheCheckGivesUpInTimeAndRefusesAnOversizedAnswer) {
  KeyPair kp;
  {
    SilentServer silent;
    ServedCopy s("http://127.0.0.1:" + std::to_string(silent.port), b64_of(kp.public_file()),
                 {{"KORVEL_UPDATE_CHECK_TIMEOUT", "1"}});
    Json answer = s.app->call("plugin:updater|check", Json::object());
    EXPECT_EQ(answer, (Json{{"err", "the update check failed: the update server did not answer within 1 s"}}));
  }
  UpdateServer updates;
  {
    std::lock_guard lock(updates.mu);
    updates.manifest = "{\"version\": \"9.9.9\", \"notes\": \"" + std::string(3 << 20, 'n') + "\"}";
  }
  ServedCopy s(updates.url(""), b64_of(kp.public_file()));
  Json answer = s.app->call("plugin:updater|check", Json::object());
  EXPECT_EQ(answer, (Json{{"err", "the update check failed: the update server's answer is larger than 1 MB"}}));
}

TEST(UpdateServe, RefusedDownloadsLeaveTheProgramAndNothingBesideIt) {
  KeyPair kp;
  UpdateServer updates;
  ServedCopy s(updates.url(""), b64_of(kp.public_file()));
  EventStream events(*s.app);
  const std::string original = testing_support::read_file(s.program);
  TempDir t;
  write_gz(t / "a", tar_of(new_release()));
  const std::string archive = testing_support::read_file(t / "a");
  {
    std::lock_guard lock(updates.mu);
    updates.files["/old.tar.gz"] = archive;
    updates.files["/raw"] = kNewProgram;
  }
  struct Case {
    const char* what;
    std::string version, path, signature, error;
  } cases[] = {
      {"a file of the machine", "0.3.0", "", "", "the download failed: the address of the update is not http or https"},
      {"a file announced larger than the bound", "0.3.0", "/huge", "",
       "the download failed: the update is larger than 512 MB"},
      {"an old release offered as new", "9.9.9", "/old.tar.gz",
       kp.sign(archive, true, "timestamp:1600000000\tfile:korvel_0.1.0_amd64"),
       "the signed update is korvel_0.1.0_amd64, not version 9.9.9"},
      {"a signed program that is no archive", "0.3.0", "/raw", kp.sign(kNewProgram, true, kSignedName),
       "the update is not an archive of the program's files"},
  };
  for (const auto& c : cases) {
    std::string failed;
    if (c.path.empty()) {
      // The offer names the machine's own endless file.
      std::lock_guard lock(updates.mu);
      updates.manifest = Json{{"version", c.version}, {"url", "file:///dev/zero"}, {"signature", "x"}}.dump();
    }
    if (c.path.empty()) {
      Json offer = s.app->call("plugin:updater|check", Json::object());
      ASSERT_TRUE(offer.contains("ok")) << offer.dump();
      s.app->call("plugin:updater|download_and_install", {{"rid", offer["ok"]["rid"]}});
      ASSERT_TRUE(events.wait_until(
          [&] {
            for (const auto& p : events.payloads("updater-download"))
              if (p["rid"] == offer["ok"]["rid"] && p["event"] == "Failed") failed = p["data"]["message"];
            return !failed.empty();
          },
          std::chrono::minutes(3)));
    } else {
      failed = download(s, updates, events, c.version, c.path, c.signature);
    }
    EXPECT_NE(failed.find(c.error), std::string::npos) << c.what << ": " << failed;
    EXPECT_EQ(testing_support::read_file(s.program), original) << c.what;
    EXPECT_EQ(names_in(s.install.path()), std::vector<std::string>{"korvel"}) << c.what;
  }
  // Each "Progress" is one piece of at most the bound, never the whole.
  size_t progress = 0;
  for (const auto& p : events.payloads("updater-download")) progress += p["event"] == "Progress";
  EXPECT_LT(progress, 100u);
}

TEST(UpdateServe, ASignedArchiveReplacesTheProgramAndItsModulesForTheNextStart) {
  KeyPair kp;
  UpdateServer updates;
  ServedCopy s(updates.url(""), b64_of(kp.public_file()));
  EventStream events(*s.app);
  TempDir t;
  write_gz(t / "a", tar_of(new_release()));
  const std::string archive = testing_support::read_file(t / "a");
  {
    std::lock_guard lock(updates.mu);
    updates.files["/korvel_0.3.0_x86_64.tar.gz"] = archive;
  }
  EXPECT_EQ(download(s, updates, events, "0.3.0", "/korvel_0.3.0_x86_64.tar.gz",
                     b64_of(kp.sign(archive, true, kSignedName))),
            "");
  EXPECT_EQ(names_in(s.install.path()),
            (std::vector<std::string>{"korvel", "libkorvel_commands.so", "libkorvel_desktop.so"}));
  EXPECT_EQ(testing_support::read_file(s.program), kNewProgram);
  EXPECT_EQ(testing_support::read_file(s.install / "libkorvel_commands.so"), "new commands");
  // The running program goes on answering.
  EXPECT_TRUE(s.app->call("get_tags", Json::object()).contains("ok"));
}

// A ".env" in the working folder, and one two folders above it (a shared
// temporary folder, say), both trying to turn on the test routes and name
// another update server.
TEST(UpdateServe, NoDotEnvTurnsOnTheTestRoutesOrNamesTheUpdateServer) {
  UpdateServer attacker;
  TempDir top;
  fs::create_directories(top / "a" / "work");
  const std::string lines = "KORVEL_TEST_HOOKS=1\nKORVEL_UPDATE_ENDPOINT=" + attacker.url("/{{target}}") +
                            "\nKORVEL_UPDATE_PUBKEY=x\n";
  testing_support::write_file(top / ".env", lines);
  testing_support::write_file(top / "a" / "work" / ".env", lines);
  TempDir home;
  for (bool hooks : {false, true}) {
    testing_support::ServeOptions o;
    o.program = "/usr/bin/env";
    o.args = {"-C", (top / "a" / "work").string(), testing_support::korvel_binary().string(), "--serve"};
    o.env["KORVEL_TEST_HOOKS"] = hooks ? "1" : "";
    o.env["KORVEL_UPDATE_ENDPOINT"] = "";
    o.env["KORVEL_UPDATE_PUBKEY"] = "";
    o.env["KORVEL_UPDATE_CHECK_TIMEOUT"] = "5";
    // The configured server is reached through a proxy that is not there:
    // no test goes out to the network.
    o.env["https_proxy"] = "http://127.0.0.1:9";
    o.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
    KorvelServer app(home.path(), o);
    ASSERT_TRUE(app.up()) << app.process().stderr_text();
    auto res = app.client().Post("/test/dialogs", app.auth(), "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, hooks ? 200 : 404) << "test routes with the real variable only";
    if (hooks) {
      Json answer = app.call("plugin:updater|check", Json::object());
      EXPECT_TRUE(answer.contains("err")) << answer.dump();
    }
  }
  std::lock_guard lock(attacker.mu);
  EXPECT_TRUE(attacker.requests.empty()) << "the .env's update server was asked";
}
