/*
 * Builds CLIP's image and text encoders from a safetensors file and runs them on the CPU. Building
 * looks up each weight by name and shape and keeps plain pointers to the data of tensors the model
 * holds. Both feature methods turn their input into rows of token vectors, send them through the
 * same encoder loop, pick one row per batch item, then normalise and project it. The forward
 * passes are const and work in local buffers, so they change nothing in the model. The resulting
 * embeddings are not scaled to unit length.
 */
#include "semantic_search/clip_model.hpp"

#include "semantic_search/matmul.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace semantic_search {

namespace {

// y[rows, lin.out] = x[rows, lin.in] * W^T + b
void linear(const float* x, int64_t rows, const float* w, const float* b, int64_t in, int64_t out, float* y) {
  // The bias goes into every output row first and the product is then added to it; the last
  // argument of matmul_wt asks for that adding. Without a bias the product overwrites y.
  if (b) {
    for (int64_t r = 0; r < rows; ++r) std::copy(b, b + out, y + r * out);
  }
  matmul_wt(x, rows, in, w, in, out, in, y, out, b != nullptr);
}

// Normalises each row on its own, then applies the gain g and bias b per column. The variance
// divides by width, not width - 1: a row of 1 and 3 has mean 2 and variance 1, and becomes -1 and
// 1 (eps aside) before g and b. With eps under the root, a constant row gives just b instead of a
// division by zero. The sums run in double to limit rounding over long rows.
void layer_norm(const float* x, int64_t rows, int64_t width, const float* g, const float* b, float eps, float* y) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* xr = x + r * width;
    float* yr = y + r * width;
    double mean = 0;
    for (int64_t i = 0; i < width; ++i) mean += xr[i];
    mean /= static_cast<double>(width);
    double var = 0;
    for (int64_t i = 0; i < width; ++i) {
      double d = xr[i] - mean;
      var += d * d;
    }
    var /= static_cast<double>(width);
    auto m = static_cast<float>(mean);
    auto inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    for (int64_t i = 0; i < width; ++i) yr[i] = (xr[i] - m) * inv * g[i] + b[i];
  }
}

// Computes x times the sigmoid of 1.702x, in place: 0 stays 0 and 1 becomes about 0.846. For a
// strongly negative x the exponential overflows to infinity and the quotient goes to zero, as it
// should.
void quick_gelu(float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] / (1.0f + std::exp(-1.702f * x[i]));
}

}  // namespace

