/*
 * Asks the permission check about single commands and compares the refusal text, where an empty
 * text means permitted. The tests cover what window `main` is granted, refusals by window, origin
 * or missing grant, and names without the `plugin:` prefix.
 */
#include <gtest/gtest.h>

#include "platform/permissions.hpp"

namespace permissions = platform::permissions;

namespace {
std::string refusal(const std::string& command, const std::string& window = "main", bool local = true) {
  auto st = permissions::check(command, window, local);
  return st.ok() ? "" : st.error().display;
}
}  // namespace

TEST(Permissions, WindowMainHoldsExactlyItsGrants) {
  auto allowed = permissions::allowed_commands("main");
  EXPECT_EQ(allowed.size(), 118u);
  for (const auto& c : allowed) {
    // The list holds what was granted, before denials are applied. This command is also denied, so
    // the check refuses it, as the next test expects.
    if (c == "plugin:menu|insert") continue;
    EXPECT_EQ(refusal(c), "") << c;
  }
  EXPECT_TRUE(permissions::allowed_commands("other").empty());
}

TEST(Permissions, RefusedCallsNameTheCommand) {
  struct Case {
    const char* command;
    const char* window;
    bool local;
  };
  const Case refused[] = {
      {"plugin:menu|insert", "main", true},       // allowed and denied: the denial wins
      {"plugin:image|from_bytes", "main", true},  // not granted at all
      {"plugin:image|size", "main", true},
      {"plugin:webview|create_webview", "main", true},
      {"plugin:shell|open", "main", true},
      {"plugin:store|get", "other", true},  // another window holds nothing
      {"plugin:store|get", "main", false},  // nor does a remote page
      {"plugin:store", "main", true},
      {"plugin:", "main", true},
  };
  for (auto& c : refused)
    EXPECT_EQ(refusal(c.command, c.window, c.local), std::string("Command ") + c.command + " not allowed by ACL")
        << c.command;
}

TEST(Permissions, TheApplicationsOwnCommandsAreNotChecked) {
  // Without the prefix even another window and a remote page pass, and so does the empty name.
  for (const char* c : {"get_thumbnail", "delete_images", "anything", ""}) {
    EXPECT_EQ(refusal(c, "other", false), "") << c;
  }
}
