// Exporting images: formats, sizes, conflicts, failures and progress, on
// image files written by the tests and a real catalog.
#include <gtest/gtest.h>

#include <mutex>

#include "support/core_test_support.hpp"
#include "export_test_support.hpp"
#include "image_fixtures.hpp"
#include "main/commands.hpp"
#include "support/test_support.hpp"
#include "main/app_handle.hpp"
#include "image_helpers/export_internal.hpp"

#include <libraw/libraw.h>

namespace {

namespace fs = std::filesystem;
using export_testing::add_image;
using export_testing::decode;
using export_testing::image_of;
using export_testing::listing;
using export_testing::run;
using image_helpers::ExportError;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Works on its own copy of the patch. Indexing creates exportLocation when the patch has none and
// otherwise adds folderPath beside what is there, so a case can set existingFileAction and still
// go through here.
Json to(const fs::path& folder, Json patch = Json::object()) {
  patch["exportLocation"]["folderPath"] = folder.string();
  return patch;
}

// Puts one message on each line for the assertion output; with no errors the result is empty.
std::string messages(const std::vector<ExportError>& errors) {
  std::string s;
  for (const auto& e : errors) s += e.error_message + "\n";
  return s;
}

TEST(ExportFormats, EveryWrittenFormatDecodesBackAtTheFittedSize) {
  TempDir dir;
  const fs::path src = dir / "src/photo.png";
  fs::create_directories(src.parent_path());
  fixtures::write_png(src, fixtures::quadrants(64, 48));
  struct Case {
    const char* format;
    const char* file;
  };
  // The file name is spelled out because the extension does not always follow the format's name:
  // jpeg_xl is written as .jxl.
  const Case cases[] = {{"jpeg", "photo.jpeg"}, {"png", "photo.png"},    {"tiff", "photo.tiff"},
                        {"webp", "photo.webp"}, {"avif", "photo.avif"},  {"heic", "photo.heic"},
                        {"heif", "photo.heif"}, {"jpeg_xl", "photo.jxl"}};
  for (const auto& c : cases) {
    // A folder for each format lets the listing check at the end of the loop see that format's
    // output alone.
    const fs::path out = dir / c.format;
    // The long edge goes from 64 to 32, a scale of one half, so 48 must become 24.
    auto errors = run({image_of(src)},
                      to(out, {{"fileSettings", {{"imageFormat", c.format}, {"quality", 90}}},
                               {"imageSizing",
                                {{"resizeEnabled", true}, {"resizeToFit", "long_edge"}, {"resizeSize", 32}}}}));
    EXPECT_TRUE(errors.empty()) << c.format << ": " << messages(errors);
    const auto d = decode(out / c.file);
    EXPECT_EQ(d.width, 32u) << c.format;
    EXPECT_EQ(d.height, 24u) << c.format;
    // The wrong size has already been recorded as a failure. Skipping the rest avoids sampling
    // colours from an image that may not have been decoded, and the remaining formats are still
    // tried.
    if (d.width != 32) continue;
    // The picture survives: red top left, white bottom right.
    EXPECT_TRUE(fixtures::near(fixtures::quadrant_colour(d.pixels, d.width, d.height, d.channels, 0), fixtures::kRed))
        << c.format;
    EXPECT_TRUE(fixtures::near(fixtures::quadrant_colour(d.pixels, d.width, d.height, d.channels, 3), fixtures::kWhite))
        << c.format;
    EXPECT_EQ(listing(out), std::vector<std::string>{c.file}) << c.format << ": no temporary file is left";
  }
}

// The sources are good PNG files, so the chosen format is the only cause of failure. Every image
// must get its own error, in the order given and under its own id.
TEST(ExportFormats, PsdAndDngFailEveryImageBeforeWritingAnything) {
  TempDir dir;
  const fs::path a = dir / "src/a.png", b = dir / "src/b.png";
  fs::create_directories(a.parent_path());
  fixtures::write_png(a, fixtures::quadrants(8, 8));
  fixtures::write_png(b, fixtures::quadrants(8, 8));
  for (const char* format : {"psd", "dng"}) {
    // The target is two levels deep, so the last check can look at the parent and catch even a
    // partly created path.
    const fs::path out = dir / format / "sub";
    auto errors = run({image_of(a, 1), image_of(b, 2)}, to(out, {{"fileSettings", {{"imageFormat", format}}}}));
    ASSERT_EQ(errors.size(), 2u) << format;
    EXPECT_EQ(errors[0].image_id, 1u);
    EXPECT_EQ(errors[1].image_id, 2u);
    // Calling rfind with position 0 tests for a prefix: a match can only start at the beginning.
    // The reason after the dash is left open.
    EXPECT_EQ(errors[0].error_message.rfind("Error saving image \"" + a.string() + "\" - ", 0), 0u)
        << errors[0].error_message;
    EXPECT_FALSE(fs::exists(dir / format)) << "not even the folder is created";
  }
}

// Each row exports one source as PNG and compares the decoded size. The sources are 400 × 300 or
// its upright counterpart, so each result can be worked out by hand.
TEST(ExportSizes, ExportedFilesHaveTheFittedSize) {
  TempDir dir;
  const fs::path jpeg = dir / "src/land.jpg", turned = dir / "src/turned.jpg", png = dir / "src/p.png",
                 portrait = dir / "src/portrait.png";
  fs::create_directories(jpeg.parent_path());
  fixtures::write_jpeg(jpeg, fixtures::quadrants(400, 300));
  fixtures::write_jpeg(turned, fixtures::quadrants(400, 300), 6);  // shown 300 × 400
  fixtures::write_png(png, fixtures::quadrants(400, 300));
  fixtures::write_png(portrait, fixtures::quadrants(300, 400));
  // Here sizing is the imageSizing part of the form, with fields left out keeping the page's
  // defaults, and w and h are the expected pixels after orientation and rounding.
  struct Case {
    const char* what;
    fs::path source;
    Json sizing;
    uint32_t w, h;
  };
  // Sides are scaled together and rounded to the nearest pixel. Short edge 200: 400 × 200/300 =
  // 266.7, so 267. Megapixels 0.03: 30,000 of 120,000 pixels is a quarter, so each side halves. A
  // 100 × 50 box: the tighter ratio is 50/300, so the width is 66.7, or 67. Half an inch at 100
  // pixels per cm: 0.5 × 2.54 × 100 = 127, and the height 95.25 becomes 95. One cm at 254 ppi is
  // 100 pixels. Rows that leave the box at its default 1000 × 1000 show that a smaller image is
  // not enlarged.
  const Case cases[] = {
      {"resize off", jpeg, {{"resizeEnabled", false}, {"resizeWidth", 10}}, 400, 300},
      {"long edge", jpeg, {{"resizeToFit", "long_edge"}, {"resizeSize", 200}}, 200, 150},
      {"short edge", jpeg, {{"resizeToFit", "short_edge"}, {"resizeSize", 200}}, 267, 200},
      {"width and height", jpeg, {{"resizeWidth", 100}, {"resizeHeight", 100}}, 100, 75},
      {"no enlarging", png, {{"resizeToFit", "dimensions"}}, 400, 300},
      {"megapixels", png, {{"resizeToFit", "megapixels"}, {"resizeSizeMegapixels", 0.03}}, 200, 150},
      {"pixels",
       png,
       {{"resizeToFit", "pixels"}, {"resizeWidth", 100}, {"resizeHeight", 50}, {"resizeIn", "cms"}},
       67,
       50},
      {"half an inch at 100 pixels per cm",
       png,
       {{"resizeToFit", "long_edge"},
        {"resizeSize", 0.5},
        {"resizeIn", "inches"},
        {"resizeResolution", 100},
        {"resizeResolutionIn", "pixels_per_cm"}},
       127,
       95},
      {"long edge of the upright image", turned, {{"resizeToFit", "long_edge"}, {"resizeSize", 200}}, 150, 200},
      {"short edge of the upright image", turned, {{"resizeToFit", "short_edge"}, {"resizeSize", 150}}, 150, 200},
      {"long edge, portrait", portrait, {{"resizeToFit", "long_edge"}, {"resizeSize", 200}}, 150, 200},
      {"short edge, portrait", portrait, {{"resizeToFit", "short_edge"}, {"resizeSize", 200}}, 200, 267},
      {"an inch at 240 ppi", png, {{"resizeToFit", "long_edge"}, {"resizeSize", 1}, {"resizeIn", "inches"}}, 240, 180},
      {"a cm at 254 ppi",
       png,
       {{"resizeToFit", "long_edge"}, {"resizeSize", 1}, {"resizeIn", "cms"}, {"resizeResolution", 254}},
       100,
       75},
      {"width and height never enlarge", png, {{"resizeToFit", "width_and_height"}}, 400, 300},
      {"dimensions", png, {{"resizeToFit", "dimensions"}, {"resizeWidth", 100}, {"resizeHeight", 50}}, 67, 50},
      {"pixels ignore the unit",
       png,
       {{"resizeToFit", "pixels"}, {"resizeWidth", 100}, {"resizeHeight", 100}, {"resizeIn", "inches"}},
       100,
       75},
      {"negative size: no limit", png, {{"resizeToFit", "long_edge"}, {"resizeSize", -5}}, 400, 300},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Many rows share a source and so an output name; separate folders keep one row's file from
    // meeting another's.
    const fs::path out = dir / ("out" + std::to_string(n++));
    Json sizing = c.sizing;
    // The page's form has resizing off, so without this the rows would come out at full size. The
    // "resize off" row brings its own false, which must survive.
    if (!sizing.contains("resizeEnabled")) sizing["resizeEnabled"] = true;
    auto errors = run({image_of(c.source)},
                      to(out, {{"fileSettings", {{"imageFormat", "png"}}}, {"imageSizing", sizing}}));
    // Stops the whole test, since the decode below needs the file that a failed export would not
    // have written.
    ASSERT_TRUE(errors.empty()) << c.what << ": " << messages(errors);
    const auto d = decode(out / (c.source.stem().string() + ".png"));
    EXPECT_EQ(d.width, c.w) << c.what;
    EXPECT_EQ(d.height, c.h) << c.what;
  }
}

// Three separate checks share the folder: a turned JPEG comes out upright, alpha depends on the
// output format, and quality 0 behaves as 1.
TEST(ExportPixels, OrientationAlphaAndQuality) {
  TempDir dir;
  fs::create_directories(dir / "src");
  const fs::path turned = dir / "src/turned.jpg";
  fixtures::write_jpeg(turned, fixtures::quadrants(64, 48), 6);
  // Upright as thumbnails show it: the codec's orientation applied to the
  // stored pixels.
  auto stored = image_helpers::decode_file(turned, image_helpers::ImageFormat::Jpeg);
  ASSERT_TRUE(stored.ok());
  const auto upright = image_helpers::to_rgb8(image_helpers::apply_orientation(*stored, 6));
  // PNG output adds no second JPEG loss, so differences from the reference come from decoding and
  // turning alone. The stored 64 × 48 must become 48 × 64.
  ASSERT_TRUE(run({image_of(turned)}, to(dir / "o", {{"fileSettings", {{"imageFormat", "png"}}}})).empty());
  const auto o = decode(dir / "o/turned.png");
  ASSERT_EQ(o.width, 48u);
  ASSERT_EQ(o.height, 64u);
  // Colours are compared by quadrant and with a tolerance, not byte by byte, because the output
  // may have a channel count other than the reference's 3. A wrong turn or a mirroring would move
  // the colours to other quadrants.
  for (int q = 0; q < 4; ++q)
    EXPECT_TRUE(fixtures::near(fixtures::quadrant_colour(o.pixels, 48, 64, o.channels, q),
                               fixtures::quadrant_colour(upright.pixels, 48, 64, 3, q)))
        << "quadrant " << q;

  // Transparency: dropped by JPEG, kept by PNG.
  const fs::path clear = dir / "src/clear.png";
  fixtures::write_png(clear, fixtures::quadrants(16, 16), true);
  // Both exports go to the same folder without a conflict, because clear.jpeg and clear.png differ
  // in extension.
  ASSERT_TRUE(run({image_of(clear)}, to(dir / "a")).empty());
  ASSERT_TRUE(run({image_of(clear)}, to(dir / "a", {{"fileSettings", {{"imageFormat", "png"}}}})).empty());
  EXPECT_EQ(decode(dir / "a/clear.jpeg").channels, 3);
  const auto kept = decode(dir / "a/clear.png");
  ASSERT_EQ(kept.channels, 4);
  auto source = decode(clear);
  // PNG is lossless and nothing is resized here, so every byte must match, alpha included.
  EXPECT_EQ(kept.pixels, source.pixels);

  // Quality 0 is quality 1.
  const fs::path photo = dir / "src/photo.jpg";
  fixtures::write_jpeg(photo, fixtures::quadrants(64, 48));
  ASSERT_TRUE(run({image_of(photo)}, to(dir / "q0", {{"fileSettings", {{"quality", 0}}}})).empty());
  ASSERT_TRUE(run({image_of(photo)}, to(dir / "q1", {{"fileSettings", {{"quality", 1}}}})).empty());
  ASSERT_TRUE(run({image_of(photo)}, to(dir / "q90", {{"fileSettings", {{"quality", 90}}}})).empty());
  // Comparing whole files works only as long as the encoder puts nothing variable, such as a time,
  // into its output.
  EXPECT_TRUE(read_file(dir / "q0/photo.jpeg") == read_file(dir / "q1/photo.jpeg"));
  // Guards the check above: if quality never reached the encoder, the files for 0 and 1 would be
  // equal as well, but so would the one for 90.
  EXPECT_LT(read_file(dir / "q1/photo.jpeg").size(), read_file(dir / "q90/photo.jpeg").size());
}

TEST(ExportDecoding, RawHeicAndUndecodableSources) {
  TempDir dir;
  fs::create_directories(dir / "src");
  // A raw file is developed from its 64 × 64 sensor data, not taken from
  // its 40 × 30 preview.
  const fs::path raw = dir / "src/shot.dng";
  const auto preview = fixtures::quadrants(40, 30);
  fixtures::write_dng(raw, &preview);
  auto errors = run({image_of(raw)}, to(dir / "r", {{"fileSettings", {{"imageFormat", "png"}}}}));
  ASSERT_TRUE(errors.empty()) << messages(errors);
  const auto developed = decode(dir / "r/shot.png");
  // A lower bound leaves room for a few edge pixels lost in developing, yet the 40 × 30 preview
  // could not pass it.
  EXPECT_GE(developed.width, 60u);
  EXPECT_GE(developed.height, 60u);

  // An upper-case HEIC extension still goes through libheif.
  const fs::path heic = dir / "src/IMG_1.HEIC";
  fixtures::write_heif(heic, fixtures::quadrants(64, 48), false);
  errors = run({image_of(heic)}, to(dir / "h", {{"fileSettings", {{"imageFormat", "png"}}}}));
  ASSERT_TRUE(errors.empty()) << messages(errors);
  EXPECT_EQ(decode(dir / "h/IMG_1.png").width, 64u);

  struct Case {
    const char* file;
    std::string bytes;
  };
  // Covers an unknown extension, a JPEG cut off after three bytes, text under a raw and a HEIC
  // extension, and a file that is not there.
  const Case broken[] = {{"unknown.xyz", "data"},
                         {"truncated.jpg", std::string("\xFF\xD8\xFF")},
                         {"garbage.nef", "not a raw file at all"},
                         {"garbage.heic", "not a heic file"},
                         {"missing.png", ""}};
  for (const auto& c : broken) {
    const fs::path p = dir / "src" / c.file;
    // Empty bytes mean that the file is never created, which is how missing.png gets its case.
    if (!c.bytes.empty()) write_file(p, c.bytes);
    auto e = run({image_of(p, 7)}, to(dir / "b"));
    ASSERT_EQ(e.size(), 1u) << c.file;
    EXPECT_EQ(e[0].image_id, 7u);
    // The message must start with the full source path, so each failure can be told apart; the
    // quoted reason that follows may vary by decoder.
    EXPECT_EQ(e[0].error_message.rfind("Error opening image \"" + p.string() + "\" \"", 0), 0u) << e[0].error_message;
  }
  // All the cases above aimed at this folder, so it must not be created before a source has been
  // decoded.
  EXPECT_FALSE(fs::exists(dir / "b"));
}

// A raw file shot turned or mirrored (every orientation tag) is developed
// into the very bytes LibRaw's own turned output has, for a sensor that is
// wider than high and whose pixels all differ.
TEST(ExportDecoding, TurnedRawFilesComeOutAsLibRawTurnsThem) {
  TempDir dir;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    const fs::path raw = dir / ("turned-" + std::to_string(orientation) + ".dng");
    fixtures::write_sensor_dng(raw, 96, 64, orientation);
    // Calls the decoding step directly. With no encoder in between, the pixels can be compared
    // byte for byte.
    auto ours = image_helpers::export_detail::decode_for_export(raw, {});
    ASSERT_TRUE(ours) << ours.error().display;

    // The reference runs LibRaw's own steps, and their order is fixed: open, unpack, process, then
    // copy the result to memory. Each one needs the state left by the one before.
    LibRaw reference;
    // Eight bits per channel matches the byte buffer that the result is compared with.
    reference.imgdata.params.output_bps = 8;
    ASSERT_EQ(reference.open_file(raw.c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(reference.unpack(), LIBRAW_SUCCESS);
    ASSERT_EQ(reference.dcraw_process(), LIBRAW_SUCCESS);
    int err = 0;
    // LibRaw allocates this image separately and leaves it to the caller, so it has to be released
    // with dcraw_clear_mem. The checks up to that call are EXPECTs, which do not return early.
    libraw_processed_image_t* theirs = reference.dcraw_make_mem_image(&err);
    ASSERT_TRUE(theirs) << err;
    EXPECT_EQ(ours->image.width, theirs->width);
    EXPECT_EQ(ours->image.height, theirs->height);
    EXPECT_TRUE(ours->image.data == std::vector<uint8_t>(theirs->data, theirs->data + theirs->data_size));
    LibRaw::dcraw_clear_mem(theirs);
  }
}

TEST(ExportConflicts, ExistingTargets) {
  TempDir dir;
  fs::create_directories(dir / "src");
  const fs::path photo = dir / "src/IMG_0001.jpg";
  fixtures::write_jpeg(photo, fixtures::quadrants(32, 24));
  const std::string old_bytes = "an older file";
  struct Case {
    const char* action;
    const char* format;
    std::vector<std::string> existing;
    std::vector<std::string> after;  // the folder after the export
    const char* written;             // the file the export wrote ("" = none)
  };
  // The after lists are compared in order and stand in byte order, where "-" comes before ".",
  // hence IMG_0001-1.jpeg ahead of IMG_0001.jpeg. With both the plain name and -1 taken, the new
  // name is -2. Format "original" keeps the source's .jpg extension. Through this path
  // ask_what_to_do has the same outcome as overwriting.
  const Case cases[] = {
      {"overwrite_without_warning", "jpeg", {"IMG_0001.jpeg"}, {"IMG_0001.jpeg"}, "IMG_0001.jpeg"},
      {"ask_what_to_do", "jpeg", {"IMG_0001.jpeg"}, {"IMG_0001.jpeg"}, "IMG_0001.jpeg"},
      {"skip", "jpeg", {"IMG_0001.jpeg"}, {"IMG_0001.jpeg"}, ""},
      {"choose_new_name",
       "jpeg",
       {"IMG_0001.jpeg", "IMG_0001-1.jpeg"},
       {"IMG_0001-1.jpeg", "IMG_0001-2.jpeg", "IMG_0001.jpeg"},
       "IMG_0001-2.jpeg"},
      {"overwrite_without_warning", "original", {"IMG_0001.jpg"}, {"IMG_0001.jpg"}, "IMG_0001.jpg"},
      {"choose_new_name", "original", {"IMG_0001.jpg"}, {"IMG_0001-1.jpg", "IMG_0001.jpg"}, "IMG_0001-1.jpg"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path out = dir / ("out" + std::to_string(n++));
    for (const auto& e : c.existing) write_file(out / e, old_bytes);
    auto errors = run({image_of(photo)}, to(out, {{"exportLocation", {{"existingFileAction", c.action}}},
                                                  {"fileSettings", {{"imageFormat", c.format}}}}));
    // A skipped image is not an error either, so the list must be empty for every action.
    EXPECT_TRUE(errors.empty()) << c.action << ": " << messages(errors);
    EXPECT_EQ(listing(out), c.after) << c.action << " " << c.format;
    for (const auto& name : listing(out)) {
      // For "skip" the written name is empty and matches nothing, so the existing file falls to
      // the else branch and must still hold its old bytes.
      if (name == c.written) {
        // "original" must give an exact copy of the source. For other formats a successful decode
        // at width 32 proves the replacement, as the old text is not an image.
        if (std::string(c.format) == "original") EXPECT_TRUE(read_file(out / name) == read_file(photo)) << c.action;
        else EXPECT_EQ(decode(out / name).width, 32u) << c.action;
      } else {
        EXPECT_TRUE(read_file(out / name) == old_bytes) << c.action << ": " << name << " is left as it was";
      }
    }
  }
}

// The broken image stands in the middle, so the test shows that the export goes on after a failure
// and that the failed image still counts towards progress.
TEST(ExportCommand, OneBrokenImageAmongThreeWithProgressBeforeTheReply) {
  TempDir dir;
  fs::create_directories(dir / "src");
  for (const char* name : {"a.jpg", "c.jpg"}) fixtures::write_jpeg(dir / "src" / name, fixtures::quadrants(32, 24));
  // Starts with JPEG marker bytes, but no image follows. The space also ends the hex escape;
  // without it the b of "broken" would be read as another hex digit.
  write_file(dir / "src/b.jpg", "\xFF\xD8\xFF\xE0 broken");
  const int64_t a = add_image(dir / "src/a.jpg"), b = add_image(dir / "src/b.jpg"), c = add_image(dir / "src/c.jpg");

  // The listener and the reply handler both append to the log, possibly from other threads, so the
  // mutex guards every access and the log keeps their relative order.
  std::mutex mu;
  std::vector<std::string> log;
  const auto listener = korvel::app_handle().listen("export-progress", [&](const Json& payload) {
    std::lock_guard lock(mu);
    log.push_back(payload.dump());
  });
  PendingCall pending;
  platform::CommandCall call;
  call.name = "export_images";
  call.args = {{"imageIds", {a, b, c}}, {"exportSettings", export_testing::form(to(dir / "out"))}};
  auto inner = pending.handle();
  // Wraps the real reply handle to log the moment of the reply. The entry is added before the
  // reply is passed on, so the waiting test cannot wake and read the log without it. The shared
  // pointer keeps the lambda copyable and lets it use the handle although its captures are const.
  call.reply = platform::ReplyHandle(
      [&, inner = std::make_shared<platform::ReplyHandle>(std::move(inner))](bool ok, const std::string& payload) {
        {
          // The inner block releases the mutex before the waiter is woken, since the test takes
          // the same mutex to read the log.
          std::lock_guard lock(mu);
          log.push_back("reply");
        }
        if (ok) inner->resolve(payload);
        else inner->reject(Json::parse(payload));
      });
  ASSERT_TRUE(command_dispatcher(call));
  auto answer = pending.wait();
  // The listener refers to the local log and mutex, so it has to be removed before they go out of
  // scope.
  korvel::app_handle().unlisten(listener);
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->payload : "no answer");
  const Json reply = answer->value();
  ASSERT_EQ(reply.size(), 1u) << reply;
  EXPECT_EQ(reply[0]["imageId"], b);
  // Pins the key order as well: imageId comes first, though errorMessage would precede it if the
  // keys were sorted.
  EXPECT_EQ(reply[0].begin().key(), "imageId");
  EXPECT_EQ(reply[0]["errorMessage"].get<std::string>().rfind("Error opening image ", 0), 0u);
  std::lock_guard lock(mu);
  // One event follows each of the three images, as a percentage: 100/3, 200/3, 100. The exact text
  // of the doubles is pinned, and "reply" at the end shows that no event comes after it.
  EXPECT_EQ(log, (std::vector<std::string>{"33.333333333333336", "66.66666666666667", "100.0", "reply"}));
  EXPECT_EQ(listing(dir / "out"), (std::vector<std::string>{"a.jpeg", "c.jpeg"}));
}

TEST(ExportCommand, RefusedRequestsWriteNothingAndSendNothing) {
  TempDir dir;
  fs::create_directories(dir / "src");
  fixtures::write_jpeg(dir / "src/a.jpg", fixtures::quadrants(8, 8));
  const int64_t a = add_image(dir / "src/a.jpg");
  // Atomic because an event may arrive on a thread other than the test's.
  std::atomic<int> events{0};
  const auto listener = korvel::app_handle().listen("export-progress", [&](const Json&) { ++events; });

  Json bad = export_testing::form(to(dir / "out"));
  // One above 255 would already be too large for a u8. The value must be refused, not wrapped or
  // clamped, although an in-range 0 is accepted and treated as 1.
  bad["fileSettings"]["quality"] = 300;
  auto refused = call("export_images", {{"imageIds", {a}}, {"exportSettings", bad}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value(),
            "invalid args `exportSettings` for command `export_images`: invalid value: integer "
            "`300`, expected u8");
  // A second command that takes the same settings must reject a value of the wrong type, and name
  // itself in the message.
  auto bare = call("export_output_paths", {{"imageIds", {a}}, {"exportSettings", "bare"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->value(),
            "invalid args `exportSettings` for command `export_output_paths`: invalid type: string "
            "\"bare\", expected struct ExportSettings");
  // A key that is absent altogether gets a message of its own, different from that for a wrong
  // type.
  auto missing = call("export_images", {{"imageIds", {a}}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->value(),
            "invalid args `exportSettings` for command `export_images`: command export_images "
            "missing required key exportSettings");

  // No images: an empty reply and no event.
  auto none = call("export_images",
                   {{"imageIds", Json::array()}, {"exportSettings", export_testing::form(to(dir / "out"))}});
  ASSERT_TRUE(none && none->ok);
  EXPECT_EQ(none->value(), Json::array());
  // An id without a catalog entry is dropped silently: the call succeeds with an empty list
  // instead of reporting an error for it.
  auto unknown = call("export_images",
                      {{"imageIds", {999999}}, {"exportSettings", export_testing::form(to(dir / "out"))}});
  ASSERT_TRUE(unknown && unknown->ok);
  EXPECT_EQ(unknown->value(), Json::array());
  korvel::app_handle().unlisten(listener);
  // Covers all five calls above, refused and empty alike. The folder check after it works the same
  // way, as every complete form here points to that folder.
  EXPECT_EQ(events.load(), 0);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
