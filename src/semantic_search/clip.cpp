/*
 * Turns an image file or a query text into a CLIP embedding: the hub gives a file path, the path a
 * model (and a tokenizer), the input becomes a tensor with a batch dimension of one, and the model
 * runs on it. The loaded model and tokenizer each sit in a static memo under its own mutex, so a
 * repeated call on an unchanged file skips the loading. A failing step ends the call with its
 * error.
 */
#include "semantic_search/clip.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "utils/file_identity.hpp"
#include "semantic_search/matmul.hpp"
#include "semantic_search/preprocess.hpp"
#include "semantic_search/safetensors.hpp"

namespace semantic_search {

namespace {

constexpr const char* kLog = "Korvel::semantic_search";

using FileKey = utils::FileIdentity;

utils::Result<FileKey> key_of(const std::string& path) {
  auto id = utils::file_identity(path);
  if (!id) return utils::Error::text("cannot read " + path);
  return *id;
}

// One remembered value per kind, replaced when its file changes.
template <class T>
struct Memo {
  // Held through the whole load, so two callers that miss together build the value once and the
  // second takes the first's.
  std::mutex mu;
  FileKey key;
  std::string config;  // what else the value was built with
  // Shared, so a caller's model outlives its replacement in the memo.
  std::shared_ptr<const T> value;
};

// The comma after each number keeps neighbours apart: 12 then 3 gives "12,3,", 1 then 23 gives
// "1,23,".
std::string config_key(const ClipConfig& c) {
  std::string s;
  for (int64_t v : {c.text_vocab, c.text_width, c.text_intermediate, c.text_positions, c.text_layers, c.text_heads,
                    c.vision_width, c.vision_intermediate, c.vision_layers, c.vision_heads, c.vision_channels,
                    c.image_size, c.patch_size, c.projection})
    s += std::to_string(v) + ",";
  return s;
}

// At batch 1 the model's matrix products have 50 rows (an image) or a few
// (a query text): past two threads OpenBLAS's hand-over between threads in
// every product costs more than the threads bring as soon as anything else
// runs beside it (thumbnail workers beside the start-up indexing, other
// programs). Measured on 8 processors under load: an image 141 ms on one
// thread, 89 ms on two, 375 ms on four, over a second on eight; a query text
// 26, 20, 83 and 490 ms. A thread count set in the environment is kept.
void limit_blas_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first variable that is set decides, even when its value is no positive number: with
    // OPENBLAS_NUM_THREADS=0 nothing is set here and OMP_NUM_THREADS is not looked at.
    for (const char* name : {"OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"}) {
      if (const char* v = std::getenv(name)) {
        int n = std::atoi(v);
        if (n > 0) set_compute_threads(n);
        return;
      }
    }
    // hardware_concurrency may answer 0 when the count is unknown; the outer max turns that into
    // 1.
    unsigned n = std::max(1u, std::min(2u, std::thread::hardware_concurrency()));
    set_compute_threads(static_cast<int>(n));
    logging::info(kLog, "semantic_search: matrix products on " + std::to_string(n) + " threads");
  });
}

}  // namespace

utils::Result<std::shared_ptr<const ClipModel>> model_from_file(const std::string& path, const ClipConfig& config) {
  limit_blas_threads();
  static Memo<ClipModel> memo;
  // The identity is read before the file is opened. If the file is replaced in between, the memo
  // pairs the old identity with the new contents, and the next call merely loads again; read
  // afterwards, a new identity could stay paired with old contents.
  auto key = key_of(path);
  if (!key.ok()) return key.error();
  std::string ck = config_key(config);
  std::lock_guard<std::mutex> lock(memo.mu);
  if (memo.value && memo.key == *key && memo.config == ck) return memo.value;
  auto st = SafeTensors::open(path);
  if (!st.ok()) return st.error();
  auto model = ClipModel::build(*st, config);
  if (!model.ok()) return model.error();
  // Stored only once the build has succeeded, so a failed load leaves the earlier value with its
  // matching key and config.
  memo.value = std::make_shared<const ClipModel>(std::move(*model));
  memo.key = *key;
  memo.config = ck;
  return memo.value;
}

utils::Result<std::shared_ptr<const ClipModel>> clip_from_hub(const HubClient& hub) {
  auto weights = hub.get(kClipRepository, kClipRevision, kClipWeightsFile);
  if (!weights.ok()) return weights.error();
  return model_from_file(*weights);
}

utils::Result<Tensor> embed_pixels(const Tensor& pixels, const HubClient& hub) {
  auto model = clip_from_hub(hub);
  if (!model.ok()) return model.error();
  // image_features wants four dimensions; stacking one image adds the leading batch dimension.
  auto batch = Tensor::stack({pixels});
  if (!batch.ok()) return batch.error();
  return (*model)->image_features(*batch);
}

utils::Result<std::shared_ptr<const Tokenizer>> tokenizer_from_file(const std::string& path) {
  static Memo<Tokenizer> memo;
  auto key = key_of(path);
  if (!key.ok()) return key.error();
  std::lock_guard<std::mutex> lock(memo.mu);
  if (memo.value && memo.key == *key) return memo.value;
  auto t = Tokenizer::from_file(path);
  if (!t.ok()) return t.error();
  memo.value = std::make_shared<const Tokenizer>(std::move(*t));
  memo.key = *key;
  return memo.value;
}

utils::Result<Tensor> create_embedding(const std::string& image_path, const HubClient& hub) {
  logging::info(kLog, "semantic_search: create_embedding: start");
  auto model = clip_from_hub(hub);
  if (!model.ok()) return model.error();
  // The model comes first because its configuration gives the size the image is prepared to.
  auto pixels = load_image(image_path, static_cast<uint32_t>((*model)->config().image_size));
  if (!pixels.ok()) return pixels.error();
  auto batch = Tensor::stack({*pixels});
  if (!batch.ok()) return batch.error();
  auto features = (*model)->image_features(*batch);
  if (!features.ok()) return features.error();
  logging::info(kLog, "semantic_search: create_embedding: finish");
  return features;
}

utils::Result<Tensor> create_embedding(const std::string& image_path) {
  return create_embedding(image_path, HubClient());
}

utils::Result<std::vector<float>> text_embedding(const std::string& text, const HubClient& hub) {
  auto model = clip_from_hub(hub);
  if (!model.ok()) return model.error();
  auto tok_path = hub.get(kClipRepository, kClipRevision, kClipTokenizerFile);
  if (!tok_path.ok()) return tok_path.error();
  auto tokenizer = tokenizer_from_file(*tok_path);
  if (!tokenizer.ok()) return tokenizer.error();
  auto ids = (*tokenizer)->encode(text);
  if (!ids.ok()) return ids.error();
  auto n = static_cast<int64_t>(ids->size());
  if (n > (*model)->config().text_positions)
    return utils::Error::text("the text encodes to " + std::to_string(n) + " tokens, more than the " +
                              std::to_string((*model)->config().text_positions) + " the model reads");
  // One row of n ids, which the stack below turns into the [1, n] that text_features expects.
  auto t = Tensor::from_data(ids->data(), ids->size() * sizeof(uint32_t), {n}, DType::U32);
  if (!t.ok()) return t.error();
  auto batch = Tensor::stack({*t});
  if (!batch.ok()) return batch.error();
  auto features = (*model)->text_features(*batch);
  if (!features.ok()) return features.error();
  // Dropping the batch dimension works because the batch holds exactly one text.
  auto flat = features->reshape({features->dim(1)});
  if (!flat.ok()) return flat.error();
  return flat->to_vec_f32();
}

}  // namespace semantic_search