utils::Result<ClipModel> ClipModel::build(const SafeTensors& st, const ClipConfig& c) {
  ClipModel m;
  m.cfg_ = c;
  // Keeps the first failed lookup. After it every lookup returns null at once, so the code below
  // can run straight through without checks; the test at the end then refuses the half-filled
  // model.
  std::optional<utils::Error> err;
  auto get = [&](const std::string& name, std::vector<int64_t> shape) -> const float* {
    if (err) return nullptr;
    auto t = st.f32(name, shape);
    if (!t.ok()) {
      err = t.error();
      return nullptr;
    }
    // The pointers stored in the layers own nothing; the model has to keep the tensors behind them
    // for as long as it lives.
    m.keep_.push_back(*t);
    return t->f32();
  };
  auto lin = [&](const std::string& prefix, int64_t in, int64_t out, bool bias) {
    Linear l;
    l.in = in;
    l.out = out;
    // Weights are stored with one row per output, hence {out, in} and the products with the
    // transpose in the forward pass.
    l.w = get(prefix + ".weight", {out, in});
    if (bias) l.b = get(prefix + ".bias", {out});
    return l;
  };
  auto norm = [&](const std::string& prefix, int64_t width) {
    Norm n;
    n.w = get(prefix + ".weight", {width});
    n.b = get(prefix + ".bias", {width});
    return n;
  };
  auto encoder = [&](const std::string& prefix, int64_t layers, int64_t width, int64_t heads, int64_t inter) {
    Encoder e;
    e.width = width;
    e.heads = heads;
    e.intermediate = inter;
    for (int64_t i = 0; i < layers; ++i) {
      std::string p = prefix + ".encoder.layers." + std::to_string(i);
      Layer l;
      l.ln1 = norm(p + ".layer_norm1", width);
      l.ln2 = norm(p + ".layer_norm2", width);
      l.q = lin(p + ".self_attn.q_proj", width, width, true);
      l.k = lin(p + ".self_attn.k_proj", width, width, true);
      l.v = lin(p + ".self_attn.v_proj", width, width, true);
      l.o = lin(p + ".self_attn.out_proj", width, width, true);
      l.fc1 = lin(p + ".mlp.fc1", width, inter, true);
      l.fc2 = lin(p + ".mlp.fc2", inter, width, true);
      e.layers.push_back(l);
    }
    return e;
  };
  // Zero or negative head counts and patch sizes are caught before the remainder is taken, which
  // would otherwise divide by zero. The even divisions are needed later: each head gets exactly
  // width / heads columns, and the patches cover the image without a rest.
  if (c.text_heads <= 0 || c.text_width % c.text_heads || c.vision_heads <= 0 || c.vision_width % c.vision_heads ||
      c.patch_size <= 0 || c.image_size % c.patch_size)
    return utils::Error::text("invalid model configuration");

  m.token_embedding_ = get("text_model.embeddings.token_embedding.weight", {c.text_vocab, c.text_width});
  m.text_positions_ = get("text_model.embeddings.position_embedding.weight", {c.text_positions, c.text_width});
  m.text_ = encoder("text_model", c.text_layers, c.text_width, c.text_heads, c.text_intermediate);
  m.final_norm_ = norm("text_model.final_layer_norm", c.text_width);
  m.text_projection_ = lin("text_projection", c.text_width, c.projection, false);

  int64_t grid = c.image_size / c.patch_size;
  m.class_embedding_ = get("vision_model.embeddings.class_embedding", {c.vision_width});
  if (!err) {
    // Each output channel's kernel lies in one contiguous run of channels * patch * patch floats,
    // so image_features can read this four-dimensional tensor as a plain matrix with one row per
    // output.
    auto t = st.f32("vision_model.embeddings.patch_embedding.weight",
                    {c.vision_width, c.vision_channels, c.patch_size, c.patch_size});
    if (!t.ok()) err = t.error();
    else {
      m.keep_.push_back(*t);
      m.patch_weight_ = t->f32();
    }
  }
  // One position per patch and one more, in front, for the class token: a 224 pixel image in 32
  // pixel patches has a grid of 7 and so 50 rows.
  m.vision_positions_ = get("vision_model.embeddings.position_embedding.weight", {grid * grid + 1, c.vision_width});
  // The lookup goes by the exact tensor name, so "layrnorm" must stay spelled as it is.
  m.pre_norm_ = norm("vision_model.pre_layrnorm", c.vision_width);
  m.vision_ = encoder("vision_model", c.vision_layers, c.vision_width, c.vision_heads, c.vision_intermediate);
  m.post_norm_ = norm("vision_model.post_layernorm", c.vision_width);
  m.visual_projection_ = lin("visual_projection", c.vision_width, c.projection, false);
  if (err) return *err;
  return m;
}

