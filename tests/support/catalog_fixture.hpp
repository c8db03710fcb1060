// A small real catalog shared by the query tests: a few folders, images
// with ratings, flags, labels, keywords and EXIF/IPTC values.
#pragma once

#include <gtest/gtest.h>

#include "support/catalog_environment.hpp"

namespace {

// Folders (id, parent, path):
//   1 -     /photos            image 7
//   2 1     /photos/2023       images 1, 2
//   3 2     /photos/2023/a     image 3
//   4 3     /photos/2023/a/deep image 4
//   5 1     /photos/2023-extra image 5
//   6 1     /photos/100%_x     image 6
//   7 2     /photos/2023/B     (empty)
//   8 -     /other             image 8
const char* kCatalog = R"SQL(
insert into folder (id, name, path, parent_id) values
  (1, 'photos', '/photos', null), (2, '2023', '/photos/2023', 1), (3, 'a', '/photos/2023/a', 2),
  (4, 'deep', '/photos/2023/a/deep', 3), (5, '2023-extra', '/photos/2023-extra', 1),
  (6, '100%_x', '/photos/100%_x', 1), (7, 'B', '/photos/2023/B', 2), (8, 'other', '/other', null);
insert into library_file (id, original_file_name, base_name, extension, file_created_time, image_path,
                          source_image_path, folder_id) values
  (1, 'b.jpg', 'b', 'jpg', '2023-01-02T00:00:00.000Z', '/photos/2023/b.jpg', '/src/b.jpg', 2),
  (2, 'A.png', 'A', 'png', null, '/photos/2023/A.png', '/src/A.png', 2),
  (3, 'c.JPG', 'c', 'JPG', null, '/photos/2023/a/c.JPG', '/src/c.JPG', 3),
  (4, '0.jpg', '0', 'jpg', null, '/photos/2023/a/deep/0.jpg', '/src/0.jpg', 4),
  (5, 'e.jpg', 'e', 'jpg', null, '/photos/2023-extra/e.jpg', '/src/e.jpg', 5),
  (6, 'f.jpg', 'f', 'jpg', null, '/photos/100%_x/f.jpg', '/src/f.jpg', 6),
  (7, 'g.jpg', 'g', 'jpg', null, '/photos/g.jpg', '/src/g.jpg', 1),
  (8, 'h.jpg', 'h', 'jpg', null, '/other/h.jpg', '/src/h.jpg', 8);
-- Image ids differ from their file ids, so a mix-up shows.
insert into image (id, library_file_id, rating, flag, color_label, capture_time, file_width, file_height) values
  (11, 1, 3, 'picked', 'red', '2023-01-02', 640, 480),
  (12, 2, 5, 'rejected', 'none', '2023-01-01', 10, 20),
  (13, 3, 0, 'unpicked', 'blue', '2023-03-01', 0, 0),
  (14, 4, 1, 'picked', 'none', '2022-12-31', 0, 0),
  (15, 5, 4, 'unpicked', 'red', null, 0, 0),
  (16, 6, 2, 'unpicked', 'none', null, 0, 0),
  (17, 7, 2, 'unpicked', 'none', null, 0, 0),
  (18, 8, 2, 'unpicked', 'none', null, 0, 0);
insert into tag (image_id, tag_name) values
  (11, 'sun'), (11, 'beach'), (13, 'Sunflower'), (14, 'moon'), (15, 'sun');
insert into exif (image_id, camera_make, date_year) values
  (11, 'Canon', '2023'), (12, null, '2023'), (13, '', '2023'), (14, 'Nikon', '2022'), (15, 'Canon', '2023'),
  (16, 'Canon', null), (17, 'Leica', null), (18, 'Leica', null);
insert into iptc (image_id, title, city) values
  (11, 'Sunset', 'Oslo'), (12, null, null), (13, 'Field', null), (14, null, null), (15, null, null),
  (16, null, null), (17, null, null), (18, null, null);
)SQL";

// Adds the rows above to the empty catalog that the base class opens, once for the whole test
// program. Tests therefore share the data, and one that changes rows changes them for the tests
// that run later.
class Catalog : public testing_support::CatalogEnvironment {
 public:
  Catalog() : CatalogEnvironment("korvel-queries") {}
  void SetUp() override {
    // Must come first: it creates the folder and opens the catalog whose write pool is used next.
    CatalogEnvironment::SetUp();
    auto st = db::get_write_pool().acquire();
    // A fatal failure here makes GoogleTest skip the tests, so none of them runs against a catalog
    // without its rows.
    ASSERT_TRUE(st.ok()) << st.error().display;
    // The script goes in as one text of several statements. Rows that others refer to come first:
    // folders before files, files before images, images before their tags, EXIF and IPTC values.
    auto done = (*st)->execute_script(kCatalog);
    ASSERT_TRUE(done.ok()) << done.error().display;
  }
};
// The initializer registers the environment before main runs, and GoogleTest then owns and deletes
// the object. Because the variable sits in an unnamed namespace in a header, each source file that
// includes it registers an environment of its own, so a test program should include it from a
// single source file.
const auto* const env = ::testing::AddGlobalTestEnvironment(new Catalog);

}  // namespace
