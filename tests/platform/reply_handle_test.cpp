// A reply whose text another object keeps: a transport that sends from
// there gets the text and its keeper, and keeps it until it has sent; one
// without gets a copy. Either way a call is answered once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/app.hpp"

using platform::ReplyHandle;

TEST(ReplyHandle, SharedTextGoesAsItLiesOrAsACopy) {
  auto keeper = std::make_shared<std::string>("{\"a\":1}");
  std::weak_ptr<std::string> watch = keeper;

  std::string_view sent;
  std::shared_ptr<const void> held;
  bool copied = false;
  ReplyHandle shared([&](bool, std::string&&) { copied = true; }, nullptr,
                     [&](std::string_view text, std::shared_ptr<const void> owner) {
                       sent = text;
                       held = std::move(owner);
                     });
  EXPECT_TRUE(shared.resolve_shared(*keeper, keeper));
  keeper.reset();
  EXPECT_FALSE(copied);
  ASSERT_FALSE(watch.expired()) << "the text must live until the transport lets it go";
  EXPECT_EQ(sent, "{\"a\":1}");
  EXPECT_FALSE(shared.resolve("null"));
  held.reset();
  EXPECT_TRUE(watch.expired());

  auto other = std::make_shared<std::string>("[1,2]");
  bool ok = false;
  std::string text;
  ReplyHandle plain([&](bool k, std::string&& payload) {
    ok = k;
    text = std::move(payload);
  });
  EXPECT_TRUE(plain.resolve_shared(*other, other));
  EXPECT_TRUE(ok);
  EXPECT_EQ(text, "[1,2]");
  EXPECT_FALSE(plain.resolve_shared(*other, other));
}
