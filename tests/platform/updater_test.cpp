// The update's minisign check, its archive and its install, with keys,
// signatures and archives made here (libsodium in minisign's file layout;
// tar headers written by hand, gzip through zlib); then the updater of
// the real binary against update servers on loopback.
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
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
#include <sstream>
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

// The length macro counts the closing NUL that libsodium writes, so the string is made one longer
// than the text and then cut back at the NUL. For the 42 bytes of a public key that is 57 bytes of
// room and 56 characters kept. Without the resize the NUL would end up in the middle of the key
// and signature files built from this.
std::string b64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A fresh Ed25519 key pair with a random key id, made anew for each object. The id is drawn
// separately from the key, so two pairs differ in both, and a test can put one pair's id on the
// other's signature. The arrays are public for that reason: tests compare and copy them directly.
struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];
  KeyPair() {
    // sodium_init returns 0 the first time and 1 when the library is already set up, which happens
    // as soon as a second pair is made in the same process. Both count as success; just a negative
    // result is a failure. It has to come before the key and random calls.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  // The two-line public key file.
  std::string public_file() const {
    // The key line is the base64 of 2 bytes of algorithm tag, 8 of key id and 32 of key: 42 bytes,
    // which give 56 characters with no padding. The first line is a comment for people; a test
    // below also passes the second line on its own.
    std::vector<unsigned char> raw = {'E', 'd'};
    raw.insert(raw.end(), id, id + 8);
    raw.insert(raw.end(), pk, pk + 32);
    return "untrusted comment: minisign public key\n" + b64(raw) + "\n";
  }
  // The four-line signature file of `data`; pre-hashed ("ED") or not ("Ed").
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& comment = "timestamp:1 file:korvel") const {
    // The result has two signatures made with the same secret key. The first covers the data or
    // its hash; the second covers the first signature together with the trusted comment. Changing
    // the comment therefore leaves the first valid and breaks the second, which is how a test can
    // tell the two checks apart.
    unsigned char sig[64];
    std::vector<unsigned char> msg(data.begin(), data.end());
    if (prehashed) {
      // In the pre-hashed form the signed message is the 64-byte unkeyed BLAKE2b hash of the data
      // instead of the data itself. The tag below has to follow the same choice, as it tells the
      // reader which of the two messages to rebuild.
      msg.assign(64, 0);
      crypto_generichash(msg.data(), 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    }
    crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
    // The signature line holds 2 bytes of tag, 8 of key id and 64 of signature, 74 in total, which
    // makes 100 base64 characters. The forged signature in a test below relies on this layout when
    // it overwrites the 8 bytes from offset 2.
    std::vector<unsigned char> line = {'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id, id + 8);
    line.insert(line.end(), sig, sig + 64);
    // What is signed here is the raw signature followed by the comment's text, without the words
    // "trusted comment: " that stand before it in the file. Including that prefix would give a
    // signature that does not match.
    std::vector<unsigned char> global_msg(sig, sig + 64);
    global_msg.insert(global_msg.end(), comment.begin(), comment.end());
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, global_msg.data(), global_msg.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " + comment +
           "\n" + b64(std::vector<unsigned char>(global, global + 64)) + "\n";
  }
  // The key goes through the same text form and parser that an update's configured key does, so
  // tests that take their key from here depend on parse_public_key working as well.
  PublicKey key() const {
    auto k = platform::update::parse_public_key(public_file());
    EXPECT_TRUE(k.ok()) << k.error().display;
    return *k;
  }
};

// Puts `line` in place of the line at `index`, counted from 0. In a signature file 1 is the
// signature, 2 the trusted comment and 3 the signature over that comment. The text must end in a
// newline, as what follows the last one is dropped, and `index` must be below the number of lines,
// since it is used unchecked.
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

// One key given in three forms must parse to the same 32 key bytes and 8 id bytes: the two-line
// file, the base64 of that whole file, and the key line alone with its newline.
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
  // The last text has the right shape, a comment line and then valid base64, but its four
  // characters decode to 3 bytes where a key needs 42. All three are refused with the same
  // message.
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
  // Two cuts leave the bare base64 of the signature line: the first drops the comment line, the
  // second drops what follows the newline. The decoder below is told to ignore no characters, so a
  // newline left in would make it fail.
  other_line = other_line.substr(other_line.find('\n') + 1);
  other_line = other_line.substr(0, other_line.find('\n'));
  std::vector<unsigned char> raw(74, 0);
  size_t raw_len = 0;
  ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), other_line.data(), other_line.size(), nullptr, &raw_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // After the tag in bytes 0 and 1 come the 8 bytes of key id. With these replaced the line claims
  // our key while its 64 signature bytes still come from the other one, so the comparison of ids
  // passes.
  std::memcpy(raw.data() + 2, kp.id, 8);
  // The last line of `good` covers the signature that was just replaced, so it no longer fits
  // either. The message expected below is the one about the file, which also fixes the order: the
  // file's signature is judged before the trusted comment's.
  const std::string forged = replace_line(good, 1, b64(raw));
  // Each case changes one input of verify and names the message expected for it. For the
  // three-line case, rfind starts one character before the closing newline, finds the newline that
  // ends the third line, and the + 1 keeps it. In the wrong-length case eight base64 characters
  // can give at most 6 bytes, where the line needs 74.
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
      // A fatal check, since the next line reads the error, which exists just when the status is a
      // failure.
      ASSERT_FALSE(st.ok()) << c.what << " was accepted";
      EXPECT_EQ(st.error().display, c.error) << c.what;
    }
  }
}

