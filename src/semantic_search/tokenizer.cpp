/*
 * Turns text into token ids with a byte-pair-encoding pipeline described by a JSON definition.
 * from_file passes the file's text to from_json_text, which fills one Impl with the steps,
 * vocabulary, merge ranks and surrounding ids, and refuses step types it cannot carry out. encode
 * normalises the whole text, cuts it at added tokens, sends each stretch between them through the
 * pre-tokenisers and then bpe, and puts the prefix and suffix ids around the result. After
 * loading, the word cache is the only part of Impl that changes; a mutex guards it, and another in
 * each Regex guards its searches.
 */
#include "semantic_search/tokenizer.hpp"

#include <oniguruma.h>
#include <utf8proc.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace semantic_search {

namespace {

using utils::Error;
using utils::Result;

// The definition is read with sorted objects: its vocabulary is one object
// of some 50,000 keys, which an insertion-ordered object takes quadratic
// time to build (seconds at every start of a search).
using Json = nlohmann::json;

// ---- UTF-8 ----

std::vector<int32_t> decode_utf8(const std::string& s) {
  std::vector<int32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that starts no valid sequence becomes U+FFFD and only that byte is skipped, so
    // decoding picks up at the next one and the loop always advances.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return out;
}

void append_utf8(std::string& out, int32_t cp) {
  // Four bytes is the longest UTF-8 encoding of a code point.
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

Result<std::string> normalise_form(const std::string& s, int options) {
  utf8proc_uint8_t* out = nullptr;
  // The library allocates the result with malloc, so it is released with free once copied. A
  // negative return, as for malformed UTF-8, leaves nothing to free. Lengths are passed
  // explicitly, so a NUL inside the text does not end it.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
  if (n < 0) return Error::text(std::string("text cannot be normalised: ") + utf8proc_errmsg(n));
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return r;
}

// A letter counts as cased if either mapping changes it; digits and scripts without case do not.
bool is_cased_letter(int32_t cp) { return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp; }

// Full Unicode lower-casing: the simple mappings plus the two special
// ones (dotted capital I becomes "i" with a combining dot; a capital sigma
// at the end of a word becomes the final sigma).
std::string lowercase(const std::string& s) {
  std::vector<int32_t> cps = decode_utf8(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    int32_t cp = cps[i];
    if (cp == 0x130) {
      append_utf8(out, 'i');
      append_utf8(out, 0x307);
    } else if (cp == 0x3A3) {
      // Only the direct neighbours are looked at. In "ΟΔΟΣ" the sigma follows a letter and nothing
      // comes after, so it becomes U+03C2; a sigma standing alone has no letter before it and
      // becomes U+03C3.
      bool before = i > 0 && is_cased_letter(cps[i - 1]);
      bool after = i + 1 < cps.size() && is_cased_letter(cps[i + 1]);
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, utf8proc_tolower(cp));
    }
  }
  return out;
}

// ---- regular expressions (Oniguruma) ----

void onig_init_once() {
  // The library has to be initialised before the first pattern is compiled; threads that arrive
  // during that call wait for it to finish.
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
}

// Owns one compiled pattern and frees it on destruction. The constructor is private, so instances
// come from compile, and pipeline steps share them by pointer; the mutex member rules out copying.
class Regex {
 public:
  static Result<std::shared_ptr<Regex>> compile(const std::string& pattern) {
    onig_init_once();
    // make_shared could not reach the private constructor, hence the plain new.
    auto r = std::shared_ptr<Regex>(new Regex());
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    int rc = onig_new(&r->re_, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(msg, rc, &info);
      // Nulled so that the destructor does not free a pattern that failed to compile.
      r->re_ = nullptr;
      return Error::text("invalid regular expression " + pattern + ": " + reinterpret_cast<char*>(msg));
    }
    return r;
  }
  ~Regex() {
    if (re_) onig_free(re_);
  }
  // Byte ranges [begin, end) of every non-overlapping match, left to right.
  std::vector<std::pair<std::size_t, std::size_t>> matches(const std::string& s) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    OnigRegion* region = onig_region_new();
    const auto* start = reinterpret_cast<const OnigUChar*>(s.data());
    const OnigUChar* end = start + s.size();
    std::size_t pos = 0;
    // Searches on one pattern run one at a time, since a shared Impl may be encoding on several
    // threads.
    std::lock_guard<std::mutex> lock(mu_);
    while (pos <= s.size()) {
      // The search begins at pos, but the string still begins at start, so look-behind and anchors
      // see the text before pos.
      int r = onig_search(re_, start, end, start + pos, end, region, ONIG_OPTION_NONE);
      // No match and a search error are both negative; either ends the scan with the matches found
      // so far.
      if (r < 0) break;
      auto b = static_cast<std::size_t>(region->beg[0]);
      auto e = static_cast<std::size_t>(region->end[0]);
      // Empty matches are left out of the result and serve only to move the scan on.
      if (e > b) out.emplace_back(b, e);
      // An empty match further ahead first moves pos up to itself; the next round finds it again
      // at pos and takes the other branch, so the loop cannot stall.
      if (e > pos) pos = e;
      else {
        // An empty match: step over one character.
        std::size_t next = pos + 1;
        while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
        // Skipping the continuation bytes (10xxxxxx) keeps pos on a character boundary. After an
        // empty match at the end of the text, pos exceeds the size and the loop stops.
        pos = next;
      }
    }
    onig_region_free(region, 1);
    return out;
  }

