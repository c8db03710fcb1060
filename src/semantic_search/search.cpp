/*
 * Answers a text query with image ids: the text becomes an embedding, the index returns its
 * nearest entries, and a cut-off on the scores keeps the leading good ones. The first step that
 * fails ends the search with its error. A separate check readies the model and tokenizer without
 * searching.
 */
#include "semantic_search/search.hpp"

#include <algorithm>

#include "semantic_search/clip.hpp"

namespace semantic_search {

std::vector<int64_t> select_matches(const RawHits& hits) {
  std::vector<int64_t> out;
  const auto& d = hits.scores;
  std::size_t n = std::min<std::size_t>({d.size(), hits.labels.size(), std::size_t(kPositionsLooked)});
  for (std::size_t i = 0; i < n; ++i) {
    // Scores 30, 29, 27.5, 25 stop at the fourth, 2.5 below its neighbour. This runs before the
    // label test, so positions without an entry count as neighbours too.
    if (i > 0 && (d[0] - d[i] > kMaxFallFromBest || d[i - 1] - d[i] > kMaxFallFromPrevious)) break;
    if (hits.labels[i] == -1) continue;
    out.push_back(hits.labels[i]);
  }
  return out;
}

utils::Result<std::vector<int64_t>> search_similar_images(const std::string& text, const std::string& index_path,
                                                          const HubClient& hub) {
  auto query = text_embedding(text, hub);
  if (!query.ok()) return query.error();
  auto hits = search_index_at(index_path, *query, kSearchResults);
  if (!hits.ok()) return hits.error();
  return select_matches(*hits);
}

utils::Status search_model_available(const HubClient& hub) {
  auto model = clip_from_hub(hub);
  if (!model.ok()) return utils::Error::text(kModelMissingText + model.error().display);
  auto tokenizer = hub.get(kClipRepository, kClipRevision, kClipTokenizerFile);
  if (!tokenizer.ok()) return utils::Error::text(kModelMissingText + tokenizer.error().display);
  // Parsing the tokenizer here reports an unusable file now, not at the first search.
  auto loaded = tokenizer_from_file(*tokenizer);
  if (!loaded.ok()) return utils::Error::text(kModelMissingText + loaded.error().display);
  return utils::ok_status();
}

}  // namespace semantic_search
