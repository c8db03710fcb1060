// An interpreter of "tokenizer.json" tokenizer definitions, for the parts
// that byte-level BPE text tokenizers use: a normaliser sequence (NFC, NFD,
// NFKC, NFKD, Lowercase, Replace, Strip), a pre-tokeniser sequence (Split by
// a regular expression, ByteLevel, Whitespace splitting), a BPE model with
// an end-of-word suffix, added special tokens, and the post-processor's
// special tokens around the text. Anything else in a file is refused with
// an error that names it, so a definition is never half understood.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace semantic_search {

class Tokenizer {
 public:
  static utils::Result<Tokenizer> from_file(const std::string& path);
  static utils::Result<Tokenizer> from_json_text(const std::string& text);

  // The ids of `text` with the post-processor's special tokens added.
  utils::Result<std::vector<uint32_t>> encode(const std::string& text) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace semantic_search
