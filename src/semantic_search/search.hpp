// The similarity search behind the catalog's free-text filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "semantic_search/hub.hpp"
#include "semantic_search/index_store.hpp"
#include "utils/result.hpp"

namespace semantic_search {

inline constexpr int kSearchResults = 20;
inline constexpr int kPositionsLooked = 19;
inline constexpr float kMaxFallFromBest = 6.0f;
inline constexpr float kMaxFallFromPrevious = 2.0f;

// The leading run of good matches: positions 0 to 18, stopping for good
// where the score falls more than 6.0 below the best or more than 2.0 below
// the previous position's; positions without an entry (label -1) are passed
// over. Best match first.
std::vector<int64_t> select_matches(const RawHits& hits);

// The image ids that best match `text`, best first. An error when the
// model, the tokenizer or the index cannot be used; an empty list when the
// index has no entries.
utils::Result<std::vector<int64_t>> search_similar_images(const std::string& text, const std::string& index_path,
                                                          const HubClient& hub);

// Makes the model files of the text search ready (weights and tokenizer
// definition, downloaded when absent, as a search would); an error
// (kModelMissingText + cause) when either cannot be had.
utils::Status search_model_available(const HubClient& hub);

}  // namespace semantic_search
