/*
 * Builds, reshapes and prints dense row-major arrays whose bytes live behind a shared owner
 * handle. The factories check the shape against the data they are given, put the values in a new
 * store and pass it to borrow, which only records pointer, shape, type and owner; they then set
 * owned_ themselves. Permute, to_f32, affine and stack likewise write into a new store, while
 * reshape copies the handle and shares the bytes. Element offsets follow from the shape alone, so
 * no strides are kept.
 */
#include "semantic_search/tensor.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace semantic_search {

namespace {

// An empty shape counts as one element (a scalar) and a zero axis makes the count 0. from_data,
// from_f32 and reshape run valid_shape first, which keeps this product within int64_t.
int64_t count_of(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

bool valid_shape(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) return false;
    // Dividing the limit before multiplying keeps n itself from overflowing: with n = 2^30 and d =
    // 2^11 the quotient is 2^29, less than n, so the shape is refused. After a zero axis n stays 0
    // and later axes pass at any non-negative size.
    if (d > 0 && n > (int64_t{1} << 40) / d) return false;
    n *= d;
  }
  return true;
}

template <class T>
std::shared_ptr<std::vector<T>> owned_vector(std::size_t n) {
  return std::make_shared<std::vector<T>>(n);
}

double value_at(const void* data, DType t, int64_t i) {
  switch (t) {
    case DType::F32: return static_cast<const float*>(data)[i];
    case DType::U8: return static_cast<const uint8_t*>(data)[i];
    case DType::U32: return static_cast<const uint32_t*>(data)[i];
    // A double holds the other types exactly, but a 64-bit integer beyond 2^53 may be rounded
    // here.
    case DType::I64: return static_cast<double>(static_cast<const int64_t*>(data)[i]);
  }
  return 0;
}

void print_value(std::string& out, const void* data, DType t, int64_t i) {
  char buf[40];
  switch (t) {
    // Nine significant digits are enough to read back the same 32-bit float.
    case DType::F32: std::snprintf(buf, sizeof buf, "%.9g", static_cast<const float*>(data)[i]); break;
    case DType::U8: std::snprintf(buf, sizeof buf, "%u", unsigned(static_cast<const uint8_t*>(data)[i])); break;
    case DType::U32: std::snprintf(buf, sizeof buf, "%u", unsigned(static_cast<const uint32_t*>(data)[i])); break;
    case DType::I64:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(static_cast<const int64_t*>(data)[i]));
      break;
  }
  out += buf;
}

// pos is shared by the whole recursion and counts printed leaves, which matches row-major storage
// order, so no offset has to be computed. The rank must be at least 1; to_string prints scalars
// itself.
void print_nested(std::string& out, const Tensor& t, std::size_t axis, int64_t& pos) {
  out += '[';
  int64_t n = t.dim(axis);
  for (int64_t k = 0; k < n; ++k) {
    if (k) out += ", ";
    if (axis + 1 == t.rank()) print_value(out, t.raw(), t.dtype(), pos++);
    else print_nested(out, t, axis + 1, pos);
  }
  out += ']';
}

}  // namespace

const char* dtype_name(DType t) {
  switch (t) {
    case DType::F32: return "f32";
    case DType::U8: return "u8";
    case DType::U32: return "u32";
    case DType::I64: return "i64";
  }
  return "?";
}

