/*
 * Checks what the asset table answers for a path: a known path gives its own bytes and type, while
 * other paths fall back to the page with status 200. decompress_entry takes an exact key and may
 * come back empty, so the tests use its result as the reference for what lookup returns. Only the
 * logging test touches process-wide state, and it resets that before its assertions.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "platform/assets.hpp"
#include "base/log.hpp"
#include "support/test_support.hpp"

namespace assets = platform::assets;

TEST(Assets, RootAndUnknownPathsServeThePage) {
  auto page = assets::decompress_entry("/index.html");
  ASSERT_TRUE(page);
  for (const char* path : {"/", "", "/index.html", "/index", "/settings", "/no/such/page"}) {
    auto a = assets::lookup(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.content_type, "text/html") << path;
    EXPECT_EQ(a.bytes, *page) << path;
  }
}

TEST(Assets, ContentTypesFollowTheRequestedExtension) {
  auto page = *assets::decompress_entry("/index.html");
  std::smatch m;
  // The script and style names have a part that varies, so they are read from the page itself.
  // Each match is copied to a string before m is reused.
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(src="(/assets/index-[A-Za-z0-9_-]+\.js)")re")));
  std::string script = m[1];
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(href="(/assets/index-[A-Za-z0-9_-]+\.css)")re")));
  std::string style = m[1];
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(rel="icon" type="image/svg\+xml" href="([^"]+)")re")));
  std::string icon = m[1];

  struct Case {
    std::string path, type;
  };
  for (const Case& c : {Case{script, "text/javascript"}, Case{style, "text/css"}, Case{icon, "image/svg+xml"}}) {
    auto a = assets::lookup(c.path);
    EXPECT_EQ(a.status, 200) << c.path << " must be in the table: the page names it";
    EXPECT_EQ(a.content_type, c.type) << c.path;
    EXPECT_FALSE(a.bytes.empty()) << c.path;
    // A fallback also answers 200 with a body, so the status and size checks alone would not
    // notice it.
    EXPECT_NE(a.bytes, page) << c.path << " fell back to the page";
  }
}

TEST(Assets, EveryEntryDecompressesToItsSourceFile) {
  auto keys = assets::keys();
  ASSERT_GE(keys.size(), 5u);
  std::filesystem::path page_dir = KORVEL_PAGE_OUT;
  for (auto& k : keys) {
    auto bytes = assets::decompress_entry(k);
    ASSERT_TRUE(bytes) << k;
    // Dropping the leading slash matters: joining an absolute path would discard page_dir.
    auto src = page_dir / k.substr(1);
    if (std::filesystem::exists(page_dir)) {
      ASSERT_TRUE(std::filesystem::exists(src)) << k;
      EXPECT_EQ(*bytes, testing_support::read_file(src)) << k;
    }
  }
  EXPECT_FALSE(assets::decompress_entry("/INDEX.HTML")) << "keys compare in full";
  EXPECT_FALSE(assets::decompress_entry("index.html")) << "keys are absolute";
}

TEST(Assets, FallbacksAreLoggedAtDebugLevel) {
  setenv("KORVEL_LOG", "debug", 1);
  logging::configure_from_env();
  testing::internal::CaptureStderr();
  auto a = assets::lookup("/settings");
  std::string log = testing::internal::GetCapturedStderr();
  unsetenv("KORVEL_LOG");
  // Logging is reconfigured before the assertions, so a failing one cannot leave debug output on
  // for later tests.
  logging::configure_from_env();
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(log.find("Asset `settings` not found; fallback to settings.html"), std::string::npos) << log;
  EXPECT_NE(log.find("Asset `settings` not found; fallback to settings/index.html"), std::string::npos) << log;
  EXPECT_NE(log.find("Asset `settings` not found; fallback to index.html"), std::string::npos) << log;
}

TEST(Assets, ContentTypeTable) {
  struct Case {
    const char* path;
    std::string head;
    const char* type;
  };
  // The head decides when the path has no extension: "x" starting with the PNG signature is
  // image/png.
  const Case cases[] = {
      {"a/b.HTML", "", "text/html"},
      {"x.js", "", "text/javascript"},
      {"x.css", "", "text/css"},
      {"x.svg", "", "image/svg+xml"},
      {"x.png", "", "image/png"},
      {"x.woff2", "", "font/woff2"},
      {"x", "\x89PNG\r\n", "image/png"},
      {"x", "<!doctype html>", "text/html"},
      {"x.unknown", "\x01\x02", "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(assets::content_type_for(c.path, c.head), c.type) << c.path;
}
