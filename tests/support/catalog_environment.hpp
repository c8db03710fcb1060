// A catalog of the test program's own: a fresh data folder holding the
// catalog and the vector index, opened before the first test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "db/db.hpp"
#include "semantic_search/vector_index.hpp"
#include "support/test_support.hpp"

namespace testing_support {

class CatalogEnvironment : public ::testing::Environment {
 public:
  // `before` runs on the fresh temporary folder before the catalog opens
  // (for a process-wide handle the code under test reads).
  explicit CatalogEnvironment(std::string prefix, std::function<void(const TempDir&)> before = {})
      : prefix_(std::move(prefix)), before_(std::move(before)) {}
  void SetUp() override {
    dir_ = std::make_unique<TempDir>(prefix_);
    std::filesystem::create_directories(data_dir());
    if (before_) before_(*dir_);
    db::init(data_dir());
    semantic_search::set_index_folder(data_dir());
  }
  const TempDir& dir() const { return *dir_; }
  std::filesystem::path data_dir() const { return dir_->path() / "data"; }

 private:
  std::string prefix_;
  std::function<void(const TempDir&)> before_;
  std::unique_ptr<TempDir> dir_;
};

// Registers a catalog environment for the test program (once, at namespace
// scope).
inline CatalogEnvironment* add_catalog_environment(std::string prefix,
                                                   std::function<void(const TempDir&)> before = {}) {
  return static_cast<CatalogEnvironment*>(
      ::testing::AddGlobalTestEnvironment(new CatalogEnvironment(std::move(prefix), std::move(before))));
}

}  // namespace testing_support
