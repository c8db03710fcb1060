// A "safetensors" weights file mapped into memory. The tensors borrow the
// mapping (nothing is copied); the mapping lives as long as any of them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "semantic_search/tensor.hpp"
#include "utils/result.hpp"

namespace semantic_search {

class SafeTensors {
 public:
  // Maps the file and reads its header. Tensors of types other than F32 and
  // I64 are listed under their type but cannot be used as weights.
  static utils::Result<SafeTensors> open(const std::string& path);

  bool contains(const std::string& name) const { return tensors_.count(name) != 0; }
  // The named tensor as 32-bit floats with the expected shape.
  utils::Result<Tensor> f32(const std::string& name, const std::vector<int64_t>& expected_shape) const;
  std::size_t size() const { return tensors_.size(); }

 private:
  struct Entry {
    std::string dtype;
    std::vector<int64_t> shape;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::shared_ptr<const void> mapping_;
  const unsigned char* data_ = nullptr;  // first byte after the header
  std::map<std::string, Entry> tensors_;
  std::string path_;
};

}  // namespace semantic_search