 private:
  Regex() = default;
  regex_t* re_ = nullptr;
  mutable std::mutex mu_;
};

// ---- byte-level alphabet ----

const std::vector<std::string>& byte_alphabet() {
  // Gives each of the 256 byte values its own printable character, so arbitrary bytes can be
  // handled as text without two of them colliding. The table is built once, on the first call.
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Printable bytes keep their own code point; the others are numbered from 256 in byte order.
      // '!' stays '!', while the space, byte 32, follows 32 other unprintable bytes and becomes
      // 256 + 32 = U+0120.
      int cp = printable ? b : 256 + n++;
      append_utf8(t[b], cp);
    }
    return t;
  }();
  return table;
}

// ---- pipeline steps ----

struct Normaliser {
  // For Replace, a set regex takes precedence over literal, and content is what each match turns
  // into. The strip flags are read for Strip alone.
  enum Kind { Nfc, Nfd, Nfkc, Nfkd, Lower, Replace, Strip } kind;
  std::shared_ptr<Regex> regex;  // Replace with a regex
  std::string literal;           // Replace with a plain string
  std::string content;
  bool strip_left = false, strip_right = false;
};

// One splitting or mapping step. regex or literal, invert and behavior belong to Split, and
// add_prefix_space to ByteLevel; from_json_text lets only "Removed" and "Isolated" through as
// behavior.
struct PreTokeniser {
  enum Kind { Split, ByteLevel, WhitespaceSplit } kind;
  std::shared_ptr<Regex> regex;
  std::string literal;
  bool invert = false;
  std::string behavior;
  bool add_prefix_space = false;
};

