// The DNG helper line protocol, with scripted helpers, and the DNG paths
// of the display encoding.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "image_fixtures.hpp"
#include "image_helpers/helper_process.hpp"
#include "image_helpers/image_helpers.hpp"
#include "image_test_env.hpp"
#include "support/test_support.hpp"
#include "utils/json.hpp"

namespace {

using namespace image_helpers;
using namespace fixtures;
using testing_support::TempDir;

// Writes a shell script and marks it executable, so that run_helper can start it by its path. The
// file lives in the caller's TempDir, which has to outlast the run.
std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  testing_support::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// The first deciding line settles the result, and later lines no longer count. In the
// empty_payload case b'' ends the run without a payload, although a good line follows. In
// short_error the text Erro is too short to count as an error, so reading goes on to QUJD.
TEST(HelperProtocol, DecidingLines) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* body;
    // An empty optional means that the run ended without a payload, which these cases keep apart
    // from a failure to run the helper.
    std::optional<std::string> payload;
  } cases[] = {
      {"payload", "echo 'starting up'\nprintf \"b'QUJD'\\n\"\necho \"b'late'\"\n", "QUJD"},
      {"no_newline", "printf \"b'QUJD'\"\n", "QUJ"},
      {"error", "echo 'Error: cannot read'\necho \"b'QUJD'\"\n", std::nullopt},
      {"short_error", "echo 'Erro'\necho \"b'QUJD'\"\n", "QUJD"},
      {"empty_payload", "echo \"b''\"\necho \"b'QUJD'\"\n", std::nullopt},
      {"nothing", "exit 0\n", std::nullopt},
      {"other_only", "echo hello\necho world\n", std::nullopt},
      {"invalid_utf8", "printf \"Error \\377\\n\"\necho \"b'QUJD'\"\n", "QUJD"},
      {"args", "echo \"b'$1|$2'\"\n", "--image|x y.dng"},
  };
  for (const auto& c : cases) {
    // The no_newline case pins down how the end is cut: two characters go, normally the quote and
    // the newline. Without the newline, b'QUJD' loses the quote and the D and leaves QUJ. The args
    // case shows that a file name with a space arrives as one argument.
    auto run = run_helper(script(dir, c.name, c.body), {"--image", "x y.dng"}, std::chrono::seconds(20));
    // Even the cases that print an error line expect no failure here; they just leave the payload
    // empty.
    EXPECT_FALSE(run.failure) << c.name;
    EXPECT_EQ(run.payload, c.payload) << c.name;
  }
}

TEST(HelperProtocol, LongPayloadAcrossBufferReads) {
  TempDir dir;
  // The payload line is put together from three commands and carries its newline only at the end,
  // so the reader has to collect 30000 characters before the line is complete.
  const auto p = script(dir, "long", "printf \"b'\"\nhead -c 30000 /dev/zero | tr '\\0' 'A'\nprintf \"'\\n\"\n");
  auto run = run_helper(p, {});
  ASSERT_TRUE(run.payload);
  EXPECT_EQ(*run.payload, std::string(30000, 'A'));
}

TEST(HelperProtocol, HelperThatNeverEndsIsStopped) {
  TempDir dir;
  // With exec the shell turns into the sleep process itself, so stopping the started process
  // leaves no sleeping child behind. The line printed before it decides nothing.
  const auto p = script(dir, "hang", "echo 'warming up'\nexec sleep 600\n");
  // The limit of 300 milliseconds is far below the 600 seconds of sleep. Running out of time
  // counts as a run without payload and not as a failure.
  auto run = run_helper(p, {}, std::chrono::milliseconds(300));
  EXPECT_FALSE(run.failure);
  EXPECT_FALSE(run.payload);
}

TEST(HelperProtocol, ProgramThatCannotStart) {
  TempDir dir;
  auto run = run_helper(dir / "does-not-exist", {"--image", "a.dng"});
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(run.failure->display, "Failed to start auto tag command");
  // This file is not made with script(), the function that sets the execute bit. Its content would
  // be a valid helper, so the expected failure comes from starting it.
  testing_support::write_file(dir / "not-executable", "#!/bin/sh\necho \"b'QUJD'\"\n");
  EXPECT_TRUE(run_helper(dir / "not-executable", {}).failure);
}

