// Large reply texts in pages of their own: written pages are kept for the
// next text whatever thread makes it, and given back when asked.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <thread>

#include "base/mapped_text.hpp"

namespace {

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

constexpr size_t kSize = size_t{24} << 20;

// Writes every page of a text, as the encoder does.
void fill(mapped_text::Text& t, char c) { std::memset(t.data(), c, t.size()); }

TEST(MappedText, TheNextTextOnAnotherThreadFaultsNoFreshPages) {
  mapped_text::give_memory_back();
  {
    auto first = mapped_text::Text::make(kSize);
    ASSERT_TRUE(first);
    fill(*first, 'a');
  }
  EXPECT_GE(mapped_text::kept_bytes(), kSize);
  long faults = -1;
  std::string seen;
  std::thread([&] {
    const long before = minor_faults();
    auto next = mapped_text::Text::make(kSize - 12345);
    ASSERT_TRUE(next);
    fill(*next, 'b');
    faults = minor_faults() - before;
    seen = std::string(next->view().substr(next->size() - 3));
  }).join();
  // 6144 small pages had they been fresh; a handful at most for the
  // bookkeeping of the thread.
  EXPECT_LT(faults, 64);
  EXPECT_EQ(seen, "bbb");
  mapped_text::give_memory_back();
}

TEST(MappedText, GivingBackUnmapsWhatIsKeptAndWhatIsStillInUse) {
  mapped_text::give_memory_back();
  auto in_use = mapped_text::Text::make(kSize);
  ASSERT_TRUE(in_use);
  fill(*in_use, 'x');
  {
    auto done = mapped_text::Text::make(kSize);
    ASSERT_TRUE(done);
    fill(*done, 'y');
  }
  EXPECT_GE(mapped_text::kept_bytes(), kSize);
  mapped_text::give_memory_back();
  EXPECT_EQ(mapped_text::kept_bytes(), 0u);
  // Made before the give-back: unmapped when it ends, not kept.
  EXPECT_EQ(in_use->view().substr(0, 2), "xx");
  in_use.reset();
  EXPECT_EQ(mapped_text::kept_bytes(), 0u);
}

TEST(MappedText, KeepsAFewTextsAndNoneBeyondTheirBound) {
  mapped_text::give_memory_back();
  {
    auto a = mapped_text::Text::make(kSize);
    auto b = mapped_text::Text::make(kSize);
    auto c = mapped_text::Text::make(kSize);
    auto huge = mapped_text::Text::make(size_t{200} << 20);  // mapped, never written past its first page
    ASSERT_TRUE(a && b && c && huge);
    huge->data()[0] = 'h';
  }
  // Two regions at most, and none that a 200 MB text wrote.
  EXPECT_LE(mapped_text::kept_bytes(), 2 * kSize + (size_t{4} << 20));
  mapped_text::give_memory_back();
}

TEST(MappedText, GrowingTextHoldsWhatWasAppendedAndReusesItsPages) {
  mapped_text::give_memory_back();
  std::string expected;
  {
    auto t = mapped_text::Text::make_growing();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 0u);
    for (int i = 0; i < 200000; ++i) {
      const std::string record = "{\"id\":" + std::to_string(i) + ",\"name\":\"IMG_" + std::to_string(i) + ".jpg\"},";
      ASSERT_TRUE(t->append(record));
      expected += record;
    }
    EXPECT_TRUE(t->view() == expected);
  }
  const long before = minor_faults();
  auto again = mapped_text::Text::make_growing();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 0u);
  ASSERT_TRUE(again->append(expected));
  EXPECT_LT(minor_faults() - before, 64);
  EXPECT_TRUE(again->view() == expected);
  again.reset();
  mapped_text::give_memory_back();
}

}  // namespace
