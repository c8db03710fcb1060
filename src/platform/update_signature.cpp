// The minisign check of updates: the public key, the signature of a text
// or of a file (read in pieces, never whole), and the signed trusted comment.
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/updater.hpp"

namespace fs = std::filesystem;

namespace platform::update {

namespace {

using utils::Error;

// The static runs sodium_init once, on the first call. It returns 1 when the library was already
// started, so only a negative result counts as a failure, and that result is kept for later calls.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Blank lines are dropped and each line loses its CR, so callers can count lines whether the text
// ends them with LF or CRLF.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool from_base64(const std::string& text, std::vector<std::uint8_t>& out) {
  // Room for the longest decoding: 56 characters give 56 / 4 * 3 + 3 = 45 bytes for the 42 of a
  // key. The resize below cuts it to the real length.
  out.assign(text.size() / 4 * 3 + 3, 0);
  size_t len = 0;
  const char* end = nullptr;
  // With `end` given, the decoder stops at the first foreign character and still succeeds, so
  // `end` must be compared with the end of the text to refuse trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return false;
  out.resize(len);
  return true;
}

// A text that is the base64 of a minisign file, or the file itself.
std::string unwrap(const std::string& given) {
  std::string t = trim(given);
  if (t.rfind("untrusted comment:", 0) == 0) return t;
  std::vector<std::uint8_t> bytes;
  // A bare one-line key decodes too, but without the comment's prefix, so it falls through and is
  // returned as it was given.
  if (t.find('\n') == std::string::npos && from_base64(t, bytes)) {
    std::string decoded(bytes.begin(), bytes.end());
    if (decoded.rfind("untrusted comment:", 0) == 0) return decoded;
  }
  return t;
}

}  // namespace

