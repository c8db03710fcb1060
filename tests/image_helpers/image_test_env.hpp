#pragma once

#include <filesystem>

namespace image_test_env {
// The resource folder of the tests' application handle.
extern std::filesystem::path resource_dir;
}  // namespace image_test_env
