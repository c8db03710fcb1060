// The image tests' main: an application handle whose resource folder holds
// a link to the built DNG helper, so that a test can take it away.
#include <gtest/gtest.h>

#include <filesystem>

#include "image_test_env.hpp"
#include "platform/app.hpp"
#include "support/test_support.hpp"
#include "main/app_handle.hpp"

namespace image_test_env {
std::filesystem::path resource_dir;
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing_support::TempDir data("korvel-image-data");
  testing_support::TempDir resources("korvel-image-res");
  image_test_env::resource_dir = resources.path();
  std::filesystem::create_symlink(testing_support::binary_dir() / "bin" / "image_base64",
                                  resources.path() / "image_base64");
  korvel::set_app_handle(platform::make_detached_app(data.path(), resources.path()));
  return RUN_ALL_TESTS();
}