Result<std::string> apply_normaliser(const Normaliser& n, const std::string& s) {
  switch (n.kind) {
    case Normaliser::Nfc: return normalise_form(s, UTF8PROC_COMPOSE);
    case Normaliser::Nfd: return normalise_form(s, UTF8PROC_DECOMPOSE);
    // COMPAT also folds compatibility characters, for instance the single "ﬁ" ligature into the
    // letters "fi".
    case Normaliser::Nfkc: return normalise_form(s, UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
    case Normaliser::Nfkd: return normalise_form(s, UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT);
    case Normaliser::Lower: return lowercase(s);
    case Normaliser::Replace: {
      std::string out;
      // last is the end of the previous match; the text between matches is copied through
      // unchanged.
      std::size_t last = 0;
      if (n.regex) {
        for (auto [b, e] : n.regex->matches(s)) {
          out.append(s, last, b - last);
          out += n.content;
          last = e;
        }
      } else if (!n.literal.empty()) {
        // The search goes on in the source after each match, never in the inserted content:
        // replacing "aa" by "b" in "aaa" gives "ba".
        for (std::size_t at = s.find(n.literal); at != std::string::npos; at = s.find(n.literal, last)) {
          out.append(s, last, at - last);
          out += n.content;
          last = at + n.literal.size();
        }
      }
      // Copies the tail, which is the whole text when nothing matched.
      out.append(s, last, std::string::npos);
      return out;
    }
    case Normaliser::Strip: {
      std::vector<int32_t> cps = decode_utf8(s);
      std::size_t b = 0, e = cps.size();
      // Tab to carriage return and U+0085 are control characters by category, so they are listed
      // beside the separator categories.
      auto space = [](int32_t cp) {
        auto cat = utf8proc_category(cp);
        return cp == ' ' || (cp >= 9 && cp <= 13) || cat == UTF8PROC_CATEGORY_ZS || cp == 0x85 ||
               cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
      };
      if (n.strip_left)
        while (b < e && space(cps[b])) ++b;
      // The bound e > b stops the two ends from crossing when the text is all white space; the
      // result is then empty.
      if (n.strip_right)
        while (e > b && space(cps[e - 1])) --e;
      std::string out;
      for (std::size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
      return out;
    }
  }
  return s;
}

std::vector<std::pair<std::size_t, std::size_t>> literal_matches(const std::string& s, const std::string& lit) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // An empty literal would match at every position without advancing, so it yields no matches.
  if (lit.empty()) return out;
  for (std::size_t at = s.find(lit); at != std::string::npos; at = s.find(lit, at + lit.size()))
    out.emplace_back(at, at + lit.size());
  return out;
}

// Splits every piece by the step; pieces are byte strings.
void apply_pre_tokeniser(const PreTokeniser& p, std::vector<std::string>& pieces) {
  // Results are gathered apart because pieces is still being read; it is replaced only after the
  // last piece is done.
  std::vector<std::string> out;
  for (const std::string& s : pieces) {
    switch (p.kind) {
      case PreTokeniser::Split: {
        auto ms = p.regex ? p.regex->matches(s) : literal_matches(s, p.literal);
        // With `invert` the matches are the pieces and the rest is the
        // delimiter; otherwise the other way round.
        std::vector<std::pair<std::pair<std::size_t, std::size_t>, bool>> spans;  // (range, is match)
        // The spans cover the piece from start to end without gaps, alternating as the matches
        // fall. For "a,b" split at ",", they are "a", "," and "b": "Removed" keeps "a" and "b",
        // "Isolated" keeps all three, and "Removed" with invert keeps only ",".
        std::size_t last = 0;
        for (auto m : ms) {
          if (m.first > last) spans.push_back({{last, m.first}, false});
          spans.push_back({m, true});
          last = m.second;
        }
        if (last < s.size()) spans.push_back({{last, s.size()}, false});
        for (auto& [range, is_match] : spans) {
          bool is_delim = p.invert ? !is_match : is_match;
          if (is_delim && p.behavior == "Removed") continue;
          out.push_back(s.substr(range.first, range.second - range.first));
        }
        break;
      }
      case PreTokeniser::WhitespaceSplit: {
        std::string cur;
        for (char ch : s) {
          // Only ASCII white space separates. The bytes of a multi-byte character are never in
          // this range, signed or not, so such characters stay whole.
          if (ch == ' ' || (ch >= 9 && ch <= 13)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is cleared before reuse.
            cur.clear();
          } else {
            cur += ch;
          }
        }
        if (!cur.empty()) out.push_back(std::move(cur));
        break;
      }
      case PreTokeniser::ByteLevel: {
        // The space is added to each piece that lacks one, not just to the first, so the position
        // of this step in the sequence matters.
        std::string src = p.add_prefix_space && !s.empty() && s[0] != ' ' ? " " + s : s;
        std::string mapped;
        // Each byte becomes one character, so the split into characters in bpe is in effect a
        // split into bytes.
        for (unsigned char ch : src) mapped += byte_alphabet()[ch];
        out.push_back(std::move(mapped));
        break;
      }
    }
  }
  pieces = std::move(out);
}

// A "Regex" pattern comes back compiled. A "String" pattern is written to literal and a null
// pointer is returned, by which the steps later know to search for the literal.
Result<std::shared_ptr<Regex>> pattern_of(const Json& pattern, std::string& literal) {
  if (pattern.is_object() && pattern.contains("Regex") && pattern["Regex"].is_string())
    return Regex::compile(pattern["Regex"].get<std::string>());
  if (pattern.is_object() && pattern.contains("String") && pattern["String"].is_string()) {
    literal = pattern["String"].get<std::string>();
    return std::shared_ptr<Regex>();
  }
  return Error::text("unsupported pattern " + pattern.dump());
}

}  // namespace