// Runs the layers over x in place; x holds batch * tokens rows of the encoder's width. Each layer
// normalises a copy of x, computes attention from it and adds the result to x, then does the same
// with the feed-forward part. The work buffers are allocated once and overwritten by each layer.
void ClipModel::run_encoder(const Encoder& enc, std::vector<float>& x, int64_t batch, int64_t tokens,
                            bool causal) const {
  const int64_t w = enc.width, rows = batch * tokens, heads = enc.heads, hd = w / heads;
  const float eps = cfg_.layer_norm_eps;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  std::vector<float> h(rows * w), q(rows * w), k(rows * w), v(rows * w), attn(rows * w);
  std::vector<float> ff(rows * enc.intermediate), scores(tokens * tokens);
  for (const Layer& L : enc.layers) {
    layer_norm(x.data(), rows, w, L.ln1.w, L.ln1.b, eps, h.data());
    linear(h.data(), rows, L.q.w, L.q.b, w, w, q.data());
    linear(h.data(), rows, L.k.w, L.k.b, w, w, k.data());
    linear(h.data(), rows, L.v.w, L.v.b, w, w, v.data());
    for (int64_t b = 0; b < batch; ++b) {
      for (int64_t hh = 0; hh < heads; ++hh) {
        // The heads lie side by side within each row, so a head is addressed by its column offset
        // with a row step of w, and nothing is copied. With width 768 and 12 heads, head 2 starts
        // at column 128.
        const float* qb = q.data() + b * tokens * w + hh * hd;
        const float* kb = k.data() + b * tokens * w + hh * hd;
        const float* vb = v.data() + b * tokens * w + hh * hd;
        float* ob = attn.data() + b * tokens * w + hh * hd;
        // Row i of scores holds the dot products of token i's query with the keys of all tokens of
        // the same batch item.
        matmul_wt(qb, tokens, w, kb, w, tokens, hd, scores.data(), tokens, false);
        for (int64_t i = 0; i < tokens; ++i) {
          float* row = scores.data() + i * tokens;
          // In the causal case token i sees itself and the tokens before it, so the softmax covers
          // only the first i + 1 entries.
          int64_t upto = causal ? i + 1 : tokens;
          float mx = -std::numeric_limits<float>::infinity();
          for (int64_t j = 0; j < upto; ++j) {
            row[j] *= scale;
            mx = std::max(mx, row[j]);
          }
          float sum = 0;
          for (int64_t j = 0; j < upto; ++j) {
            // Subtracting the largest score leaves the softmax unchanged but keeps exp from
            // overflowing: scores 100 and 98 become exp(0) = 1 and exp(-2) = 0.135, so weights of
            // about 0.88 and 0.12.
            row[j] = std::exp(row[j] - mx);
            sum += row[j];
          }
          float inv = 1.0f / sum;
          for (int64_t j = 0; j < upto; ++j) row[j] *= inv;
          // The product filled these entries too, and the multiplication below reads whole rows;
          // left as they are, later tokens would leak in.
          for (int64_t j = upto; j < tokens; ++j) row[j] = 0.0f;
        }
        // Writes only this head's hd columns of attn, and the zero beta discards what the previous
        // layer left there. After the last head, each row holds all the heads' results side by
        // side.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(tokens), static_cast<int>(hd),
                    static_cast<int>(tokens), 1.0f, scores.data(), static_cast<int>(tokens), vb, static_cast<int>(w),
                    0.0f, ob, static_cast<int>(w));
      }
    }
    // x += attn * Wo^T + bo
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t i = 0; i < w; ++i) x[r * w + i] += L.o.b[i];
    // Adds onto x, which already holds the residual and the bias. The linear helper would not do
    // here, since it overwrites its output with the bias first.
    matmul_wt(attn.data(), rows, w, L.o.w, w, w, w, x.data(), w, true);
    // Reads x after attention has been added, so this step cannot be moved ahead of it or merged
    // with the first norm.
    layer_norm(x.data(), rows, w, L.ln2.w, L.ln2.b, eps, h.data());
    linear(h.data(), rows, L.fc1.w, L.fc1.b, w, enc.intermediate, ff.data());
    quick_gelu(ff.data(), rows * enc.intermediate);
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t i = 0; i < w; ++i) x[r * w + i] += L.fc2.b[i];
    matmul_wt(ff.data(), rows, enc.intermediate, L.fc2.w, enc.intermediate, w, enc.intermediate, x.data(), w, true);
  }
}

utils::Result<Tensor> ClipModel::image_features(const Tensor& pixels) const {
  const ClipConfig& c = cfg_;
  if (pixels.dtype() != DType::F32 || pixels.rank() != 4 || pixels.dim(1) != c.vision_channels ||
      pixels.dim(2) != c.image_size || pixels.dim(3) != c.image_size)
    return utils::Error::text("image features: expected f32 pixels [B, " + std::to_string(c.vision_channels) + ", " +
                              std::to_string(c.image_size) + ", " + std::to_string(c.image_size) + "], found " +
                              shape_text(pixels.shape()) + " of " + dtype_name(pixels.dtype()));
  const int64_t batch = pixels.dim(0), ps = c.patch_size, grid = c.image_size / ps, patches = grid * grid;
  const int64_t tokens = patches + 1, w = c.vision_width, pdim = c.vision_channels * ps * ps, S = c.image_size;
  if (batch <= 0) return utils::Error::text("image features: empty batch");

  // Patches as rows (channel, row, column within the patch), as the
  // convolution kernel is laid out.
  std::vector<float> cols(batch * patches * pdim);
  const float* px = pixels.f32();
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t gy = 0; gy < grid; ++gy)
      for (int64_t gx = 0; gx < grid; ++gx) {
        // Patches are numbered row by row: with a grid of 7, the patch at gy 1, gx 2 of the first
        // image is row 9.
        float* dst = cols.data() + ((b * patches) + gy * grid + gx) * pdim;
        for (int64_t ch = 0; ch < c.vision_channels; ++ch)
          for (int64_t y = 0; y < ps; ++y) {
            // Start of one pixel line of the patch in the planar image. With size 224 and patches
            // of 32, channel 0, gy 1, y 3 and gx 2 give (32 + 3) * 224 + 64 = 7904.
            const float* src = px + ((b * c.vision_channels + ch) * S + gy * ps + y) * S + gx * ps;
            std::copy(src, src + ps, dst + (ch * ps + y) * ps);
          }
      }
  std::vector<float> emb(batch * patches * w);
  // A convolution whose step equals its kernel size sees each patch once, so one matrix product
  // without bias does the same work.
  linear(cols.data(), batch * patches, patch_weight_, nullptr, pdim, w, emb.data());

  std::vector<float> x(batch * tokens * w);
  for (int64_t b = 0; b < batch; ++b) {
    float* xb = x.data() + b * tokens * w;
    // The class token takes row 0 and position 0; patch t - 1 therefore lands in row t with
    // position t.
    for (int64_t i = 0; i < w; ++i) xb[i] = class_embedding_[i] + vision_positions_[i];
    for (int64_t t = 1; t < tokens; ++t)
      for (int64_t i = 0; i < w; ++i) xb[t * w + i] = emb[(b * patches + t - 1) * w + i] + vision_positions_[t * w + i];
  }
  std::vector<float> normed(x.size());
  layer_norm(x.data(), batch * tokens, w, pre_norm_.w, pre_norm_.b, c.layer_norm_eps, normed.data());
  x.swap(normed);
  run_encoder(vision_, x, batch, tokens, false);

  std::vector<float> pooled(batch * w), pooled_n(batch * w);
  // Only the class token's row stands for the image; the patch rows have served their purpose
  // through attention.
  for (int64_t b = 0; b < batch; ++b)
    std::copy(x.begin() + b * tokens * w, x.begin() + b * tokens * w + w, pooled.begin() + b * w);
  layer_norm(pooled.data(), batch, w, post_norm_.w, post_norm_.b, c.layer_norm_eps, pooled_n.data());
  std::vector<float> out(batch * c.projection);
  linear(pooled_n.data(), batch, visual_projection_.w, nullptr, w, c.projection, out.data());
  return Tensor::from_f32(std::move(out), {batch, c.projection});
}