// Sets or clears an environment variable for one test and restores it.
class EnvVar {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer that
  // getenv returned. A null value clears the variable. The name is kept as a pointer and must
  // outlive the object; the tests pass literals.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was not set before, which differs from a variable set to an empty
  // string; the destructor then removes it again.
  std::optional<std::string> old_;
};

TEST(DngThumbnail, ScriptPayloadErrorAndVariables) {
  TempDir dir;
  const RgbImage preview = quadrants(60, 40);
  write_dng(dir / "a.dng", &preview);
  write_dng(dir / "IMG_1.DNG", &preview);
  const auto ok_script = script(dir, "ok.sh", "echo \"b'$1|$2'\"\n");
  const auto err_script = script(dir, "err.sh", "echo 'Error: no luck'\n");
  {
    // The shell plays the interpreter and gets the script as its first argument, so within the
    // script $1 is --image and $2 is the path of the image.
    EnvVar py("PYTHON_PATH", "/bin/sh"), sc("IMAGE_THUMBNAIL_SCRIPT", ok_script.c_str());
    auto t = get_image_thumbnail_base64(dir / "a.dng", 500);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->base64, "--image|" + (dir / "a.dng").string());
    // The script's payload is not an image here, and yet a size of 300 x 300 is reported although
    // 500 was asked for. The size on this path therefore comes neither from the payload nor from
    // the request.
    EXPECT_EQ(t->width, 300u);
    EXPECT_EQ(t->height, 300u);
  }
  {
    // A failing script: the embedded preview, fitted, with its own size.
    EnvVar py("PYTHON_PATH", "/bin/sh"), sc("IMAGE_THUMBNAIL_SCRIPT", err_script.c_str());
    auto t = get_image_thumbnail_base64(dir / "a.dng", 30);
    ASSERT_TRUE(t.ok()) << t.error().display;
    // The 60 x 40 preview is halved to fit a limit of 30, which gives 30 x 20.
    EXPECT_EQ(t->width, 30u);
    EXPECT_EQ(t->height, 20u);
  }
  {
    // An interpreter that cannot be started: the embedded preview as well.
    EnvVar py("PYTHON_PATH", (dir / "no-python").c_str()), sc("IMAGE_THUMBNAIL_SCRIPT", ok_script.c_str());
    // The temporary path may end with this statement, since setenv copies the string. The script
    // itself would work and report a width of 300, so a width of 30 shows that the preview was
    // used.
    auto t = get_image_thumbnail_base64(dir / "a.dng", 30);
    ASSERT_TRUE(t.ok()) << t.error().display;
    EXPECT_EQ(t->width, 30u);
  }
  {
    // A missing variable is reported as an error, with no fallback to the preview that a.dng does
    // contain.
    EnvVar py("PYTHON_PATH", nullptr), sc("IMAGE_THUMBNAIL_SCRIPT", ok_script.c_str());
    auto t = get_image_thumbnail_base64(dir / "a.dng", 30);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display, "Need to set PYTHON_PATH env var");
    // Upper case never reaches the script.
    auto upper = get_image_thumbnail_base64(dir / "IMG_1.DNG", 30);
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper->width, 30u);
  }
  {
    EnvVar py("PYTHON_PATH", "/bin/sh"), sc("IMAGE_THUMBNAIL_SCRIPT", nullptr);
    auto t = get_image_thumbnail_base64(dir / "a.dng", 30);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display, "Need to set IMAGE_THUMBNAIL_SCRIPT env var");
  }
}

