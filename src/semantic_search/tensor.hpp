// A small dense tensor of 32-bit floats (plus the few integer types the
// model's inputs and weight files carry), row-major and contiguous. A tensor
// either owns its values or borrows them from a longer-lived owner (a
// memory-mapped weights file), which it keeps alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace semantic_search {

enum class DType { F32, U8, U32, I64 };

const char* dtype_name(DType t);
std::size_t dtype_size(DType t);

class Tensor {
 public:
  Tensor() = default;

  // Copies `bytes` bytes of `data` into a new tensor; the size must match
  // the shape and element type.
  static utils::Result<Tensor> from_data(const void* data, std::size_t bytes, std::vector<int64_t> shape, DType dtype);
  static utils::Result<Tensor> from_f32(std::vector<float> values, std::vector<int64_t> shape);
  // Borrows `data` (which `owner` keeps alive); nothing is copied.
  static Tensor borrow(const void* data, std::vector<int64_t> shape, DType dtype, std::shared_ptr<const void> owner);
  static Tensor zeros(std::vector<int64_t> shape);

  const std::vector<int64_t>& shape() const { return shape_; }
  DType dtype() const { return dtype_; }
  std::size_t rank() const { return shape_.size(); }
  int64_t dim(std::size_t i) const { return shape_[i]; }
  int64_t elements() const;

  const void* raw() const { return data_; }
  // The values of an F32 tensor.
  const float* f32() const { return static_cast<const float*>(data_); }
  // Writable values; only for tensors that own their storage.
  float* mutable_f32();

  // Reorders the axes: `dims` is a permutation of 0..rank-1.
  utils::Result<Tensor> permute(const std::vector<int>& dims) const;
  // The values as 32-bit floats (a copy; any element type).
  utils::Result<Tensor> to_f32() const;
  // x * mul + add for every value of an F32 tensor.
  utils::Result<Tensor> affine(double mul, double add) const;
  // The same values under another shape of the same size (shares storage).
  utils::Result<Tensor> reshape(std::vector<int64_t> shape) const;
  // Stacks tensors of one shape and type into a new leading axis.
  static utils::Result<Tensor> stack(const std::vector<Tensor>& parts);
  // All values as a flat list of floats (F32 tensors only).
  utils::Result<std::vector<float>> to_vec_f32() const;

  // The values as a nested bracketed list, a line break, then
  // "Tensor[<shape>, <type>]", e.g. "[[0.5, -1]]\nTensor[[1, 2], f32]".
  std::string to_string() const;

 private:
  std::vector<int64_t> shape_;
  DType dtype_ = DType::F32;
  std::shared_ptr<const void> owner_;
  const void* data_ = nullptr;
  bool owned_ = false;
};

std::string shape_text(const std::vector<int64_t>& shape);

}  // namespace semantic_search
