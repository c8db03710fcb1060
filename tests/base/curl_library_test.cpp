#include "base/curl_library.hpp"

#include <gtest/gtest.h>

// The loader behind the update check and the model download: a transfer
// that cannot have the library fails with the loader's reason, which names
// what is missing.
TEST(CurlLibrary, OpensEveryEntryOrSaysWhatIsMissing) {
  const base::CurlLibrary& c = base::curl_library();
  ASSERT_EQ(c.why, "");
  EXPECT_EQ(&c, &base::curl_library());
  CURL* h = c.easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(c.easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  c.easy_cleanup(h);
  EXPECT_STREQ(c.easy_strerror(CURLE_OK), "No error");

  struct Case {
    const char* soname;
    const char* why;
  };
  for (const Case& k :
       {Case{"libkorvel-no-such-curl.so.4", "libkorvel-no-such-curl.so.4: cannot open shared object file"},
        Case{"libc.so.6", "libc.so.6 has no curl_global_init"}}) {
    base::CurlLibrary missing = base::open_curl_library(k.soname);
    EXPECT_NE(missing.why.find(k.why), std::string::npos) << missing.why;
  }
}