// Everything read from the definition, filled once by from_json_text and then used through const
// methods.
struct Tokenizer::Impl {
  std::vector<Normaliser> normalisers;
  std::vector<PreTokeniser> pre_tokenisers;
  std::unordered_map<std::string, uint32_t> vocab;
  std::unordered_map<std::string, uint32_t> merge_rank;  // "left right" -> rank
  std::string suffix;                                    // end of word
  std::string continuing;                                // prefix of pieces after the first
  // Stays empty when the definition names no unknown token or names one that is not in the
  // vocabulary.
  std::optional<uint32_t> unk;
  std::vector<uint32_t> prefix_ids, suffix_ids;  // post-processor
  struct Added {
    std::string content;
    uint32_t id;
    bool normalized;
  };
  std::vector<Added> added;
  // Guards cache; both are mutable so that the const bpe can store its results.
  mutable std::mutex cache_mu;
  mutable std::unordered_map<std::string, std::vector<uint32_t>> cache;

  std::vector<uint32_t> bpe(const std::string& word) const;
  Result<std::vector<uint32_t>> encode_plain(const std::string& normalised) const;
};

// Starts from one symbol per character and keeps joining the adjacent pair of lowest rank until no
// pair has a rank. With merges "l o" (rank 0) and "lo w" (rank 1) and no affixes, "low" goes from
// l, o, w to lo, w and then to low, which is looked up in the vocabulary.
std::vector<uint32_t> Tokenizer::Impl::bpe(const std::string& word) const {
  {
    // The lock covers the lookup alone, so merging runs unlocked. Two threads may work out the
    // same word at once; they reach the same ids, and the later emplace changes nothing.
    std::lock_guard<std::mutex> lock(cache_mu);
    auto it = cache.find(word);
    if (it != cache.end()) return it->second;
  }
  std::vector<std::string> syms;
  for (int32_t cp : decode_utf8(word)) {
    std::string ch;
    append_utf8(ch, cp);
    syms.push_back(std::move(ch));
  }
  if (syms.empty()) return {};
  // With a prefix of "##", the word "abc" becomes a, ##b, ##c. The end-of-word suffix then goes on
  // the last symbol, which is also the first in a one-character word.
  for (std::size_t i = 1; i < syms.size(); ++i) syms[i] = continuing + syms[i];
  syms.back() += suffix;
  while (syms.size() > 1) {
    std::size_t best_at = 0;
    uint32_t best = UINT32_MAX;
    for (std::size_t i = 0; i + 1 < syms.size(); ++i) {
      auto it = merge_rank.find(syms[i] + " " + syms[i + 1]);
      if (it != merge_rank.end() && it->second < best) {
        best = it->second;
        best_at = i;
      }
    }
    // best still at its starting value means that no adjacent pair is in the merge table.
    if (best == UINT32_MAX) break;
    std::string right = syms[best_at + 1];
    // The right half loses its prefix, since it no longer starts a symbol: "##b" and "##c" join to
    // "##bc".
    if (!continuing.empty() && right.compare(0, continuing.size(), continuing) == 0) right.erase(0, continuing.size());
    syms[best_at] += right;
    // One pair is joined per round, the leftmost among equals; other occurrences are found again
    // in later rounds.
    syms.erase(syms.begin() + static_cast<std::ptrdiff_t>(best_at) + 1);
  }
  std::vector<uint32_t> ids;
  for (const auto& s : syms) {
    auto it = vocab.find(s);
    // A symbol outside the vocabulary yields the unknown id, or no id at all when there is none.
    if (it != vocab.end()) ids.push_back(it->second);
    else if (unk) ids.push_back(*unk);
  }
  std::lock_guard<std::mutex> lock(cache_mu);
  // The cache stops taking words at 100000 entries and evicts nothing, which bounds its memory;
  // later words are worked out afresh.
  if (cache.size() < 100000) cache.emplace(word, ids);
  return ids;
}