std::size_t dtype_size(DType t) {
  switch (t) {
    case DType::F32: return 4;
    case DType::U8: return 1;
    case DType::U32: return 4;
    case DType::I64: return 8;
  }
  return 1;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

int64_t Tensor::elements() const { return count_of(shape_); }

utils::Result<Tensor> Tensor::from_data(const void* data, std::size_t bytes, std::vector<int64_t> shape, DType dtype) {
  if (!valid_shape(shape)) return utils::Error::text("invalid tensor shape " + shape_text(shape));
  // Shape [2, 3] of f32 wants 6 * 4 = 24 bytes; both too few and too many are refused.
  std::size_t want = static_cast<std::size_t>(count_of(shape)) * dtype_size(dtype);
  if (bytes != want)
    return utils::Error::text("tensor data of " + std::to_string(bytes) + " bytes does not fit shape " +
                              shape_text(shape) + " of " + dtype_name(dtype));
  auto store = owned_vector<unsigned char>(want);
  // An empty tensor may come with a null pointer, which memcpy must not be given.
  if (want) std::memcpy(store->data(), data, want);
  Tensor t = borrow(store->data(), std::move(shape), dtype, store);
  t.owned_ = true;
  return t;
}

utils::Result<Tensor> Tensor::from_f32(std::vector<float> values, std::vector<int64_t> shape) {
  if (!valid_shape(shape) || static_cast<int64_t>(values.size()) != count_of(shape))
    return utils::Error::text(std::to_string(values.size()) + " values do not fit shape " + shape_text(shape));
  // The data pointer is taken from the stored vector, after the move, so it belongs to the object
  // the tensor keeps alive.
  auto store = std::make_shared<std::vector<float>>(std::move(values));
  Tensor t = borrow(store->data(), std::move(shape), DType::F32, store);
  t.owned_ = true;
  return t;
}

// Checks neither shape nor size, so the caller must supply a matching pair. owned_ stays false,
// which makes mutable_f32 return null unless a factory sets it afterwards.
Tensor Tensor::borrow(const void* data, std::vector<int64_t> shape, DType dtype, std::shared_ptr<const void> owner) {
  Tensor t;
  t.shape_ = std::move(shape);
  t.dtype_ = dtype;
  t.data_ = data;
  t.owner_ = std::move(owner);
  return t;
}

Tensor Tensor::zeros(std::vector<int64_t> shape) {
  // Counted first, because the next statement moves the shape away. The shape must be one that
  // valid_shape accepts, since the result is unwrapped untested.
  auto n = static_cast<std::size_t>(count_of(shape));
  return std::move(from_f32(std::vector<float>(n, 0.0f), std::move(shape))).value();
}

float* Tensor::mutable_f32() { return owned_ && dtype_ == DType::F32 ? const_cast<float*>(f32()) : nullptr; }

utils::Result<Tensor> Tensor::permute(const std::vector<int>& dims) const {
  std::size_t r = rank();
  if (dims.size() != r)
    return utils::Error::text("permute: " + std::to_string(dims.size()) + " axes for rank " + std::to_string(r));
  std::vector<bool> seen(r, false);
  for (int d : dims) {
    // The range test comes before seen[d] is indexed. With r axes, all in range and none repeated,
    // dims must be a full permutation.
    if (d < 0 || static_cast<std::size_t>(d) >= r || seen[d]) return utils::Error::text("permute: invalid axes");
    seen[d] = true;
  }
  std::vector<int64_t> new_shape(r), src_stride(r);
  int64_t s = 1;
  // Strides count elements and are built from the last axis: shape [2, 3, 4] gives 12, 4, 1.
  for (std::size_t i = r; i-- > 0;) {
    src_stride[i] = s;
    s *= shape_[i];
  }
  for (std::size_t i = 0; i < r; ++i) new_shape[i] = shape_[dims[i]];
  std::size_t es = dtype_size(dtype_);
  int64_t n = elements();
  auto store = owned_vector<unsigned char>(static_cast<std::size_t>(n) * es);
  const auto* src = static_cast<const unsigned char*>(data_);
  std::vector<int64_t> idx(r, 0);
  for (int64_t k = 0; k < n; ++k) {
    int64_t off = 0;
    // Axis i of the result walks source axis dims[i]. With source [2, 3, 4] and dims {2, 0, 1} the
    // result is [4, 2, 3], and index {1, 0, 2} reads element 1*1 + 0*12 + 2*4 = 9.
    for (std::size_t i = 0; i < r; ++i) off += idx[i] * src_stride[dims[i]];
    std::memcpy(store->data() + k * es, src + off * es, es);
    // Advances idx like an odometer, last axis fastest; an axis that reaches its size returns to 0
    // and carries into the one before.
    for (std::size_t i = r; i-- > 0;) {
      if (++idx[i] < new_shape[i]) break;
      idx[i] = 0;
    }
  }
  Tensor t = borrow(store->data(), std::move(new_shape), dtype_, store);
  t.owned_ = true;
  return t;
}

utils::Result<Tensor> Tensor::to_f32() const {
  int64_t n = elements();
  std::vector<float> out(static_cast<std::size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(value_at(data_, dtype_, i));
  return from_f32(std::move(out), shape_);
}

utils::Result<Tensor> Tensor::affine(double mul, double add) const {
  if (dtype_ != DType::F32) return utils::Error::text(std::string("affine: expected f32, found ") + dtype_name(dtype_));
  int64_t n = elements();
  std::vector<float> out(static_cast<std::size_t>(n));
  const float* src = f32();
  for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(src[i] * mul + add);
  return from_f32(std::move(out), shape_);
}

utils::Result<Tensor> Tensor::reshape(std::vector<int64_t> shape) const {
  if (!valid_shape(shape) || count_of(shape) != elements())
    return utils::Error::text("cannot reshape " + shape_text(shape_) + " to " + shape_text(shape));
  // The copy shares owner and data and keeps owned_, so a write through mutable_f32 on one tensor
  // shows in the other.
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

utils::Result<Tensor> Tensor::stack(const std::vector<Tensor>& parts) {
  if (parts.empty()) return utils::Error::text("stack: no tensors");
  for (const auto& p : parts)
    if (p.shape_ != parts[0].shape_ || p.dtype_ != parts[0].dtype_)
      return utils::Error::text("stack: tensors of different shapes or types");
  std::vector<int64_t> shape;
  shape.push_back(static_cast<int64_t>(parts.size()));
  shape.insert(shape.end(), parts[0].shape_.begin(), parts[0].shape_.end());
  // Equal shapes and types let one byte size serve for every part: three f32 parts of [2, 2] take
  // 16 bytes each, and the last starts at byte 32.
  std::size_t each = static_cast<std::size_t>(parts[0].elements()) * dtype_size(parts[0].dtype_);
  auto store = owned_vector<unsigned char>(each * parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (each) std::memcpy(store->data() + i * each, parts[i].data_, each);
  Tensor t;
  t.shape_ = std::move(shape);
  t.dtype_ = parts[0].dtype_;
  t.data_ = store->data();
  t.owner_ = store;
  t.owned_ = true;
  return t;
}

utils::Result<std::vector<float>> Tensor::to_vec_f32() const {
  if (dtype_ != DType::F32) return utils::Error::text(std::string("expected f32, found ") + dtype_name(dtype_));
  return std::vector<float>(f32(), f32() + elements());
}

std::string Tensor::to_string() const {
  std::string out;
  if (rank() == 0) {
    print_value(out, data_, dtype_, 0);
  } else {
    int64_t pos = 0;
    print_nested(out, *this, 0, pos);
  }
  out += "\nTensor[" + shape_text(shape_) + ", " + dtype_name(dtype_) + "]";
  return out;
}

}  // namespace semantic_search