Result<PublicKey> parse_public_key(const std::string& text) {
  if (!sodium_ready()) return Error::text("the signature library cannot start");
  auto lines = lines_of(unwrap(text));
  // The comment line is optional here: a key may be given as its base64 line alone.
  if (!lines.empty() && lines[0].rfind("untrusted comment:", 0) == 0) lines.erase(lines.begin());
  if (lines.size() != 1) return Error::text("the update key is not a minisign public key");
  std::vector<std::uint8_t> raw;
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. The size is tested first, so
  // the reads and copies below stay in range.
  if (!from_base64(lines[0], raw) || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    return Error::text("the update key is not a minisign public key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw.data() + 2, 8);
  std::memcpy(k.key.data(), raw.data() + 10, 32);
  return k;
}

namespace {

struct Signature {
  bool prehashed = false;
  // 74 bytes once parsed: the algorithm at 0, the key id at 2, the signature at 10.
  std::vector<std::uint8_t> sig;     // algorithm, key id, signature
  std::vector<std::uint8_t> global;  // the signature of signature and comment
  std::string comment;
};

// Checks the form and the key id only. Nothing in the result is proven until check_message has
// passed.
Result<Signature> parse_signature(const std::string& signature, const PublicKey& key) {
  if (!sodium_ready()) return Error::text("the signature library cannot start");
  auto lines = lines_of(unwrap(signature));
  static const std::string trusted = "trusted comment: ";
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(trusted, 0) != 0)
    return Error::text("the update signature is not a minisign signature");
  Signature s;
  if (!from_base64(lines[1], s.sig) || s.sig.size() != 74 || !from_base64(lines[3], s.global) || s.global.size() != 64)
    return Error::text("the update signature is not a minisign signature");
  // "ED" signs a hash of the data, "Ed" the data itself; callers choose what to pass to
  // check_message by this flag.
  s.prehashed = s.sig[0] == 'E' && s.sig[1] == 'D';
  if (!(s.sig[0] == 'E' && (s.sig[1] == 'd' || s.prehashed)))
    return Error::text("the update signature uses an unknown algorithm");
  if (std::memcmp(s.sig.data() + 2, key.key_id.data(), 8) != 0)
    return Error::text("the update is signed with another key");
  s.comment = lines[2].substr(trusted.size());
  return s;
}

// The trusted comment is signed together with the signature.
Status check_comment(const Signature& s, const PublicKey& key) {
  // Skips the 2 + 8 bytes of algorithm and key id: the global signature covers the 64 signature
  // bytes followed by the comment.
  std::vector<std::uint8_t> signed_part(s.sig.begin() + 10, s.sig.end());
  signed_part.insert(signed_part.end(), s.comment.begin(), s.comment.end());
  if (crypto_sign_verify_detached(s.global.data(), signed_part.data(), signed_part.size(), key.key.data()))
    return Error::text("the update's trusted comment does not match its signature");
  return utils::ok_status();
}

// `message` is the hash when `prehashed` is set, otherwise the whole data. The comment is checked
// last, so success means that both signatures match.
Status check_message(const Signature& s, const unsigned char* message, size_t size, const PublicKey& key) {
  if (crypto_sign_verify_detached(s.sig.data() + 10, message, size, key.key.data()))
    return Error::text("the update's signature does not match the file");
  return check_comment(s, key);
}

}  // namespace

Result<std::string> verified_comment(const std::string& data, const std::string& signature, const PublicKey& key) {
  auto s = parse_signature(signature, key);
  if (!s.ok()) return s.error();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  Status st = utils::ok_status();
  if (s->prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    st = check_message(*s, hash, sizeof hash, key);
  } else {
    st = check_message(*s, bytes, data.size(), key);
  }
  if (!st.ok()) return st.error();
  return s->comment;
}

Status verify(const std::string& data, const std::string& signature, const PublicKey& key) {
  auto c = verified_comment(data, signature, key);
  if (!c.ok()) return c.error();
  return utils::ok_status();
}

Result<std::string> verify_file(const fs::path& file, const std::string& signature, const PublicKey& key) {
  auto s = parse_signature(signature, key);
  if (!s.ok()) return s.error();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::text("cannot read the downloaded update " + file.string() + ": " + std::strerror(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  Status st = utils::ok_status();
  if (s->prehashed) {
    // The hash is taken piece by piece.
    crypto_generichash_state state;
    // Init and final must use the same hash length, and the same one as verified_comment, or the
    // signature would not match.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // A read interrupted by a signal is repeated; other errors end the check.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::text("cannot read the downloaded update " + file.string() + ": " + std::strerror(errno));
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    st = check_message(*s, hash, sizeof hash, key);
  } else {
    // A signature of the whole file: the file is mapped, not read in.
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Error::text("cannot read the downloaded update " + file.string());
    const size_t size = static_cast<size_t>(info.st_size);
    // mmap refuses a length of 0, so an empty file is not mapped and `none` stands in as a valid
    // pointer with size 0.
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    if (size && map == MAP_FAILED) return Error::text("cannot read the downloaded update " + file.string());
    static const unsigned char none = 0;
    st = check_message(*s, size ? static_cast<const unsigned char*>(map) : &none, size, key);
    // check_message is done with the bytes here, and `st` decides the result after the mapping is
    // gone.
    if (size) ::munmap(map, size);
  }
  if (!st.ok()) return st.error();
  return s->comment;
}

// Returns an empty name when there is no "file:" field; with several, the last one counts.
std::string signed_file_name(const std::string& comment) {
  // "timestamp:1700000000\tfile:korvel_0.3.0_x86_64.tar.gz": fields apart by
  // tabs or spaces.
  std::string name;
  size_t at = 0;
  while (at < comment.size()) {
    size_t end = comment.find_first_of("\t ", at);
    if (end == std::string::npos) end = comment.size();
    // In the example the tab is at 20, so the second field starts at 21 and ends at 52: the name
    // is the 52 - 21 - 5 = 26 characters after "file:". A match holds no separator, so the length
    // can't go below 0.
    if (comment.compare(at, 5, "file:") == 0) name = comment.substr(at + 5, end - at - 5);
    at = end + 1;
  }
  return name;
}

}  // namespace platform::update
