// Subfolders below a chosen folder: nested names pass, anything that leads
// out of the folder is refused with its reason.
#include <gtest/gtest.h>

#include <string>

#include "base/subfolder.hpp"

TEST(Subfolder, NestedNamesPassAndWaysOutAreRefused) {
  // Dots are harmless inside a longer name, so "..x" and "..." pass as ordinary names. The empty
  // text passes too, although "." is refused below.
  for (std::string ok : {"", "picks", "day1/picks", "2024/06/01", "a/./b", "./a", "..x", "x..", "a..b/c", "a//b", "a/",
                         " picks", "2024 06", "...", ".x"}) {
    EXPECT_EQ(base::check_subfolder(ok), std::nullopt) << ok;
  }
  struct Case {
    std::string value;
    std::string reason;
  };
  // A ".." that stays within bounds is refused as well: "x/.." only returns to the chosen folder,
  // yet it is expected to count as leading outside.
  for (const Case& c : {
           Case{"..", "leads outside the chosen folder"},
           Case{"../../y", "leads outside the chosen folder"},
           Case{"a/../../../z", "leads outside the chosen folder"},
           Case{"x/..", "leads outside the chosen folder"},
           Case{"/tmp/out", "is an absolute path"},
           Case{std::string("pick\0s", 6), "holds a NUL character"},
           Case{" ", "has a name of only blanks"},
           Case{"picks/ \t/day1", "has a name of only blanks"},
           Case{".", "is the chosen folder itself"},
           Case{"./", "is the chosen folder itself"},
           Case{"././", "is the chosen folder itself"},
       }) {
    auto reason = base::check_subfolder(c.value);
    ASSERT_TRUE(reason.has_value()) << c.value;
    EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    // Matters for the "pick\0s" case, whose explicit length of 6 keeps the NUL and the 's' after
    // it: the reason must not repeat that NUL.
    EXPECT_EQ(reason->find('\0'), std::string::npos);
  }
}
