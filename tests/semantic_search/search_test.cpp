// The walk over the nearest results that decides which images match.
#include <gtest/gtest.h>

#include <cfloat>

#include "semantic_search/search.hpp"

namespace semantic_search {
namespace {

// Builds 20 positions whatever `entries` is: position i scores start - step * i under label 100 +
// i, and positions past `entries` get -FLT_MAX and label -1.
RawHits falling(float start, float step, int entries = 20) {
  RawHits h;
  for (int i = 0; i < 20; ++i) {
    h.scores.push_back(i < entries ? start - step * float(i) : -FLT_MAX);
    h.labels.push_back(i < entries ? 100 + i : -1);
  }
  return h;
}

// Both ends are included, so ids(0, 3) is 100 to 103, matching the labels from falling().
std::vector<int64_t> ids(int from, int to) {
  std::vector<int64_t> v;
  for (int i = from; i <= to; ++i) v.push_back(100 + i);
  return v;
}

TEST(SelectMatches, ThresholdsOfTheWalk) {
  RawHits drop = falling(30, 0.1f);
  // The fall from 27.9 to 25.5 ends the walk although 25.5 is only 4.5 below the best, so the
  // limit on the best score plays no part.
  drop.scores = {30.0f, 29.5f, 28.0f, 27.9f, 25.5f, 25.4f, 25.3f, 25.2f, 25.1f, 25.0f,
                 24.9f, 24.8f, 24.7f, 24.6f, 24.5f, 24.4f, 24.3f, 24.2f, 24.1f, 24.0f};
  RawHits exact_prev = falling(30, 0.1f);
  exact_prev.scores[3] = exact_prev.scores[2] - 2.0f;  // a fall of exactly 2.0 is kept
  // The rest continues from the lowered score, down to about 26.2, so neither limit cuts the walk
  // short later.
  for (int i = 4; i < 20; ++i) exact_prev.scores[i] = exact_prev.scores[3] - 0.1f * float(i - 3);
  RawHits exact_best = falling(32, 2.0f);  // 32, 30, 28, 26: 26 is exactly 6.0 below
  RawHits with_gap = falling(30, 0.1f);
  with_gap.labels[2] = -1;  // a position without an entry is passed over
  struct Case {
    const char* name;
    RawHits hits;
    std::vector<int64_t> want;
  } cases[] = {
      {"fall of 2.4 from the previous stops", drop, ids(0, 3)},
      {"0.5 per position stops 6.5 below the best", falling(30, 0.5f), ids(0, 12)},
      {"0.1 per position keeps 19, never the 20th", falling(30, 0.1f), ids(0, 18)},
      {"exactly 2.0 below the previous", exact_prev, ids(0, 18)},
      {"exactly 6.0 below the best", exact_best, ids(0, 3)},
      {"five entries", falling(30, 0.1f, 5), ids(0, 4)},
      {"empty index", falling(30, 0.1f, 0), {}},
      {"gap", with_gap,
       [] {
         auto v = ids(0, 18);
         // The gap still uses up one of the 19 positions: 18 ids remain, and 119 does not move up.
         v.erase(v.begin() + 2);
         return v;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(select_matches(c.hits), c.want) << c.name;
}

}  // namespace
}  // namespace semantic_search
