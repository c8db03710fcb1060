/*
 * Pins down which file names count as images and which also count as camera raw files, going by
 * the name alone, since none of these files is created. A table holds the edge cases, and a second
 * test puts a list of raw extensions, in lower and upper case, through both predicates. In both
 * tests a raw name is expected to be an image too.
 */
#include <gtest/gtest.h>

#include "image_helpers/image_helpers.hpp"

namespace {

using image_helpers::is_image_file;
using image_helpers::is_raw_image;

struct Case {
  const char* name;
  bool image;
  bool raw;
};

TEST(Recognition, FileNamesTable) {
  // Only the last extension counts: archive.gz.jpg is an image, archive.jpg.gz is not. A dot that
  // opens the name starts no extension, so .jpg fails while .hidden.PNG passes.
  const Case cases[] = {
      {"photo.JPG", true, false},
      {"photo.Jpeg", true, false},
      {"x.HEIF", true, false},
      {"y.AvIf", true, false},
      {"a.png", true, false},
      {"b.bmp", true, false},
      {"c.gif", true, false},
      {"d.ico", true, false},
      {"e.tiff", true, false},
      {"f.webp", true, false},
      {"g.heic", true, false},
      {"z.tif", false, false},
      {"a.jfif", false, false},
      {"b.heics", false, false},
      {"c.cr3", false, false},
      {"IMG_0001.DNG", true, true},
      {"IMG_0001.3FR", true, true},
      {"IMG_0001.raw1", false, false},
      {"x.nef", true, true},
      {"x.ARI", true, true},
      {"x.cr2", true, true},
      {".jpg", false, false},
      {"photo.", false, false},
      {"photo", false, false},
      {"archive.jpg.gz", false, false},
      {"archive.gz.jpg", true, false},
      {"dir/..", false, false},
      {"dir.jpg/photo", false, false},
      {"/some/dir.d/img.NEF", true, true},
      {"", false, false},
      {"notes.txt", false, false},
      {"x.jp", false, false},
      {"x.jpgg", false, false},
      {".hidden.PNG", true, false},
      {"x.\xC3\xA9pg", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_image_file(c.name), c.image) << c.name;
    EXPECT_EQ(is_raw_image(c.name), c.raw) << c.name;
  }
}

TEST(Recognition, EveryRawExtensionIsAnImage) {
  for (const char* ext : {"raf", "cr2", "mrw", "arw", "srf", "sr2", "mef", "orf", "srw", "erf", "kdc", "dcs",
                          "rw2", "dcr", "dng", "pef", "crw", "raw", "iiq", "3rf", "nrw", "nef", "mos", "ari"}) {
    std::string upper = ext;
    // toupper is undefined for negative char values, hence the cast first.
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& e : {std::string(ext), upper}) {
      EXPECT_TRUE(is_raw_image("a." + e)) << e;
      EXPECT_TRUE(is_image_file("a." + e)) << e;
    }
  }
}

}  // namespace