TEST(DngWholeImage, ResourceHelperAndFallbackWhenItIsMissing) {
  TempDir dir;
  const RgbImage preview = quadrants(60, 40);
  write_dng(dir / "a.dng", &preview);
  // The built helper develops the DNG itself (its 64 x 64 raw data).
  auto text = load_image_as_base64(dir / "a.dng", image_test_env::resource_dir);
  ASSERT_TRUE(text.ok()) << text.error().display;
  auto jpeg = base64_decode(*text);
  auto d = decode_memory(jpeg.data(), jpeg.size(), ImageFormat::Jpeg);
  ASSERT_TRUE(d.ok());
  EXPECT_LE(d->width, 64u);

  // Without the helper the embedded preview is shown.
  const auto link = image_test_env::resource_dir / "image_base64";
  const auto moved = image_test_env::resource_dir / "image_base64.away";
  std::filesystem::rename(link, moved);
  auto fallback = load_image_as_base64(dir / "a.dng", image_test_env::resource_dir);
  // The helper is put back before the first assertion on the result. A failing ASSERT leaves the
  // test at once, and later tests would then find no helper.
  std::filesystem::rename(moved, link);
  ASSERT_TRUE(fallback.ok()) << fallback.error().display;
  jpeg = base64_decode(*fallback);
  d = decode_memory(jpeg.data(), jpeg.size(), ImageFormat::Jpeg);
  ASSERT_TRUE(d.ok());
  // 60 is the width of the preview, while the raw data is 64 wide.
  EXPECT_EQ(d->width, 60u);
}

// A helper's payload is passed on unchecked: in the reply form it must
// still be one JSON string holding exactly that payload.
TEST(DngWholeImage, HelperPayloadThatIsNotBase64StaysOneJsonString) {
  TempDir dir, resources;
  const RgbImage preview = quadrants(20, 10);
  write_dng(dir / "a.dng", &preview);
  // The text is unescaped twice. In double quotes the shell makes two backslashes out of four, and
  // printf makes one out of those two. The octal codes 303 and 251 become the two UTF-8 bytes of
  // an accented e.
  script(resources, "image_base64",
         R"(printf "b'say \"hi\" \\\\ n \303\251'\n")"
         "\n");
  auto bare = load_image_as_base64(dir / "a.dng", resources.path());
  ASSERT_TRUE(bare.ok()) << bare.error().display;
  ASSERT_EQ(*bare, "say \"hi\" \\ n \xC3\xA9");
  auto quoted = load_image_as_json_string(dir / "a.dng", resources.path());
  ASSERT_TRUE(quoted.ok());
  // With exceptions switched off, broken JSON gives a discarded value, so the is_string check
  // fails and prints the text.
  auto parsed = Json::parse(*quoted, nullptr, false);
  ASSERT_TRUE(parsed.is_string()) << *quoted;
  EXPECT_EQ(parsed.get<std::string>(), *bare);
}

TEST(JsonStringText, PlainTextIsQuotedAsItStandsOtherTextEscaped) {
  struct Case {
    std::string text, json;
  } cases[] = {
      {"", "\"\""},
      {"QUJD+/09=", "\"QUJD+/09=\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {"\x7F", "\"\x7F\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad \xFF", "\"bad \xEF\xBF\xBD\""},
  };
  // Every byte that needs escaping (or is not ASCII) at every place of a
  // word read at once, and the edge bytes that do not.
  for (size_t at = 0; at < 19; ++at) {
    // The byte 7F is refused by the plain check, yet the table above expects it unescaped in the
    // JSON text. Not being plain means that the slower way is taken, not that the output must
    // differ.
    for (const char bad : {'\x00', '\x1F', '\x7F', '\x80', '\xFF', '"', '\\'}) {
      std::string text(19, 'Q');
      text[at] = bad;
      EXPECT_FALSE(is_plain_json_text(text)) << at << " " << int(bad);
    }
    // Several of these are direct neighbours of refused bytes: the space follows 1F, the
    // exclamation mark and the hash enclose the quote, the brackets enclose the backslash, and the
    // tilde precedes 7F.
    for (const char good : {' ', '!', '#', '[', ']', '~', '=', '/'}) {
      std::string text(19, 'Q');
      text[at] = good;
      EXPECT_TRUE(is_plain_json_text(text)) << at << " " << good;
    }
  }
  for (const auto& c : cases) {
    EXPECT_EQ(json_string_text(c.text), c.json) << c.text;
    auto parsed = Json::parse(json_string_text(c.text), nullptr, false);
    EXPECT_TRUE(parsed.is_string()) << c.text;
  }
}

}  // namespace