Result<std::vector<uint32_t>> Tokenizer::Impl::encode_plain(const std::string& normalised) const {
  // Begins with the whole stretch as one piece, and each step works on the pieces left by the one
  // before. An empty piece adds no ids.
  std::vector<std::string> pieces{normalised};
  for (const auto& p : pre_tokenisers) apply_pre_tokeniser(p, pieces);
  std::vector<uint32_t> ids;
  for (const auto& piece : pieces) {
    auto w = bpe(piece);
    ids.insert(ids.end(), w.begin(), w.end());
  }
  return ids;
}

Result<Tokenizer> Tokenizer::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::text("cannot read tokenizer file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto t = from_json_text(ss.str());
  if (!t.ok()) return Error::text("tokenizer file " + path + ": " + t.error().display);
  return t;
}

Result<Tokenizer> Tokenizer::from_json_text(const std::string& text) {
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value,
  // tested next.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::text("not a JSON object");
  auto impl = std::make_shared<Impl>();

  // Normaliser.
  if (j.contains("normalizer") && !j["normalizer"].is_null()) {
    // A lone step is treated as a sequence of one, so both forms go through the same loop.
    std::vector<Json> steps;
    const Json& n = j["normalizer"];
    if (n.value("type", "") == "Sequence" && n.contains("normalizers") && n["normalizers"].is_array())
      for (const auto& s : n["normalizers"]) steps.push_back(s);
    else steps.push_back(n);
    for (const auto& s : steps) {
      std::string type = s.is_object() ? s.value("type", "") : "";
      Normaliser norm{};
      if (type == "NFC") norm.kind = Normaliser::Nfc;
      else if (type == "NFD") norm.kind = Normaliser::Nfd;
      else if (type == "NFKC") norm.kind = Normaliser::Nfkc;
      else if (type == "NFKD") norm.kind = Normaliser::Nfkd;
      else if (type == "Lowercase") norm.kind = Normaliser::Lower;
      else if (type == "Strip") {
        norm.kind = Normaliser::Strip;
        norm.strip_left = s.value("strip_left", true);
        norm.strip_right = s.value("strip_right", true);
      } else if (type == "Replace" && s.contains("pattern") && s.contains("content") && s["content"].is_string()) {
        norm.kind = Normaliser::Replace;
        auto re = pattern_of(s["pattern"], norm.literal);
        if (!re.ok()) return re.error();
        // Null for a plain string pattern, in which case pattern_of has already filled
        // norm.literal.
        norm.regex = *re;
        norm.content = s["content"].get<std::string>();
      } else {
        // An unknown step is refused, because skipping it would silently change the ids.
        return Error::text("unsupported normalizer " + s.dump());
      }
      impl->normalisers.push_back(std::move(norm));
    }
  }

  // Pre-tokeniser.
  if (j.contains("pre_tokenizer") && !j["pre_tokenizer"].is_null()) {
    std::vector<Json> steps;
    const Json& p = j["pre_tokenizer"];
    if (p.value("type", "") == "Sequence" && p.contains("pretokenizers") && p["pretokenizers"].is_array())
      for (const auto& s : p["pretokenizers"]) steps.push_back(s);
    else steps.push_back(p);
    for (const auto& s : steps) {
      std::string type = s.is_object() ? s.value("type", "") : "";
      PreTokeniser pt{};
      if (type == "Split" && s.contains("pattern")) {
        pt.kind = PreTokeniser::Split;
        auto re = pattern_of(s["pattern"], pt.literal);
        if (!re.ok()) return re.error();
        pt.regex = *re;
        pt.invert = s.value("invert", false);
        pt.behavior = s.value("behavior", "");
        // These two are the behaviours apply_pre_tokeniser distinguishes.
        if (pt.behavior != "Removed" && pt.behavior != "Isolated")
          return Error::text("unsupported split behavior " + pt.behavior);
      } else if (type == "ByteLevel") {
        pt.kind = PreTokeniser::ByteLevel;
        pt.add_prefix_space = s.value("add_prefix_space", false);
        // The ByteLevel step only maps bytes and does no splitting of its own, so a definition
        // asking for its regex cannot be honoured.
        if (s.value("use_regex", false)) return Error::text("unsupported ByteLevel pre-tokenizer with use_regex");
      } else if (type == "WhitespaceSplit") {
        pt.kind = PreTokeniser::WhitespaceSplit;
      } else {
        return Error::text("unsupported pre_tokenizer " + s.dump());
      }
      impl->pre_tokenisers.push_back(std::move(pt));
    }
  }

  // Model.
  if (!j.contains("model") || !j["model"].is_object()) return Error::text("no model");
  const Json& m = j["model"];
  // A model without a type is taken to be BPE.
  if (m.value("type", "BPE") != "BPE") return Error::text("unsupported model type " + m.value("type", ""));
  if (m.contains("dropout") && !m["dropout"].is_null()) return Error::text("unsupported BPE dropout");
  if (!m.contains("vocab") || !m["vocab"].is_object()) return Error::text("model has no vocabulary");
  for (auto it = m["vocab"].begin(); it != m["vocab"].end(); ++it) {
    // Negative and fractional ids are refused here as well as non-numbers.
    if (!it.value().is_number_unsigned()) return Error::text("vocabulary entry " + it.key() + " has no id");
    impl->vocab[it.key()] = it.value().get<uint32_t>();
  }
  if (m.contains("merges") && m["merges"].is_array()) {
    // The rank is the position in the list, so earlier merges win in bpe. For a repeated pair
    // emplace keeps the first rank, while the counter still moves on.
    uint32_t rank = 0;
    for (const auto& mg : m["merges"]) {
      std::string key;
      // Both spellings, "a b" and ["a", "b"], give the key "a b" that bpe builds from two
      // neighbouring symbols.
      if (mg.is_string()) key = mg.get<std::string>();
      else if (mg.is_array() && mg.size() == 2 && mg[0].is_string() && mg[1].is_string())
        key = mg[0].get<std::string>() + " " + mg[1].get<std::string>();
      else return Error::text("malformed merge " + mg.dump());
      impl->merge_rank.emplace(std::move(key), rank++);
    }
  }
  if (m.contains("end_of_word_suffix") && m["end_of_word_suffix"].is_string())
    impl->suffix = m["end_of_word_suffix"].get<std::string>();
  if (m.contains("continuing_subword_prefix") && m["continuing_subword_prefix"].is_string())
    impl->continuing = m["continuing_subword_prefix"].get<std::string>();
  if (m.contains("unk_token") && m["unk_token"].is_string()) {
    auto it = impl->vocab.find(m["unk_token"].get<std::string>());
    if (it != impl->vocab.end()) impl->unk = it->second;
  }

  // Added tokens.
  if (j.contains("added_tokens") && j["added_tokens"].is_array())
    for (const auto& a : j["added_tokens"])
      if (a.is_object() && a.contains("content") && a["content"].is_string() && a.contains("id") &&
          a["id"].is_number_unsigned())
        impl->added.push_back({a["content"].get<std::string>(), a["id"].get<uint32_t>(), a.value("normalized", false)});

  // Truncation and padding change the ids; a definition asking for them is
  // refused rather than encoded differently.
  if (j.contains("truncation") && !j["truncation"].is_null()) return Error::text("unsupported truncation");
  if (j.contains("padding") && !j["padding"].is_null()) return Error::text("unsupported padding");

  // Post-processor.
  if (j.contains("post_processor") && !j["post_processor"].is_null()) {
    const Json& p = j["post_processor"];
    std::string type = p.value("type", "");
    // The pair holds a token and its id; only the id is needed.
    auto token_id = [](const Json& pair) -> std::optional<uint32_t> {
      if (pair.is_array() && pair.size() == 2 && pair[1].is_number_unsigned()) return pair[1].get<uint32_t>();
      return std::nullopt;
    };
    if (type == "RobertaProcessing" || type == "BertProcessing") {
      auto cls = p.contains("cls") ? token_id(p["cls"]) : std::nullopt;
      auto sep = p.contains("sep") ? token_id(p["sep"]) : std::nullopt;
      if (!cls || !sep) return Error::text("post_processor without cls and sep tokens");
      impl->prefix_ids = {*cls};
      impl->suffix_ids = {*sep};
    } else if (type == "TemplateProcessing" && p.contains("single") && p["single"].is_array()) {
      // Ids of special tokens before the text go to the prefix and those after it to the suffix: a
      // template of [CLS], the sequence, [SEP] puts one id on each side.
      bool seen_text = false;
      for (const auto& piece : p["single"]) {
        if (piece.contains("Sequence")) {
          seen_text = true;
        } else if (piece.contains("SpecialToken") && piece["SpecialToken"].contains("id")) {
          std::string name = piece["SpecialToken"]["id"].get<std::string>();
          const Json& st = p["special_tokens"][name];
          if (!st.is_object() || !st.contains("ids") || !st["ids"].is_array())
            return Error::text("post_processor special token " + name + " without ids");
          for (const auto& id : st["ids"])
            (seen_text ? impl->suffix_ids : impl->prefix_ids).push_back(id.get<uint32_t>());
        } else {
          return Error::text("unsupported post_processor template piece " + piece.dump());
        }
      }
    } else if (type == "ByteLevel") {
      // Only offsets change.
    } else {
      return Error::text("unsupported post_processor " + p.dump());
    }
  }

  // The Tokenizer receives its Impl only after every check has passed, so a failed load never
  // hands out a partly filled one.
  Tokenizer t;
  t.impl_ = impl;
  return t;
}