utils::Result<Tensor> ClipModel::text_features(const Tensor& ids) const {
  const ClipConfig& c = cfg_;
  if (ids.rank() != 2 || (ids.dtype() != DType::U32 && ids.dtype() != DType::I64))
    return utils::Error::text("text features: expected token ids [B, n], found " + shape_text(ids.shape()) + " of " +
                              dtype_name(ids.dtype()));
  const int64_t batch = ids.dim(0), n = ids.dim(1), w = c.text_width;
  if (batch <= 0 || n <= 0) return utils::Error::text("text features: no tokens");
  if (n > c.text_positions)
    return utils::Error::text("text features: " + std::to_string(n) + " tokens, at most " +
                              std::to_string(c.text_positions) + " fit");
  // Widens either id type to a signed 64-bit value, so a large unsigned id stays positive and
  // fails the range check below.
  auto id_at = [&](int64_t k) -> int64_t {
    return ids.dtype() == DType::U32 ? static_cast<const uint32_t*>(ids.raw())[k]
                                     : static_cast<const int64_t*>(ids.raw())[k];
  };
  std::vector<float> x(batch * n * w);
  std::vector<int64_t> pool_at(batch, 0);
  for (int64_t b = 0; b < batch; ++b) {
    int64_t best = std::numeric_limits<int64_t>::min();
    for (int64_t t = 0; t < n; ++t) {
      int64_t id = id_at(b * n + t);
      // Must come before the embedding lookup, which uses the id as a row index into the table.
      if (id < 0 || id >= c.text_vocab)
        return utils::Error::text("text features: token id " + std::to_string(id) + " outside the vocabulary");
      // Pools at the largest id, which in CLIP's vocabulary is the end-of-text token. The strict
      // comparison keeps its first occurrence: for ids 49406, 320, 49407, 49407 the position is 2,
      // so repeats used as padding do not move it.
      if (id > best) {
        best = id;
        pool_at[b] = t;
      }
      float* dst = x.data() + (b * n + t) * w;
      for (int64_t i = 0; i < w; ++i) dst[i] = token_embedding_[id * w + i] + text_positions_[t * w + i];
    }
  }
  // Causal, so the pooled row depends only on the tokens up to its own position, and padding after
  // it has no influence.
  run_encoder(text_, x, batch, n, true);
  std::vector<float> pooled(batch * w), pooled_n(batch * w);
  for (int64_t b = 0; b < batch; ++b) {
    const float* src = x.data() + (b * n + pool_at[b]) * w;
    std::copy(src, src + w, pooled.begin() + b * w);
  }
  // The norm works row by row, so normalising just the picked rows gives the same values as
  // normalising all tokens first, for less work.
  layer_norm(pooled.data(), batch, w, final_norm_.w, final_norm_.b, c.layer_norm_eps, pooled_n.data());
  std::vector<float> out(batch * c.projection);
  linear(pooled_n.data(), batch, text_projection_.w, nullptr, w, c.projection, out.data());
  return Tensor::from_f32(std::move(out), {batch, c.projection});
}

}  // namespace semantic_search