namespace {

// One entry of a tar archive written by hand: type '0' file, '5' folder,
// '2' symbolic link, '1' hard link, '3' character device, '6' pipe.
struct TarEntry {
  // The defaults let a table write an ordinary executable file as a name and its data. Other
  // entries fill in as far as they need, for example {"lib/", "", '5'} for a folder or {"l", "",
  // '2', "f"} for a link named l that points to f.
  TarEntry(std::string n, std::string d = "", char t = '0', std::string l = "", unsigned m = 0755)
      : name(std::move(n)), data(std::move(d)), type(t), link(std::move(l)), mode(m) {}
  std::string name;
  std::string data;
  char type;
  std::string link;
  unsigned mode;
};

// Writes each entry as a 512-byte ustar header followed by its data, padded to whole blocks, then
// the end mark. Nothing is checked or tidied on the way: names that climb out, links to nowhere
// and repeated names go in as given, which an ordinary archiving tool might not allow.
std::string tar_of(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {0};
    // The name field is 100 bytes wide and a longer name is cut here without a word. Tests that
    // need longer names put a GNU long-name entry in front, through add_long_named. A name of
    // exactly 100 bytes fills the field with no NUL, which the format permits.
    std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Numbers in the header are octal text closed by a NUL. 5000 bytes become 00000011610: eleven
    // digits and the NUL fill the 12-byte field. Owner, group and time are written as zero, so the
    // same entries give the same bytes each time.
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(e.data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is defined as the sum of the header's bytes with its own 8-byte field counted
    // as spaces. The field must be blanked after the other fields are set and before the sum is
    // taken, or readers reject the header.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    // Reading the bytes as unsigned keeps names with bytes above 127 from lowering the sum. The
    // highest sum, 512 times 255, is 130560 or 377000 in octal, so six digits are enough. The
    // write below puts digits and a NUL into seven bytes and leaves the eighth as a space.
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += e.data;
    // Fills the last block of data with zeros. 5000 bytes use 392 of their last block, so 120 are
    // added. The outer remainder turns 512 into 0 when the data ends exactly on a block or is
    // empty; otherwise a needless zero block would follow, which a reader could take for the
    // beginning of the end mark.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

// Compresses `bytes` into a gzip file; a digit in `mode` sets the compression level. The
// assertions need a function that returns void, and a fatal one ends this helper while the test
// that called it goes on.
void write_gz(const fs::path& p, const std::string& bytes, const char* mode = "wb") {
  gzFile f = gzopen(p.c_str(), mode);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  // Closing writes out what zlib still holds and the gzip trailer with its checksum and length.
  // The file is complete only from here on, so callers read it back after this function has
  // returned.
  gzclose(f);
}

// The bytes of a gzip-compressed tar of `entries`, compressed the quickest
// way: the real program and its modules are large.
std::string gz_of(const std::vector<TarEntry>& entries) {
  // zlib's gzopen interface writes to files, so the archive takes a detour through a temporary
  // folder and is read back whole. Callers need the bytes in memory to sign them and to hand them
  // to the update server.
  TempDir t;
  write_gz(t / "a", tar_of(entries), "wb1");
  return testing_support::read_file(t / "a");
}

// Lists the direct entries, hidden ones included, so a leftover temporary file beside the program
// shows up in a comparison. Directory order is unspecified, hence the sort. Names with a leading
// dot come first: ".korvel.update.lock" stands before "korvel".
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A shell script in place of the real program. The installer runs the new program before it swaps
// it in, and this one prints a line and exits with 0. Tests that need that check to fail replace
// the text with a script that exits with 3 or hangs.
const std::string kNewProgram = "#!/bin/sh\necho korvel 0.3.0\n";

// The installed program's folder: the program, its two modules and a file
// of the user's that no update touches.
struct Installed {
  // The folder is declared before the path built from it, since members are initialised in the
  // order of their declaration.
  TempDir dir{"korvel-installed"};
  fs::path program = dir / "korvel";
  Installed() {
    testing_support::write_file(program, "#!/bin/sh\necho korvel 0.2.34\n");
    ::chmod(program.c_str(), 0755);
    testing_support::write_file(dir / "libkorvel_commands.so", "old commands");
    testing_support::write_file(dir / "libkorvel_desktop.so", "old desktop");
    testing_support::write_file(dir / "notes.txt", "mine");
  }
  // A snapshot of the folder as name and content. Comparing two of them catches a changed file, a
  // missing one and an extra one left behind, all in one check.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(dir.path())) out[e.path().filename()] = testing_support::read_file(e.path());
    return out;
  }
};

// The program must stay the first entry: tests below erase it with begin() or replace its data and
// mode through index 0. The modules carry 0644, so just the program is executable.
std::vector<TarEntry> new_release() {
  return {{"korvel", kNewProgram},
          {"libkorvel_commands.so", "new commands", '0', "", 0644},
          {"libkorvel_desktop.so", "new desktop", '0', "", 0644}};
}

// The trusted comment of a release of `version` for this machine.
std::string signed_as(const std::string& file) { return "timestamp:1700000000\tfile:" + file; }
const std::string kSignedName = signed_as("korvel_0.3.0_" + platform::update::machine_arch() + ".tar.gz");

// The running version is set below 0.3.0, so the release made above counts as newer.
platform::update::InstallOptions installing() {
  platform::update::InstallOptions o;
  o.running_version = "0.2.34";
  return o;
}

}  // namespace

// The names cover a "./" prefix, an entry for the root folder itself and nested folders. The link
// lib/first points to a file that comes after it in the archive, so whether a link leads to a file
// of the archive can be decided only once the entries have been read.
TEST(UpdateArchive, UnpacksFilesFoldersAndLinksThatStayInside) {
  TempDir dir;
  write_gz(dir / "a.tar.gz", tar_of({{"./", "", '5'},
                                     {"./korvel", kNewProgram},
                                     {"lib/", "", '5'},
                                     {"lib/libx.so.1", "x", '0', "", 0644},
                                     {"lib/libx.so", "", '2', "libx.so.1"},
                                     {"lib/first", "", '2', "later"},
                                     {"lib/later", "l", '0', "", 0644},
                                     {"lib/big", std::string(70000, 'b'), '0', "", 0600}}));
  fs::create_directory(dir / "out");
  auto st = platform::update::unpack_archive(dir / "a.tar.gz", dir / "out", 1 << 20);
  ASSERT_TRUE(st.ok()) << st.error().display;
  EXPECT_EQ(testing_support::read_file(dir / "out" / "korvel"), kNewProgram);
  EXPECT_EQ(fs::status(dir / "out" / "korvel").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Looks at the link itself, to show that it was kept as a link with its relative target. The
  // check after it reads through the other link and must reach the file unpacked later.
  EXPECT_EQ(fs::read_symlink(dir / "out" / "lib" / "libx.so"), "libx.so.1");
  EXPECT_EQ(testing_support::read_file(dir / "out" / "lib" / "first"), "l");
  EXPECT_EQ(testing_support::read_file(dir / "out" / "lib" / "big"), std::string(70000, 'b'));
}

TEST(UpdateArchive, RefusesWhatWouldLeaveTheFolderOrIsNoFile) {
  // `error` is a part of the message, as the full text also names the entry. The order of entries
  // matters in many cases: a link has to exist before an entry that goes through it. In the case
  // cut short, 1500 bytes are the 512-byte header and 988 of the 3000 bytes of data.
  struct Case {
    const char* what;
    std::string bytes;  // written through gzip
    const char* error;
  } cases[] = {
      {"an absolute name", tar_of({{"/tmp/korvel-evil", "x"}}), "outside its folder"},
      {"a name climbing out", tar_of({{"lib/../../evil", "x"}}), "outside its folder"},
      {"a link leading out", tar_of({{"lib", "", '2', "../.."}}), "links outside its folder"},
      {"an absolute link", tar_of({{"passwd", "", '2', "/etc/passwd"}}), "links outside its folder"},
      {"a file written through a link", tar_of({{"f", "x"}, {"up", "", '2', "f"}, {"up/x", "x"}}),
       "outside its folder"},
      {"a folder made through a link", tar_of({{"f", "x"}, {"up", "", '2', "f"}, {"up/evil/", "", '5'}}),
       "outside its folder"},
      {"a folder entry that is a link", tar_of({{"f", "x"}, {"up", "", '2', "f"}, {"up", "", '5'}}),
       "outside its folder"},
      {"a link to its own folder", tar_of({{"up", "", '2', "."}}), "links outside its folder"},
      {"a link chain", tar_of({{"d/", "", '5'}, {"d/up", "", '2', ".."}, {"root", "", '2', "d/up/d/up/../.."}}),
       "links outside its folder"},
      {"a link into a folder", tar_of({{"d/f", "x"}, {"l", "", '2', "d/f"}}), "links outside its folder"},
      {"a link to a link", tar_of({{"f", "x"}, {"a", "", '2', "f"}, {"b", "", '2', "a"}}),
       "links to no file of its own"},
      {"a link to a folder", tar_of({{"d/", "", '5'}, {"l", "", '2', "d"}}), "links to no file of its own"},
      {"a link to nothing", tar_of({{"l", "", '2', "gone"}}), "links to no file of its own"},
      {"a file over a link", tar_of({{"f", "x"}, {"l", "", '2', "f"}, {"l", "y"}}), "cannot write l"},
      {"a hard link", tar_of({{"korvel", "", '1', "/etc/passwd"}}), "no file or folder"},
      {"a device", tar_of({{"tty", "", '3'}}), "no file or folder"},
      {"a pipe", tar_of({{"fifo", "", '6'}}), "no file or folder"},
      {"more than the limit", tar_of({{"big", std::string(5000, 'x')}}), "more than the update's limit"},
      {"no tar at all", std::string(2000, 'z'), "not an archive of the program's files"},
      {"an archive cut short", tar_of({{"korvel", std::string(3000, 'k')}}).substr(0, 1500), "cut short"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The tar bytes are damaged before they are compressed, so gzip itself unpacks without an
    // error and the refusal has to come from reading the tar.
    write_gz(dir / "a.tar.gz", c.bytes);
    fs::create_directory(dir / "out");
    // The limit is 4096 bytes of content. The entry of 5000 goes over it, while the 3000 bytes in
    // the shortened archive stay under it, so that case fails because it is cut short and not
    // because of its size.
    auto st = platform::update::unpack_archive(dir / "a.tar.gz", dir / "out", 4096);
    ASSERT_FALSE(st.ok()) << c.what << " was unpacked";
    EXPECT_NE(st.error().display.find(c.error), std::string::npos) << c.what << ": " << st.error().display;
    EXPECT_FALSE(fs::exists("/tmp/korvel-evil"));
    // This is where "lib/../../evil" would land: from out/lib two steps up lead to the test's own
    // folder, beside "out".
    EXPECT_FALSE(fs::exists(dir / "evil"));
  }
}

TEST(UpdateSignedName, AReleaseHasOneNameOfItsWholeVersionAndArchitecture) {
  using platform::update::release_file_name;
  using platform::update::signed_file_name;
  // The file name is taken from the "file:" field of the trusted comment. Fields may be parted by
  // a tab or a space, and the name ends at the next one, so the word "hashed" in the following
  // line is not part of it. A comment without the field gives an empty name.
  EXPECT_EQ(signed_file_name("timestamp:1700000000\tfile:korvel_0.3.0_amd64"), "korvel_0.3.0_amd64");
  EXPECT_EQ(signed_file_name("timestamp:1 file:korvel_0.3.0.tar.gz hashed"), "korvel_0.3.0.tar.gz");
  EXPECT_EQ(signed_file_name("timestamp:1"), "");
  struct Case {
    // A version gets a name when it is three numbers with dots, with an optional leading v that
    // the name leaves out. Texts such as "64.tar.gz" must give none: put into the pattern, they
    // could look like part of a file name. Leading zeros are refused too, so 0.03.0 is not a
    // second spelling of 0.3.0.
    const char* version;
    const char* name;  // "": no release version
  } cases[] = {{"0.3.0", "korvel_0.3.0_x86_64.tar.gz"},
               {"v0.3.0", "korvel_0.3.0_x86_64.tar.gz"},
               {"10.20.300", "korvel_10.20.300_x86_64.tar.gz"},
               {"64", ""},
               {"v64", ""},
               {"64.tar", ""},
               {"64.tar.gz", ""},
               {"0.3", ""},
               {"0.3.0.1", ""},
               {"0.3.0-beta", ""},
               {"0.3.0.tar.gz", ""},
               {"0.03.0", ""},
               {"0.3.x", ""},
               {"0..3", ""},
               {" 0.3.0", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(release_file_name(c.version, "x86_64"), c.name) << c.version;
  EXPECT_EQ(release_file_name("0.3.0", "aarch64"), "korvel_0.3.0_aarch64.tar.gz");
  // Without an architecture there is no release name, rather than one with a gap in it.
  EXPECT_EQ(release_file_name("0.3.0", ""), "");
}

TEST(UpdateInstall, ASignedArchiveReplacesTheProgramAndItsModules) {
  KeyPair kp;
  Installed inst;
  TempDir dl;
  const std::string archive = tar_of(new_release());
  write_gz(dl / "update", archive);
  // The signature covers the compressed file as it is downloaded, not the tar inside it, so the
  // file is read back after compression and then signed.
  const std::string signature = kp.sign(testing_support::read_file(dl / "update"), true, kSignedName);
  auto st = platform::update::install_archive(dl / "update", inst.program, signature, kp.key(), "0.3.0", 1 << 20,
                                              installing());
  ASSERT_TRUE(st.ok()) << st.error().display;
  // Comparing the whole folder shows three things together: the three files are new, the user's
  // notes are untouched, and no temporary file of the install remains.
  EXPECT_EQ(inst.files(), (std::map<std::string, std::string>{{"korvel", kNewProgram},
                                                              {"libkorvel_commands.so", "new commands"},
                                                              {"libkorvel_desktop.so", "new desktop"},
                                                              {"notes.txt", "mine"}}))
      << "nothing left beside the program";
  // The installer uses up the downloaded file. The refusal cases below expect the same, so a
  // caller cannot try the same download twice.
  EXPECT_FALSE(fs::exists(dl / "update"));
  EXPECT_EQ(fs::status(inst.program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(UpdateInstall, ARefusedUpdateLeavesTheInstalledFilesAsTheyWere) {
  KeyPair kp, other;
  // The three variants rely on the program being entry 0 of new_release. The one with mode 0644 is
  // refused in the same words as an archive without a program: a file that cannot be executed does
  // not count as one.
  auto without_program = new_release();
  without_program.erase(without_program.begin());
  auto failing = new_release();
  failing[0].data = "#!/bin/sh\nexit 3\n";
  auto not_executable = new_release();
  not_executable[0].mode = 0644;
  const std::string good = gz_of(new_release());
  // An empty signature means that the loop signs the file correctly, so that the case gets past
  // the signature and reaches the check it is about. In the case of version 0.2.34 the signed name
  // has another architecture as well, yet the message expected is about the version, so that is
  // compared before the name.
  struct Case {
    const char* what;
    std::string file, signature, version;
    const char* error;
  } cases[] = {
      {"the program itself, not an archive", kNewProgram, kp.sign(kNewProgram, true, kSignedName), "0.3.0",
       "not an archive of the program's files"},
      {"an old release offered as new", good, kp.sign(good, true, "timestamp:1\tfile:korvel_0.1.0_amd64"), "9.9.9",
       "the signed update is korvel_0.1.0_amd64, not korvel_9.9.9_"},
      {"a signature naming no file", good, kp.sign(good, true, "timestamp:1"), "0.3.0",
       "the signed update is unnamed, not korvel_0.3.0_"},
      {"a release of this version for another machine", good,
       kp.sign(good, true, signed_as("korvel_0.3.0_other.tar.gz")), "0.3.0",
       "the signed update is korvel_0.3.0_other.tar.gz, not korvel_0.3.0_"},
      {"a release no newer than the running one", good, kp.sign(good, true, signed_as("korvel_0.2.34_x.tar.gz")),
       "0.2.34", "version 0.2.34 is not newer than the running 0.2.34"},
      {"another key", good, other.sign(good, true, kSignedName), "0.3.0", "signed with another key"},
      {"an altered archive", good + "x", kp.sign(good, true, kSignedName), "0.3.0", "does not match the file"},
      {"no program inside", gz_of(without_program), "", "0.3.0", "holds no program korvel"},
      {"a program that does not start", gz_of(failing), "", "0.3.0", "the updated program does not start"},
      {"a program that is not executable", gz_of(not_executable), "", "0.3.0", "holds no program korvel"},
  };
  for (auto& c : cases) {
    if (c.signature.empty()) c.signature = kp.sign(c.file, true, kSignedName);
    // Each case has its own installation and its own copy of the download, so one that wrongly
    // changed files could not affect the next.
    Installed inst;
    const auto before = inst.files();
    TempDir dl;
    testing_support::write_file(dl / "update", c.file);
    auto st = platform::update::install_archive(dl / "update", inst.program, c.signature, kp.key(), c.version, 1 << 20,
                                                installing());
    ASSERT_FALSE(st.ok()) << c.what << " was installed";
    EXPECT_NE(st.error().display.find(c.error), std::string::npos) << c.what << ": " << st.error().display;
    // Equal snapshots mean that no file was replaced, lost or added, whichever stage the refusal
    // came from: the signature, the name, the unpacking or the start check.
    EXPECT_EQ(inst.files(), before) << c.what << ": the installed files and nothing beside them";
    EXPECT_FALSE(fs::exists(dl / "update")) << c.what;
  }
}

TEST(UpdateSignature, AFileIsCheckedPieceByPieceAsItsTextWouldBe) {
  KeyPair kp;
  TempDir dir;
  // 200000 bytes are meant to take more than one read. Both signature forms are tried, because the
  // pre-hashed one can be checked with a running hash while the other is made over the data
  // itself.
  const std::string data(200000, 'k');
  testing_support::write_file(dir / "f", data);
  for (bool prehashed : {true, false}) {
    auto c = platform::update::verify_file(dir / "f", kp.sign(data, prehashed, kSignedName), kp.key());
    ASSERT_TRUE(c.ok()) << c.error().display;
    // On success the result is the trusted comment without its prefix. It is covered by the
    // signature, so the installer can take the release's file name from it.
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
    // Announces 64 MB against a limit of 1 MB, so the length alone is reason enough to stop. The
    // provider sends 64 KB each time it is asked.
    res.set_content_provider(size_t{64} << 20, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
      static const std::string piece(65536, 'a');
      return sink.write(piece.data(), piece.size());
    });
  });
  http.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    // A chunked response states no length and this one never ends, so the client has to count what
    // arrives and stop by itself.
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
  // "/small" has to stay last. Its download leaves the file "part" in place, and the failing cases
  // before it check that this very path does not exist.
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
    // The limit of 1 << 20 bytes is what the message calls 1 MB. The first callback is ignored
    // here; the second adds up the sizes of the pieces handed on.
    auto st = platform::update::download_to(
        c.url, dir / "part", {1 << 20}, [](long long) {}, [&](size_t n) { received += n; });
    if (!c.error) {
      ASSERT_TRUE(st.ok()) << st.error().display;
      EXPECT_EQ(testing_support::read_file(dir / "part"), "tiny");
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.url;
    EXPECT_NE(st.error().display.find(c.error), std::string::npos) << c.url << ": " << st.error().display;
    // The pieces reported may add up to the limit but not beyond it, so a piece that would cross
    // it is not reported. What had been written to the file must be gone as well.
    EXPECT_LE(received, size_t{1} << 20) << c.url;
    EXPECT_FALSE(fs::exists(dir / "part")) << c.url;
  }
  // listen_after_bind returns once the server is stopped, so the join has to come after the stop
  // or it would wait for ever.
  http.stop();
  serving.join();
}

TEST(UpdateVersion, ComparesNumberByNumber) {
  using platform::update::newer_version;
  EXPECT_TRUE(newer_version("0.2.35", "0.2.34"));
  // Compared as text, "0.10.0" would sort before "0.9.9"; by number 10 is greater than 9. The case
  // of 0.2.9 against 0.2.34 is the same question the other way round.
  EXPECT_TRUE(newer_version("0.10.0", "0.9.9"));
  EXPECT_TRUE(newer_version("v1.0.0", "0.2.34"));
  EXPECT_FALSE(newer_version("0.2.34", "0.2.34"));
  EXPECT_FALSE(newer_version("0.2.9", "0.2.34"));
  // A suffix makes the text no release version, and such a text is never newer. The list below
  // adds a first number of eleven digits, which has three parts but is too large for a 32-bit
  // integer.
  EXPECT_FALSE(newer_version("0.2.34-beta", "0.2.34"));
  // Only whole release versions compare: "64" is no 64.0.0.
  for (const char* v : {"64", "v64", "64.tar", "64.tar.gz", "64.0", "1.0.0.tar.gz", "99999999999.0.0"})
    EXPECT_FALSE(newer_version(v, "0.2.34")) << v;
}

// The test variables replace the configuration's endpoint and key only
// with the test hooks on.
TEST(UpdateSettings, TheTestVariablesNeedTheTestHooks) {
  ::setenv("KORVEL_UPDATE_ENDPOINT", "http://127.0.0.1:1/{{target}}", 1);
  ::setenv("KORVEL_UPDATE_PUBKEY", "test key", 1);
  ::setenv("KORVEL_UPDATE_CHECK_TIMEOUT", "7", 1);
  ::setenv("KORVEL_UPDATE_DOWNLOAD_DEADLINE", "8", 1);
  ::setenv("KORVEL_UPDATE_START_CHECK_LIMIT", "900", 1);
  ::setenv("KORVEL_UPDATE_KILL_AFTER_RENAMES", "2", 1);
  // Just the exact value "1" turns the hooks on; "yes", "0", an empty value and an unset variable
  // leave them off. The variables are set for the whole process, so they are removed again at the
  // end to keep them from later tests.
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
    // The units differ: the check and the download are given in seconds, the start check in
    // milliseconds. With the hooks off, the limits are 20 seconds, one hour and two minutes, and
    // -1 stands for no kill between the renames.
    EXPECT_EQ(s.check_timeout, std::chrono::seconds(c.replaced ? 7 : 20));
    EXPECT_EQ(s.download_deadline, std::chrono::seconds(c.replaced ? 8 : 3600));
    EXPECT_EQ(s.start_check_limit, std::chrono::milliseconds(c.replaced ? 900 : 120000));
    EXPECT_EQ(s.kill_after_renames, c.replaced ? 2 : -1);
    EXPECT_EQ(s.current_version, "0.2.34");
  }
  ::unsetenv("KORVEL_TEST_HOOKS");
  ::unsetenv("KORVEL_UPDATE_ENDPOINT");
  ::unsetenv("KORVEL_UPDATE_PUBKEY");
  ::unsetenv("KORVEL_UPDATE_CHECK_TIMEOUT");
  ::unsetenv("KORVEL_UPDATE_DOWNLOAD_DEADLINE");
  ::unsetenv("KORVEL_UPDATE_START_CHECK_LIMIT");
  ::unsetenv("KORVEL_UPDATE_KILL_AFTER_RENAMES");
}

// The updater of the real binary, `korvel --serve`, run from a copy in a
// folder of its own (an update replaces that copy), against update
// servers on loopback.
namespace {

using testing_support::EventStream;
using testing_support::KorvelServer;

namespace {

// The message of the first "Failed" download event of offer `rid`, waited
// for up to `timeout`; empty when none came.
std::string failure_of(EventStream& events, const Json& rid, std::chrono::milliseconds timeout) {
  std::string failed;
  events.wait_until(
      [&] {
        // The whole list of events is searched again at each try, so a failure that came in before
        // this function was called is found too. The id has to match, because events of earlier
        // offers stay in the same stream.
        for (const auto& p : events.payloads("updater-download"))
          if (p["rid"] == rid && p["event"] == "Failed") failed = p["data"]["message"];
        return !failed.empty();
      },
      timeout);
  return failed;
}

}  // namespace

// An update server: the check's answer (204 when none), the files it
// offers, and the requests it got.
struct UpdateServer {
  httplib::Server http;
  std::thread serving;
  int port = 0;
  // Guards manifest, files and requests, which the test changes or reads while the server's
  // threads answer. A test must let go of it before it makes a call that leads the program to this
  // server, as the handler takes it for each request. check_delay is outside it and is set before
  // the program starts.
  std::mutex mu;
  std::string manifest;  // empty: 204
  std::map<std::string, std::string> files;
  std::vector<std::string> requests;
  // Each check is answered this much later; how many were answered at
  // once at most.
  std::chrono::milliseconds check_delay{0};
  std::atomic<int> checks_in_flight{0}, most_checks_in_flight{0};
  UpdateServer() {
    http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The endpoint's first placeholder becomes "linux", so such a path is an update check and
      // not a download. The wait comes before the mutex is taken, so a delayed check holds up
      // neither other requests nor the test.
      if (req.path.rfind("/linux/", 0) == 0 && check_delay.count() > 0) {
        const int now = ++checks_in_flight;
        // Raises the recorded maximum to `now` without a lock. When another thread was quicker,
        // the exchange fails and loads the current value into `most`, and the loop tries again or
        // ends because the maximum is already high enough. With 1 recorded and threads at 2 and 3,
        // the result is 3 in either order.
        for (int most = most_checks_in_flight; now > most && !most_checks_in_flight.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(check_delay);
        --checks_in_flight;
      }
      std::lock_guard lock(mu);
      requests.push_back(req.path);
      if (req.path == "/trickle" || req.path == "/stall") {
        // A byte every 200 ms without end, or nothing at all after the
        // headers, until the server stops.
        const bool trickle = req.path == "/trickle";
        res.set_content_provider(size_t{1} << 20, "application/octet-stream",
                                 [this, trickle](size_t, size_t, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                   // The provider is called while the response is being sent,
                                   // after the handler has returned and released the mutex, so
                                   // this flag is atomic instead. Returning false ends the
                                   // response; without that a stalled download would keep its
                                   // server thread busy and the destructor would wait for it.
                                   if (stopping) return false;
                                   // For "/stall" this returns true without having written
                                   // anything, which keeps the connection open and silent. For
                                   // "/trickle" one byte goes out each time, so the 1 MB announced
                                   // would take more than two days.
                                   return !trickle || sink.write("t", 1);
                                 });
        return;
      }
      if (req.path == "/huge") {
        // Announced far beyond the bound; one piece is ever sent.
        res.set_content_provider(size_t{600} << 20, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                   // One piece of 64 KB is sent at offset 0, and the next call
                                   // returns false and breaks off. The client has to refuse on the
                                   // announced 600 MB alone.
                                   static const std::string piece(65536, 'h');
                                   return offset == 0 && sink.write(piece.data(), piece.size());
                                 });
        return;
      }
      if (auto f = files.find(req.path); f != files.end())
        return res.set_content(f->second, "application/octet-stream");
      // A path that names no stored file is answered with the manifest. That is how the check,
      // whose path is made of target, architecture and version, gets its answer without the test
      // spelling out that path.
      if (manifest.empty()) {
        res.status = 204;
        return;
      }
      res.set_content(manifest, "application/json");
    });
    // The port is chosen and bound before the thread starts, so url() is right as soon as the
    // constructor returns.
    port = http.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { http.listen_after_bind(); });
  }
  std::atomic<bool> stopping{false};
  ~UpdateServer() {
    // The order matters: the flag first, so that endless responses end, then the stop, so that the
    // listening thread returns, and last the join.
    stopping = true;
    http.stop();
    serving.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  void offer(const std::string& version, const std::string& path, const std::string& signature) {
    // Sets the answer of later checks until the next call. It does not store the download itself:
    // a test puts the file into `files` under the same path, or uses one of the special paths such
    // as "/stall".
    std::lock_guard lock(mu);
    manifest = Json{{"version", version}, {"url", url(path)}, {"signature", signature}}.dump();
  }
};

// A port that takes connections and never answers.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentServer() {
    // The port is left at 0, so the system picks a free one, and getsockname below reads which.
    // The kernel completes connections as soon as the socket listens, so a client gets connected
    // and then waits, even when nobody accepts.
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
    // Waits for at most 120 seconds so that a check which never connects fails the test instead of
    // hanging it.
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
  // With `modules`, copies of the build's modules beside the program too.
  ServedCopy(const std::string& endpoint, const std::string& pubkey, std::map<std::string, std::string> env = {},
             bool modules = false) {
    // The program runs from a copy because an update replaces the file it was started from; the
    // build's own binary must stay as it is for the other tests.
    fs::copy_file(testing_support::korvel_binary(), program);
    if (modules)
      for (const char* m : {"libkorvel_commands.so", "libkorvel_desktop.so"})
        fs::copy_file(testing_support::korvel_binary().parent_path() / m, install / m);
    options.program = program;
    options.env = std::move(env);
    // emplace adds the value only when the caller gave none, so a test can still choose another.
    // The endpoint and key below are assigned and always win over the caller's map.
    options.env.emplace("KORVEL_TEST_HOOKS", "1");
    options.env["KORVEL_UPDATE_ENDPOINT"] = endpoint + "/{{target}}/{{arch}}/{{current_version}}";
    options.env["KORVEL_UPDATE_PUBKEY"] = pubkey;
    start();
  }
  // Starts the program of the folder (again).
  void start() {
    // Uses the options as they are now, so a test can change the environment and start again. On a
    // restart the new server is made before the old object is released, so the old process must
    // have ended by then; the test that does this waits for its exit first.
    app = std::make_unique<KorvelServer>(home.path(), options);
    EXPECT_TRUE(app->up()) << app->process().stderr_text();
  }
  testing_support::ServeOptions options;
};

std::string b64_of(const std::string& text) { return b64(std::vector<unsigned char>(text.begin(), text.end())); }

// Offers `file` as `version`, asks for it and waits for the download's end:
// the "Failed" message, or "" when it ended "Finished".
std::string download(KorvelServer& app, UpdateServer& updates, EventStream& events, const std::string& version,
                     const std::string& path, const std::string& signature) {
  // The offer is asked for through a check, because that gives the id which the download call
  // needs. An "ok" that is null means the check found no update, which is reported as text here
  // rather than read as an offer.
  updates.offer(version, path, signature);
  Json offer = app.call("plugin:updater|check", Json::object());
  if (!offer.contains("ok") || !offer["ok"].is_object()) return "no offer: " + offer.dump();
  Json started = app.call("plugin:updater|download_and_install", {{"rid", offer["ok"]["rid"]}});
  // The call answers as soon as the download has begun. The outcome comes later as an event, so an
  // "ok" here says nothing yet about the install.
  if (started != Json{{"ok", nullptr}}) return "not started: " + started.dump();
  std::string failed;
  bool ended = events.wait_until(
      [&] {
        for (const auto& p : events.payloads("updater-download")) {
          // Events of earlier downloads stay in the stream, so they are skipped by id. Without
          // this a second download in the same test would end at once with the result of the
          // first.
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
  // An empty text stands for success alone. A timeout gives words of its own, so a test that
  // expects "" cannot pass because nothing happened.
  return ended ? failed : "no end of the download";
}
std::string download(ServedCopy& s, UpdateServer& updates, EventStream& events, const std::string& version,
                     const std::string& path, const std::string& signature) {
  return download(*s.app, updates, events, version, path, signature);
}

}  // namespace

TEST(UpdateServe, ACheckHangingOnASilentServerHoldsNoOtherCall) {
  KeyPair kp;
  // The check's own limit is raised to an hour below, so within this test the check can end only
  // when the test closes the connection. That rules out a run that passes because the check gave
  // up early.
  SilentServer silent;
  ServedCopy s("http://127.0.0.1:" + std::to_string(silent.port), b64_of(kp.public_file()),
               {{"KORVEL_UPDATE_CHECK_TIMEOUT", "3600"}});
  ASSERT_TRUE(s.app->up());
  std::atomic<bool> check_answered{false};
  // A plain value is enough, as it is read after the join. The flag beside it is read while the
  // thread still runs and so is atomic.
  Json check_answer;
  std::thread check([&] {
    check_answer = s.app->call("plugin:updater|check", Json::object(), std::chrono::seconds(600));
    check_answered = true;
  });
  // Returns once the program has connected, which proves that the check is under way before the
  // other call is made. Asking for the tags earlier could pass without having tested anything.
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
    // No one accepts the connection here, but the kernel still completes it, so the limit that
    // ends the check is the one on the server's answer: 1 second.
    SilentServer silent;
    ServedCopy s("http://127.0.0.1:" + std::to_string(silent.port), b64_of(kp.public_file()),
                 {{"KORVEL_UPDATE_CHECK_TIMEOUT", "1"}});
    Json answer = s.app->call("plugin:updater|check", Json::object());
    EXPECT_EQ(answer, (Json{{"err", "the update check failed: the update server did not answer within 1 s"}}));
  }
  UpdateServer updates;
  {
    std::lock_guard lock(updates.mu);
    // Well-formed JSON with a higher version, so nothing but the size of 3 MB against the limit of
    // 1 MB stands in its way.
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
  // Opened before the first download so that none of its events are missed, and kept for all the
  // cases.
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
  // `error` is a part of the message. An empty path marks the case whose offer points to a file of
  // the machine. The oversized file needs no valid signature, because it is refused before one is
  // looked at.
  struct Case {
    const char* what;
    std::string version, path, signature, error;
  } cases[] = {
      {"a file of the machine", "0.3.0", "", "", "the download failed: the address of the update is not http or https"},
      {"a file announced larger than the bound", "0.3.0", "/huge", "",
       "the download failed: the update is larger than 512 MB"},
      {"an old release offered as new", "9.9.9", "/old.tar.gz",
       kp.sign(archive, true, "timestamp:1600000000\tfile:korvel_0.1.0_amd64"),
       "the signed update is korvel_0.1.0_amd64, not korvel_9.9.9_"},
      {"a signed program that is no archive", "0.3.0", "/raw", kp.sign(kNewProgram, true, kSignedName),
       "the update is not an archive of the program's files"},
  };
  for (const auto& c : cases) {
    std::string failed;
    if (c.path.empty()) {
      // The offer names the machine's own endless file.
      std::lock_guard lock(updates.mu);
      // Written by hand, since offer() can only build addresses of this server.
      updates.manifest = Json{{"version", c.version}, {"url", "file:///dev/zero"}, {"signature", "x"}}.dump();
    }
    // Separate from the block above although the condition is the same: the lock there must be
    // released before this check, because the server takes the same mutex to answer it.
    if (c.path.empty()) {
      Json offer = s.app->call("plugin:updater|check", Json::object());
      ASSERT_TRUE(offer.contains("ok")) << offer.dump();
      s.app->call("plugin:updater|download_and_install", {{"rid", offer["ok"]["rid"]}});
      failed = failure_of(events, offer["ok"]["rid"], std::chrono::minutes(3));
      ASSERT_FALSE(failed.empty());
    } else {
      failed = download(s, updates, events, c.version, c.path, c.signature);
    }
    EXPECT_NE(failed.find(c.error), std::string::npos) << c.what << ": " << failed;
    EXPECT_EQ(testing_support::read_file(s.program), original) << c.what;
    // Just the program may remain: no partial download, no unpacking folder and no lock file. This
    // goes for a refusal during the download as well as for one during the install.
    EXPECT_EQ(names_in(s.install.path()), std::vector<std::string>{"korvel"}) << c.what;
  }
  // Each "Progress" is one piece of at most the bound, never the whole.
  size_t progress = 0;
  // Counts over all the cases together. A file of 64 KB pieces that was read far beyond the limit
  // would push the number well past 100.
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
  // The signature is given as the base64 of the whole signature file, while the cases above give
  // its plain text. Both forms are accepted.
  EXPECT_EQ(download(s, updates, events, "0.3.0", "/korvel_0.3.0_x86_64.tar.gz",
                     b64_of(kp.sign(archive, true, kSignedName))),
            "");
  // The copy started without modules beside it, so this also shows that an update adds files that
  // were not there before.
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
  // Doubled quotes are not needed around the values. The address leads to a real local server, so
  // a program that obeyed either file would leave a request there, and the end of the test looks
  // for one.
  const std::string lines = "KORVEL_TEST_HOOKS=1\nKORVEL_UPDATE_ENDPOINT=" + attacker.url("/{{target}}") +
                            "\nKORVEL_UPDATE_PUBKEY=x\n";
  testing_support::write_file(top / ".env", lines);
  testing_support::write_file(top / "a" / "work" / ".env", lines);
  TempDir home;
  for (bool hooks : {false, true}) {
    testing_support::ServeOptions o;
    o.program = "/usr/bin/env";
    // env -C changes the working folder and then runs the program in its place, which puts the
    // first ".env" into the folder the program is started in.
    o.args = {"-C", (top / "a" / "work").string(), testing_support::korvel_binary().string(), "--serve"};
    o.env["KORVEL_TEST_HOOKS"] = hooks ? "1" : "";
    o.env["KORVEL_UPDATE_ENDPOINT"] = "";
    o.env["KORVEL_UPDATE_PUBKEY"] = "";
    o.env["KORVEL_UPDATE_CHECK_TIMEOUT"] = "5";
    // The configured server is reached through a proxy that is not there:
    // no test goes out to the network.
    o.env["https_proxy"] = "http://127.0.0.1:9";
    // Both spellings are set because HTTP clients differ in which of them they read.
    o.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
    KorvelServer app(home.path(), o);
    ASSERT_TRUE(app.up()) << app.process().stderr_text();
    auto res = app.client().Post("/test/dialogs", app.auth(), "{}", "application/json");
    ASSERT_TRUE(res);
    // The test route exists with the hooks on and is unknown without them, so its status shows
    // directly whether the variable took effect. The run without hooks would answer 200 if the
    // files had turned them on.
    EXPECT_EQ(res->status, hooks ? 200 : 404) << "test routes with the real variable only";
    if (hooks) {
      // The configuration's address is a placeholder: no server is asked,
      // and no host looked up.
      EXPECT_EQ(app.call("plugin:updater|check", Json::object()), (Json{{"ok", nullptr}}));
    }
  }
  std::lock_guard lock(attacker.mu);
  EXPECT_TRUE(attacker.requests.empty()) << "the .env's update server was asked";
}

namespace {

const std::string kArch = platform::update::machine_arch();
// The same name that kSignedName carries, so an archive stored under it and signed with
// kSignedName matches in version and architecture.
const std::string kRelease = "korvel_0.3.0_" + kArch + ".tar.gz";

// This build's program and modules as the files of a release, with
// `changed` in place of (or beside) them; an empty text leaves a file out.
std::vector<TarEntry> real_release(const std::map<std::string, std::string>& changed = {}) {
  const fs::path bin = testing_support::korvel_binary().parent_path();
  std::map<std::string, std::string> files;
  for (const char* f : {"korvel", "libkorvel_commands.so", "libkorvel_desktop.so"})
    files[f] = testing_support::read_file(bin / f);
  // Entries of `changed` replace a file of the same name or are added to the list. The map keeps
  // the names in order, so the program comes first, then the modules, then an extra file such as
  // release.txt. The program is kept even when its text is empty.
  for (const auto& [name, data] : changed) files[name] = data;
  std::vector<TarEntry> out;
  for (const auto& [name, data] : files)
    if (name == "korvel" || !data.empty()) out.push_back({name, data, '0', "", 0755});
  return out;
}

bool process_gone(pid_t pid) {
  // A zombie left to a parent that does not reap counts as gone.
  std::string stat = testing_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which stands in brackets and may hold spaces or
  // brackets itself, so the last bracket is the one to look for. In "812 (sh) Z 1" it is at 7 and
  // the state at 9. An empty text means that the process has no entry any more.
  size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

// The entries with a leading dot, in the sorted order of names_in, which lets a test address them
// by position.
std::vector<std::string> hidden_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& n : names_in(dir))
    if (n[0] == '.') out.push_back(n);
  return out;
}

}  // namespace

// An old release signed long ago under its own name, offered as a version
// that only reads as newer, or a release of another product or machine.
TEST(UpdateServe, OnlyTheReleaseSignedForThisVersionAndMachineInstalls) {
  KeyPair kp;
  UpdateServer updates;
  ServedCopy s(updates.url(""), b64_of(kp.public_file()));
  EventStream events(*s.app);
  const std::string original = testing_support::read_file(s.program);
  const std::string archive = gz_of(new_release());
  {
    std::lock_guard lock(updates.mu);
    updates.files["/release.tar.gz"] = archive;
  }
  const std::string old_release = "korvel_0.2.30_" + kArch + ".tar.gz";
  // These are refused by the check itself, so no offer and no id come into being and there is
  // nothing to download. The archive and its signature are in order; the version text alone
  // decides.
  for (const std::string v : {"64", "v64", "64.tar", "64.tar.gz", "0.3", "0.3.0-beta"}) {
    updates.offer(v, "/release.tar.gz", b64_of(kp.sign(archive, true, signed_as(old_release))));
    EXPECT_EQ(s.app->call("plugin:updater|check", Json::object()),
              (Json{{"err",
                     "the update server offers \"" + v + "\", which is no version of the form major.minor.patch"}}))
        << v;
  }
  const std::string other_arch = kArch == "aarch64" ? "x86_64" : "aarch64";
  // These versions are well formed and newer, so the offer is made and the refusal has to come
  // from the signed name. The last two differ from the right name just at the end, by an added
  // ".old" or a missing ".tar.gz", which shows that the whole name is compared.
  struct Case {
    std::string version, signed_name, expected;
  } cases[] = {
      {"64.0.0", old_release, "korvel_64.0.0_" + kArch + ".tar.gz"},
      {"0.3.0", "otherapp_0.3.0_" + kArch + ".tar.gz", kRelease},
      {"0.3.0", "korvel_0.3.0_" + other_arch + ".tar.gz", kRelease},
      {"0.3.0", "korvel_0.3.0_" + kArch + ".tar.gz.old", kRelease},
      {"0.3.0", "korvel_0.3.0_" + kArch, kRelease},
  };
  for (const auto& c : cases) {
    std::string failed = download(s, updates, events, c.version, "/release.tar.gz",
                                  b64_of(kp.sign(archive, true, signed_as(c.signed_name))));
    EXPECT_EQ(failed, "the signed update is " + c.signed_name + ", not " + c.expected) << c.signed_name;
    EXPECT_EQ(testing_support::read_file(s.program), original) << c.signed_name;
    EXPECT_EQ(names_in(s.install.path()), std::vector<std::string>{"korvel"}) << c.signed_name;
  }
  // After all the refusals the same process installs the same archive once it is signed under the
  // right name, so a refused update does not block the next.
  EXPECT_EQ(download(s, updates, events, "0.3.0", "/release.tar.gz", b64_of(kp.sign(archive, true, kSignedName))), "");
  EXPECT_EQ(testing_support::read_file(s.program), kNewProgram);
}

// A link to the archive's own folder, then one that climbs through it
// twice: past the folder of the program, where a folder entry would land.
TEST(UpdateServe, ALinkChainOfASignedArchiveReachesNothingOutside) {
  KeyPair kp;
  UpdateServer updates;
  ServedCopy s(updates.url(""), b64_of(kp.public_file()));
  EventStream events(*s.app);
  const fs::path outside = s.install.path().parent_path();
  // The process id keeps runs at the same time apart, as the folder would be made in a place they
  // share.
  const std::string escaped = "korvel-escaped-" + std::to_string(::getpid());
  auto entries = new_release();
  entries.push_back({"d/", "", '5'});
  entries.push_back({"d/up", "", '2', ".."});
  // Followed step by step, d/up leads back to the folder the archive is unpacked in, and so does
  // the second d/up. The two ".." then climb to the program's folder and to the one above it.
  // Counted as plain names, four steps down and two up seem to stay inside.
  entries.push_back({"root", "", '2', "d/up/d/up/../.."});
  entries.push_back({"root/" + escaped + "/", "", '5'});
  const std::string archive = gz_of(entries);
  {
    std::lock_guard lock(updates.mu);
    updates.files["/chain.tar.gz"] = archive;
  }
  std::string failed = download(s, updates, events, "0.3.0", "/chain.tar.gz",
                                b64_of(kp.sign(archive, true, kSignedName)));
  std::error_code ec;
  // The result is noted and the folder removed before the checks, so a failing run leaves nothing
  // behind. The error code variants keep a file system error from throwing here.
  const bool made_outside = fs::exists(outside / escaped, ec);
  fs::remove_all(outside / escaped, ec);
  // The refusal already names the first link, so the rest of the chain is never reached.
  EXPECT_EQ(failed, "the update archive links outside its folder: d/up -> ..");
  EXPECT_FALSE(made_outside) << "a folder was made outside the program's folder";
  EXPECT_EQ(names_in(s.install.path()), std::vector<std::string>{"korvel"});
}

// The real program and modules of this build as the update: one module
// empty, one that is not a module of commands, none for the desktop, then
// the whole release.
TEST(UpdateServe, AnUpdateWhoseModulesDoNotLoadIsRefusedAndAWholeOneInstalls) {
  KeyPair kp;
  UpdateServer updates;
  ServedCopy s(updates.url(""), b64_of(kp.public_file()));
  EventStream events(*s.app);
  const std::string original = testing_support::read_file(s.program);
  const std::string desktop = testing_support::read_file(testing_support::korvel_binary().parent_path() /
                                                         "libkorvel_desktop.so");
  // The "empty" module holds a newline, since an empty text would make real_release leave the file
  // out, which is the third case. The desktop module under the other name is a library that loads
  // but lacks the entry asked for. The whole release has to come last, as the program no longer
  // equals `original` after it.
  struct Case {
    const char* what;
    std::map<std::string, std::string> changed;
    const char* error;  // nullptr: installed
  } cases[] = {
      {"an empty commands module", {{"libkorvel_commands.so", "\n"}}, "file too short"},
      {"the desktop module as the commands module",
       {{"libkorvel_commands.so", desktop}},
       "libkorvel_commands.so has no entry korvel_commands_start"},
      {"no desktop module", {{"libkorvel_desktop.so", ""}}, "libkorvel_desktop.so is not beside the executable"},
      {"the whole release", {}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string archive = gz_of(real_release(c.changed));
    {
      std::lock_guard lock(updates.mu);
      updates.files["/" + kRelease] = archive;
    }
    std::string failed = download(s, updates, events, "0.3.0", "/" + kRelease,
                                  b64_of(kp.sign(archive, true, kSignedName)));
    if (c.error) {
      // The message must begin with these words, which shows that the refusal came from the new
      // program's own start check, and that this check tries to load the modules.
      EXPECT_EQ(failed.rfind("the updated program does not start: the modules cannot be loaded: ", 0), 0u)
          << c.what << ": " << failed;
      EXPECT_NE(failed.find(c.error), std::string::npos) << c.what << ": " << failed;
      EXPECT_EQ(testing_support::read_file(s.program), original) << c.what;
      EXPECT_EQ(names_in(s.install.path()), std::vector<std::string>{"korvel"}) << c.what;
      continue;
    }
    ASSERT_EQ(failed, "") << c.what;
    EXPECT_EQ(names_in(s.install.path()),
              (std::vector<std::string>{"korvel", "libkorvel_commands.so", "libkorvel_desktop.so"}));
  }
}

// The process is killed between the renames of its swap (a test route): the
// next start of the program beside them undoes a swap whose program had not
// changed places yet, finishes one whose program had, and removes what the
// killed update left beside the program.
TEST(UpdateServe, ASwapCutShortIsUndoneOrFinishedAtTheNextStart) {
  KeyPair kp;
  UpdateServer updates;
  // The added file gives the swap a fourth rename and has no older version. Undoing the swap
  // therefore has to remove it, while finishing the swap has to leave it in place.
  const std::string archive = gz_of(real_release({{"release.txt", "0.3.0\n"}}));
  {
    std::lock_guard lock(updates.mu);
    updates.files["/" + kRelease] = archive;
  }
  // The renames: the two modules, release.txt, the program last.
  struct Case {
    // With 1 a single module has changed places, with 3 everything but the program, with 4 the
    // program too. The program goes last, so its place alone tells the next start whether to undo
    // or to finish.
    int kill_after;
    bool finished;
  } cases[] = {{1, false}, {3, false}, {4, true}};
  for (const auto& c : cases) {
    ServedCopy s(updates.url(""), b64_of(kp.public_file()),
                 {{"KORVEL_UPDATE_KILL_AFTER_RENAMES", std::to_string(c.kill_after)}}, true);
    EventStream events(*s.app);
    // The release holds the same bytes as the installed files, so their contents cannot tell old
    // from new. The inode can, as a rename brings in another file. A missing name gives 0.
    auto inode = [&](const std::string& name) {
      struct stat st {};
      return ::lstat((s.install / name).c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    std::map<std::string, ino_t> before;
    for (const auto& n : names_in(s.install.path())) before[n] = inode(n);
    updates.offer("0.3.0", "/" + kRelease, b64_of(kp.sign(archive, true, kSignedName)));
    // The steps are spelled out instead of calling download(), which waits for an event that the
    // killed process would never send.
    Json offer = s.app->call("plugin:updater|check", Json::object());
    ASSERT_TRUE(offer.contains("ok")) << offer.dump();
    s.app->call("plugin:updater|download_and_install", {{"rid", offer["ok"]["rid"]}});
    // A process ended by a signal is reported as 128 plus its number, here 137.
    ASSERT_EQ(s.app->process().wait(std::chrono::minutes(3)), 128 + SIGKILL) << c.kill_after;
    // Cut short: the marker, the staging folder, the download and the
    // folder's lock file are there.
    auto hidden = hidden_in(s.install.path());
    // The positions below rest on the sort order: the download, the staging folder, its marker
    // with ".swap" added, then the lock file. The lock file comes last because "-" sorts before
    // ".".
    ASSERT_EQ(hidden.size(), 4u) << c.kill_after;
    EXPECT_EQ(hidden[0].rfind(".korvel.download-", 0), 0u);
    EXPECT_EQ(hidden[2].substr(hidden[2].size() - 5), ".swap");
    EXPECT_EQ(hidden[3], ".korvel.update.lock");

    // Without this the restarted program would still be told to kill itself after that many
    // renames.
    s.options.env.erase("KORVEL_UPDATE_KILL_AFTER_RENAMES");
    s.start();
    ASSERT_TRUE(s.app->up());
    EXPECT_TRUE(s.app->call("get_tags", Json::object()).contains("ok")) << c.kill_after;
    const std::vector<std::string> old_files{"korvel", "libkorvel_commands.so", "libkorvel_desktop.so"};
    std::vector<std::string> new_files{"korvel", "libkorvel_commands.so", "libkorvel_desktop.so", "release.txt"};
    EXPECT_EQ(names_in(s.install.path()), c.finished ? new_files : old_files) << c.kill_after;
    // Just the three files from before are compared; release.txt had no earlier inode and is
    // covered by the list of names above.
    for (const auto& n : old_files) {
      if (c.finished) EXPECT_NE(inode(n), before[n]) << n << " is still the old file";
      else EXPECT_EQ(inode(n), before[n]) << n << " is not the old file";
    }
    EXPECT_NE(s.app->process().stderr_text().find(c.finished ? "an update cut short was finished"
                                                             : "an update cut short was undone"),
              std::string::npos);
  }
}

// A download that trickles in ends at its deadline (2 s here), and a large
// one reports its progress a few times a second; one that stalls, and an
// offer not yet taken, end on cancel; each new check drops the offer before
// it.
TEST(UpdateServe, ADownloadEndsAtItsDeadlineOrOnCancelAndOffersAreDropped) {
  KeyPair kp;
  UpdateServer updates;
  // Large enough to arrive in many pieces, so that the limit on how often progress is reported has
  // something to hold back.
  const size_t large = size_t{24} << 20;
  {
    std::lock_guard lock(updates.mu);
    updates.files["/large"] = std::string(large, 'l');
  }
  {
    ServedCopy s(updates.url(""), b64_of(kp.public_file()), {{"KORVEL_UPDATE_DOWNLOAD_DEADLINE", "2"}});
    EventStream events(*s.app);
    // At one byte in 200 ms the connection is never quiet for long, so a limit on silence would
    // not end it. It takes a limit on the whole download.
    EXPECT_EQ(download(s, updates, events, "0.3.0", "/trickle", "x"),
              "the download failed: the update did not arrive within 2 s");
    EXPECT_EQ(names_in(s.install.path()), std::vector<std::string>{"korvel"});
  }
  ServedCopy s(updates.url(""), b64_of(kp.public_file()));
  EventStream events(*s.app);
  // A large download: every byte reported, in at most one report per
  // 250 ms and the last.
  const size_t before = events.payloads("updater-download").size();
  const auto began = std::chrono::steady_clock::now();
  // The message about the signature shows that the download itself ran to its end, since the
  // signature is looked at afterwards. A real archive is not needed to measure progress.
  EXPECT_EQ(download(s, updates, events, "0.3.0", "/large", "x"), "the update signature is not a minisign signature");
  const auto took = std::chrono::steady_clock::now() - began;
  auto all = events.payloads("updater-download");
  size_t reports = 0, bytes = 0;
  // Starts behind the events that were there before. The sizes must add up to the full 24 MB, so a
  // report that was held back has its bytes carried into a later one.
  for (size_t i = before; i < all.size(); ++i) {
    if (all[i]["event"] != "Progress") continue;
    ++reports;
    bytes += all[i]["data"]["chunkLength"].get<size_t>();
  }
  EXPECT_EQ(bytes, large);
  // Dividing the two durations gives the number of full 250 ms spans. A download of one second
  // allows 4 + 2 = 6 reports, the 2 leaving room for a first and a last one. The time also
  // includes the check, which makes the bound a little wider.
  EXPECT_LE(reports, static_cast<size_t>(took / std::chrono::milliseconds(250)) + 2) << "in " << took.count() << " ns";
  updates.offer("0.3.0", "/stall", "x");
  Json first = s.app->call("plugin:updater|check", Json::object());
  // The second check replaces the first offer, whose id must then be unknown even though version
  // and address are the same.
  Json offer = s.app->call("plugin:updater|check", Json::object());
  ASSERT_TRUE(first.contains("ok") && offer.contains("ok")) << first.dump() << offer.dump();
  const Json rid = offer["ok"]["rid"];
  EXPECT_EQ(s.app->call("plugin:updater|download_and_install", {{"rid", first["ok"]["rid"]}}),
            (Json{{"err", "no update with the id " + first["ok"]["rid"].dump()}}))
      << "an earlier check's offer is dropped";
  ASSERT_EQ(s.app->call("plugin:updater|download_and_install", {{"rid", rid}}), (Json{{"ok", nullptr}}));
  // Once the server has seen the request, the download is really running. Cancelling before that
  // could end the offer without touching a transfer.
  ASSERT_TRUE(events.wait_until(
      [&] {
        std::lock_guard lock(updates.mu);
        return std::count(updates.requests.begin(), updates.requests.end(), "/stall") == 1;
      },
      std::chrono::minutes(1)));
  EXPECT_EQ(s.app->call("plugin:updater|cancel", {{"rid", rid}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(failure_of(events, rid, std::chrono::minutes(1)), "the download was cancelled");
  EXPECT_EQ(names_in(s.install.path()), std::vector<std::string>{"korvel"});
  // An offer cancelled before its download is gone.
  Json next = s.app->call("plugin:updater|check", Json::object());
  ASSERT_TRUE(next.contains("ok")) << next.dump();
  EXPECT_EQ(s.app->call("plugin:updater|cancel", {{"rid", next["ok"]["rid"]}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(s.app->call("plugin:updater|download_and_install", {{"rid", next["ok"]["rid"]}}),
            (Json{{"err", "no update with the id " + next["ok"]["rid"].dump()}}));
  EXPECT_EQ(s.app->call("plugin:updater|cancel", {{"rid", 999}}), (Json{{"err", "no update with the id 999"}}));
}

// A new program whose start check never ends (its limit 500 ms here), after
// starting a child of its own: both are killed.
TEST(UpdateServe, AStartCheckThatHangsIsKilledWithItsChildren) {
  KeyPair kp;
  UpdateServer updates;
  ServedCopy s(updates.url(""), b64_of(kp.public_file()), {{"KORVEL_UPDATE_START_CHECK_LIMIT", "500"}});
  EventStream events(*s.app);
  TempDir t;
  const fs::path pid_file = t / "child";
  auto entries = new_release();
  // The script starts a sleeping child, writes the child's process id to a file and then waits, so
  // neither of the two ends within the limit. The file is how the test learns which process to
  // look for.
  entries[0].data = "#!/bin/sh\nsleep 600 &\necho $! > " + pid_file.string() + "\nwait\n";
  const std::string archive = gz_of(entries);
  {
    std::lock_guard lock(updates.mu);
    updates.files["/" + kRelease] = archive;
  }
  EXPECT_EQ(download(s, updates, events, "0.3.0", "/" + kRelease, b64_of(kp.sign(archive, true, kSignedName))),
            "the updated program does not start: its check did not end within 500 ms");
  const pid_t child = static_cast<pid_t>(std::atol(testing_support::read_file(pid_file).c_str()));
  // An unreadable or empty file gives 0, and a kill with 0 would reach the test's own process
  // group, so the test stops here.
  ASSERT_GT(child, 0);
  // The wait is used as a plain wait for a condition, which has nothing to do with events. The
  // child may take a moment to vanish after the failure was reported.
  EXPECT_TRUE(events.wait_until([&] { return process_gone(child); }, std::chrono::minutes(1)))
      << "the check's child runs on";
  if (!process_gone(child)) ::kill(child, SIGKILL);
  EXPECT_EQ(names_in(s.install.path()), std::vector<std::string>{"korvel"});
}

// A second install while one downloads is refused, and `running` tells
// which one runs; another process's lock on the program's folder, or a
// link in the lock file's place, refuses the swap and leaves the program
// as it was; once free, the update installs once, and is offered no more.
TEST(UpdateServe, OneInstallRunsAtATimeAndTheProgramFolderIsLockedForItsSwap) {
  KeyPair kp;
  UpdateServer updates;
  ServedCopy s(updates.url(""), b64_of(kp.public_file()));
  EventStream events(*s.app);
  const std::string original = testing_support::read_file(s.program);
  updates.offer("0.3.0", "/stall", "x");
  Json first = s.app->call("plugin:updater|check", Json::object());
  ASSERT_TRUE(first.contains("ok") && first["ok"].is_object()) << first.dump();
  const Json rid = first["ok"]["rid"];
  ASSERT_EQ(s.app->call("plugin:updater|download_and_install", {{"rid", rid}}), (Json{{"ok", nullptr}}));
  // The first install has to be in progress for the next part. The stalled request keeps it there
  // until the cancel.
  ASSERT_TRUE(events.wait_until(
      [&] {
        std::lock_guard lock(updates.mu);
        return std::count(updates.requests.begin(), updates.requests.end(), "/stall") == 1;
      },
      std::chrono::minutes(1)));
  // A check is allowed while an install runs and gives an offer of its own; it is the start of a
  // second install that is refused. The running one keeps its id, as the query below shows.
  Json second = s.app->call("plugin:updater|check", Json::object());
  ASSERT_TRUE(second.contains("ok") && second["ok"].is_object()) << second.dump();
  EXPECT_EQ(s.app->call("plugin:updater|download_and_install", {{"rid", second["ok"]["rid"]}}),
            (Json{{"err", "the update to 0.3.0 is being downloaded and installed; wait until it has ended"}}));
  Json running = s.app->call("plugin:updater|running", Json::object());
  ASSERT_TRUE(running.contains("ok") && running["ok"].is_object()) << running.dump();
  EXPECT_EQ(running["ok"]["rid"], rid);
  EXPECT_EQ(running["ok"]["version"], "0.3.0");
  EXPECT_EQ(s.app->call("plugin:updater|cancel", {{"rid", rid}}), (Json{{"ok", nullptr}}));
  // Waits until no install is reported as running. A download started too early would be refused
  // as a second one.
  ASSERT_TRUE(events.wait_until([&] { return s.app->call("plugin:updater|running", Json::object())["ok"].is_null(); },
                                std::chrono::minutes(1)));
  {
    std::lock_guard lock(updates.mu);
    // Still one request, so the refused second install did not begin to download either.
    EXPECT_EQ(std::count(updates.requests.begin(), updates.requests.end(), "/stall"), 1) << "downloaded twice";
  }

  const std::string archive = gz_of(new_release());
  {
    std::lock_guard lock(updates.mu);
    updates.files["/" + kRelease] = archive;
  }
  const std::string signature = b64_of(kp.sign(archive, true, kSignedName));
  const fs::path lock_file = s.install / ".korvel.update.lock";
  const std::string folder = "\"" + s.install.path().string() + "\"";
  {
    // Another process that shares the installation swaps now.
    int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // A flock belongs to the opened file, not to a name or a process id, so the one held here
    // stands against the program's attempt just as another program's would.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(download(s, updates, events, "0.3.0", "/" + kRelease, signature),
              "another Korvel is updating the program's folder " + folder + ": try again once it has finished");
    ::close(held);
    EXPECT_EQ(testing_support::read_file(s.program), original);
    // The lock file is still there because this test made it and another holder had it. After the
    // install that succeeds below, the list no longer contains one.
    EXPECT_EQ(names_in(s.install.path()), (std::vector<std::string>{".korvel.update.lock", "korvel"}));
  }
  TempDir elsewhere;
  ASSERT_EQ(::unlink(lock_file.c_str()), 0);
  // The link points to a file that does not exist. Opening it with the wish to create would make
  // that file in the other folder, so its absence afterwards shows that the link was not followed.
  ASSERT_EQ(::symlink((elsewhere / "made-through-the-link").c_str(), lock_file.c_str()), 0);
  EXPECT_EQ(download(s, updates, events, "0.3.0", "/" + kRelease, signature),
            "cannot lock " + folder + " for the update: .korvel.update.lock is a link");
  EXPECT_FALSE(fs::exists(elsewhere / "made-through-the-link")) << "the lock was made through the link";
  EXPECT_EQ(testing_support::read_file(s.program), original);
  ASSERT_EQ(::unlink(lock_file.c_str()), 0);

  EXPECT_EQ(download(s, updates, events, "0.3.0", "/" + kRelease, signature), "");
  EXPECT_EQ(testing_support::read_file(s.program), kNewProgram);
  // The lock file is gone too, so an installation that ended well leaves nothing of the updater
  // behind.
  EXPECT_EQ(names_in(s.install.path()),
            (std::vector<std::string>{"korvel", "libkorvel_commands.so", "libkorvel_desktop.so"}));
  // Installed for the next start: the same offer is no update any more.
  EXPECT_EQ(s.app->call("plugin:updater|check", Json::object()), (Json{{"ok", nullptr}}));
}

// Checks asked together, against a server that answers each after a
// while: one asks the server at a time, and every call gets an answer.
TEST(UpdateServe, ChecksAskedTogetherAskTheServerOneAtATime) {
  KeyPair kp;
  UpdateServer updates;
  // Long enough for calls made at the same time to overlap at the server if they were let through
  // together. It is set before the program starts, as the handler reads it without the mutex.
  updates.check_delay = std::chrono::milliseconds(300);
  updates.offer("0.3.0", "/release", "x");
  ServedCopy s(updates.url(""), b64_of(kp.public_file()));
  constexpr int kCalls = 60;
  // Sized in advance so that each thread writes an element of its own: the vector never moves and
  // needs no lock.
  std::vector<Json> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([&, i] { answers[i] = s.app->call("plugin:updater|check", Json::object()); });
  for (auto& t : callers) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a.contains("ok") && a["ok"].is_object()) << a.dump();
    EXPECT_EQ(a["ok"]["version"], "0.3.0");
  }
  // Exactly 1, not merely at most 1: a value of 0 would mean that the server's counting branch was
  // never reached.
  EXPECT_EQ(updates.most_checks_in_flight.load(), 1) << "checks asked the server at once";
}

// Markers left beside the program that name another folder than their own
// (".", "..", another update's): each is removed at the next start, and
// nothing else.
TEST(UpdateServe, AMarkerThatNamesAnotherFolderThanItsOwnIsRemovedAndNothingElse) {
  TempDir top, home;
  const fs::path apps = top / "apps", bin = apps / "bin";
  fs::create_directories(bin);
  fs::copy_file(testing_support::korvel_binary(), bin / "korvel");
  testing_support::write_file(apps / "beside.txt", "kept");
  testing_support::write_file(bin / "notes.txt", "kept");
  // The folder of an update that runs now (pid 1 never ends).
  fs::create_directories(bin / ".korvel.update-1-0");
  testing_support::write_file(bin / ".korvel.update-1-0" / "korvel", "other");
  struct stat st {};
  ASSERT_EQ(::lstat((bin / "korvel").c_str(), &st), 0);
  // The device and inode are those of the real program, so the entry describes a file that is
  // truly there. The one thing wrong with each marker is the folder it names.
  const std::string entry = "x " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " korvel\n";
  const char* named[] = {".", "..", ".korvel.update-1-0"};
  // The markers are numbered 1 to 3, and each should name the folder that has its own name without
  // ".swap". They name ".", ".." and the folder numbered 0 instead. Following one of the first two
  // could reach notes.txt or beside.txt.
  for (int i = 0; i < 3; ++i)
    testing_support::write_file(bin / (".korvel.update-1-" + std::to_string(i + 1) + ".swap"),
                                std::string("korvel update swap 1\n") + named[i] + "\n" + entry);
  testing_support::ServeOptions o;
  o.program = bin / "korvel";
  o.env["KORVEL_TEST_HOOKS"] = "1";
  {
    // The block lets go of the server before the folders are compared.
    KorvelServer app(home.path(), o);
    ASSERT_TRUE(app.up()) << app.process().stderr_text();
    EXPECT_TRUE(app.call("get_tags", Json::object()).contains("ok"));
    EXPECT_NE(app.process().stderr_text().find("names no swap of its own; it was removed"), std::string::npos);
  }
  EXPECT_EQ(testing_support::read_file(apps / "beside.txt"), "kept");
  EXPECT_EQ(testing_support::read_file(bin / "notes.txt"), "kept");
  EXPECT_EQ(testing_support::read_file(bin / ".korvel.update-1-0" / "korvel"), "other");
  // The three markers are gone, while the other update's folder, the program and the notes remain.
  EXPECT_EQ(names_in(bin), (std::vector<std::string>{".korvel.update-1-0", "korvel", "notes.txt"}));
}

// The new program's start check hangs with a child of its own: a cancel
// ends both at once, and so do SIGTERM and SIGKILL of the program.
TEST(UpdateServe, TheStartCheckEndsOnCancelAndWithTheProgram) {
  // SIGTERM can be handled by the program, while SIGKILL gives it no chance to do anything, so in
  // that case the check has to end without the program's help.
  struct Case {
    const char* what;
    int signal;  // 0: cancel
  } cases[] = {{"cancel", 0}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const auto& c : cases) {
    // Everything is made anew for each case, since two of the three end the program.
    KeyPair kp;
    UpdateServer updates;
    ServedCopy s(updates.url(""), b64_of(kp.public_file()));
    EventStream events(*s.app);
    TempDir t;
    auto entries = new_release();
    // Both ids are written to a temporary name that is then moved into place. A rename shows up in
    // one step, so once "pids" exists it is complete; without it the test could read a
    // half-written line. The first id is the child's, the second the script's own.
    entries[0].data = "#!/bin/sh\nsleep 600 &\necho $! $$ > " + (t / "pids.tmp").string() + "\nmv " +
                      (t / "pids.tmp").string() + " " + (t / "pids").string() + "\nwait\n";
    const std::string archive = gz_of(entries);
    {
      std::lock_guard lock(updates.mu);
      updates.files["/" + kRelease] = archive;
    }
    updates.offer("0.3.0", "/" + kRelease, b64_of(kp.sign(archive, true, kSignedName)));
    // download() would wait for the end, but the test has to step in while the check is running.
    Json offer = s.app->call("plugin:updater|check", Json::object());
    ASSERT_TRUE(offer.contains("ok") && offer["ok"].is_object()) << offer.dump();
    const Json rid = offer["ok"]["rid"];
    ASSERT_EQ(s.app->call("plugin:updater|download_and_install", {{"rid", rid}}), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(events.wait_until([&] { return fs::exists(t / "pids"); }, std::chrono::minutes(2))) << c.what;
    pid_t child = 0, check = 0;
    {
      std::istringstream in(testing_support::read_file(t / "pids"));
      in >> child >> check;
    }
    ASSERT_GT(child, 0);
    ASSERT_GT(check, 0);
    if (c.signal == 0) {
      EXPECT_EQ(s.app->call("plugin:updater|cancel", {{"rid", rid}}), (Json{{"ok", nullptr}}));
      EXPECT_EQ(failure_of(events, rid, std::chrono::minutes(1)), "the download was cancelled");
    } else {
      // The signal goes to the program alone and not to the check or its child, so their end has
      // to follow from the program's.
      ASSERT_EQ(::kill(s.app->pid(), c.signal), 0);
      EXPECT_TRUE(s.app->process().wait(std::chrono::minutes(1)).has_value()) << c.what;
    }
    EXPECT_TRUE(events.wait_until([&] { return process_gone(check); }, std::chrono::minutes(1)))
        << c.what << ": the check runs on";
    EXPECT_TRUE(events.wait_until([&] { return process_gone(child); }, std::chrono::minutes(1)))
        << c.what << ": the check's child runs on";
    // Clears up after a failed run, so that a ten-minute sleep does not stay behind.
    if (!process_gone(child)) ::kill(child, SIGKILL);
    if (!process_gone(check)) ::kill(check, SIGKILL);
    if (c.signal == 0) {
      EXPECT_EQ(names_in(s.install.path()), std::vector<std::string>{"korvel"});
    }
  }
}

namespace {

// A name of any length for the archive: a GNU long-name entry before it.
void add_long_named(std::vector<TarEntry>& entries, const std::string& name, char type, const std::string& data = "") {
  // The name is stored as the data of an entry of type L, closed by a NUL, and applies to the
  // entry that follows. That one's own header holds the first 100 bytes, which readers that know
  // the extension replace with the full name.
  entries.push_back({"././@LongLink", name + std::string(1, '\0'), 'L', "", 0644});
  entries.push_back({name.substr(0, 100), data, type});
}

}  // namespace

// Archives whose names nest too deep or are too long for any file
// system: refused, and nothing of them is installed.
TEST(UpdateServe, AnArchiveWithNamesTooDeepOrTooLongIsRefused) {
  KeyPair kp;
  UpdateServer updates;
  ServedCopy s(updates.url(""), b64_of(kp.public_file()));
  EventStream events(*s.app);
  const std::string original = testing_support::read_file(s.program);
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    const char* error;
  } cases[] = {{"3,000 folders deep", new_release(), "the update archive names a path deeper than 32 folders: "},
               {"a name of 256 bytes", new_release(),
                "the update archive names a file or folder longer than 255 bytes: "},
               {"a path of 5,000 bytes", new_release(), "the update archive names a path longer than 4096 bytes: "}};
  std::string deep;
  // The name grows by one folder each time, so every parent comes before its child. The 33rd entry
  // is the first beyond 32, when the path is just 66 bytes long, so the depth is what refuses it
  // and not the length.
  for (int i = 0; i < 3000; ++i) add_long_named(cases[0].entries, deep += "d/", '5');
  // 6 + 250 = 256 bytes, one more than the limit for a single name.
  add_long_named(cases[1].entries, "notes-" + std::string(250, 'n'), '0', "x");
  std::string path;
  // Each part has 249 letters and a slash. After 16 the path is 4000 bytes long, after 17 it is
  // 4250 and over the limit of 4096. The parts stay below 255 bytes and the depth of 20 below 32,
  // so the other two limits are not touched.
  for (int i = 0; i < 20; ++i) add_long_named(cases[2].entries, path += std::string(249, 'p') + "/", '5');
  for (const auto& c : cases) {
    const std::string archive = gz_of(c.entries);
    {
      std::lock_guard lock(updates.mu);
      updates.files["/" + kRelease] = archive;
    }
    const std::string failed = download(s, updates, events, "0.3.0", "/" + kRelease,
                                        b64_of(kp.sign(archive, true, kSignedName)));
    // Compares the beginning, as the rest is the name itself, and prints at most 300 characters
    // because that name can be thousands long.
    EXPECT_EQ(failed.rfind(c.error, 0), 0u) << c.what << ": " << failed.substr(0, 300);
    EXPECT_EQ(testing_support::read_file(s.program), original) << c.what;
    EXPECT_EQ(names_in(s.install.path()), std::vector<std::string>{"korvel"}) << c.what;
  }
}

// The program's folder on a small file system that the download fills:
// the message says that the disk is full and which, and nothing is left.
TEST(UpdateServe, ADownloadThatFillsTheDiskSaysSoAndLeavesNothing) {
  KeyPair kp;
  UpdateServer updates;
  {
    std::lock_guard lock(updates.mu);
    updates.files["/large"] = std::string(size_t{24} << 20, 'l');
  }
  TempDir top, home;
  const fs::path bin = top / "bin";
  const size_t program_size = fs::file_size(testing_support::korvel_binary());
  // Room for the program and about 4 MB more, so the 24 MB download runs out of space long before
  // it meets the updater's own size limit. Where such a file system cannot be mounted, the test is
  // skipped with the reason.
  if (auto why = testing_support::mount_private_tmpfs(bin, program_size + (4 << 20)); !why.empty()) GTEST_SKIP() << why;
  // Unmounts on each way out of the test. It is declared after the temporary folders and before
  // the server, and objects go in reverse order: the server first, then the mount, then the folder
  // it lies in. The detaching form works even while something still uses the mount.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{bin};
  fs::copy_file(testing_support::korvel_binary(), bin / "korvel");
  testing_support::ServeOptions o;
  // The options are written out here because ServedCopy makes its own install folder, while this
  // test needs the program on the small file system.
  o.program = bin / "korvel";
  o.env["KORVEL_TEST_HOOKS"] = "1";
  o.env["KORVEL_UPDATE_ENDPOINT"] = updates.url("") + "/{{target}}/{{arch}}/{{current_version}}";
  o.env["KORVEL_UPDATE_PUBKEY"] = b64_of(kp.public_file());
  KorvelServer app(home.path(), o);
  ASSERT_TRUE(app.up()) << app.process().stderr_text();
  EventStream events(app);
  EXPECT_EQ(download(app, updates, events, "0.3.0", "/large", "x"),
            "the download failed: the disk holding \"" + bin.string() + "\" is full");
  // The partial download is removed as well, which gives the space back to the file system it had
  // filled.
  EXPECT_EQ(names_in(bin), std::vector<std::string>{"korvel"});
}