utils::Result<std::vector<uint32_t>> Tokenizer::encode(const std::string& text) const {
  const Impl& im = *impl_;
  std::string normalised = text;
  for (const auto& n : im.normalisers) {
    // Each step takes the output of the one before, so their order in the definition matters; the
    // first failure ends the encoding.
    auto r = apply_normaliser(n, normalised);
    if (!r.ok()) return r.error();
    normalised = std::move(*r);
  }
  // Added tokens written in the text stand for themselves.
  std::vector<uint32_t> ids = im.prefix_ids;
  std::size_t pos = 0;
  while (pos <= normalised.size()) {
    std::size_t best = std::string::npos;
    const Impl::Added* hit = nullptr;
    for (const auto& a : im.added) {
      if (a.content.empty()) continue;
      std::size_t at = normalised.find(a.content, pos);
      // The earliest added token wins, and the longest among those starting at the same place. hit
      // is not null when at equals best, since best starts as npos and is set together with hit.
      if (at != std::string::npos && (at < best || (at == best && a.content.size() > hit->content.size()))) {
        best = at;
        hit = &a;
      }
    }
    // The text up to the token, or all that remains when there is none. Each such chunk is
    // pre-tokenised separately, so no merge reaches across an added token.
    std::string chunk = normalised.substr(pos, hit ? best - pos : std::string::npos);
    if (!chunk.empty()) {
      auto part = im.encode_plain(chunk);
      if (!part.ok()) return part.error();
      ids.insert(ids.end(), part->begin(), part->end());
    }
    // Without a hit the chunk just encoded was the tail.
    if (!hit) break;
    ids.push_back(hit->id);
    // Empty contents were skipped above, so pos moves forward with each hit.
    pos = best + hit->content.size();
  }
  // Text that normalises to nothing still gets the prefix and suffix ids.
  ids.insert(ids.end(), im.suffix_ids.begin(), im.suffix_ids.end());
  return ids;
}

}  // namespace semantic_search
