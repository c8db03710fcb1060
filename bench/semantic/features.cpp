// CLIP ViT-B/32 feature time at batch 1 (random weights), ours beside
// PyTorch's stock modules running the same architecture with the same
// threads (bench/semantic/torch_reference.py, started once and asked in
// turns with ours, so that both see the same load).
//   bench_semantic_features [runs per turn] [turns]
// Also: text features with the tokenizer, and what a model built afresh
// for every call would cost beside the model that is kept.
#include <cblas.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "semantic_search/clip.hpp"
#include "semantic_search/matmul.hpp"
#include "semantic_search/safetensors.hpp"
#include "semantic_search/tokenizer.hpp"
#include "bench_common.hpp"
#include "support/machine_load.hpp"

using namespace semantic_search;
using namespace bench_semantic;

namespace {

// Keeps the lowest image and text time seen over the turns, each on its own, so the two may come
// from different turns. The start value of 1e30 loses to any real time and stays in place as long
// as nothing was taken.
struct Best {
  double image = 1e30, text = 1e30;
  void take(double i, double t) {
    image = std::min(image, i);
    text = std::min(text, t);
  }
};

}  // namespace

// Later stages build on earlier ones: the turns fill ours and theirs, the tables pick the fastest
// thread counts from them, and the query and fresh-model timings then run at those counts.
int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int turns = argc > 2 ? std::atoi(argv[2]) : 3;
  bench::print_load_average("start");

  MemoryTempDir dir;
  auto path = dir / "model.safetensors";
  write_random_clip_weights(path, ClipConfig::vit_b_32(), 3);
  auto model = model_from_file(path.string());
  if (!model.ok()) return std::fprintf(stderr, "%s\n", model.error().display.c_str()), 1;
  auto tokenizer = Tokenizer::from_file(KORVEL_TOKENIZER_FILE);
  if (!tokenizer.ok()) return std::fprintf(stderr, "%s\n", tokenizer.error().display.c_str()), 1;

  std::vector<float> px(3 * 224 * 224);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  for (float& v : px) v = u(rng);
  // The shape must multiply out to the length of px: 1 x 3 x 224 x 224 = 150,528 floats.
  auto pixels = *Tensor::from_f32(px, {1, 3, 224, 224});
  auto encoded = tokenizer->encode("a photo of a dog");
  if (!encoded.ok()) return std::fprintf(stderr, "%s\n", encoded.error().display.c_str()), 1;
  std::vector<uint32_t> ids = *encoded;
  // The shape is fixed for this sentence: five words plus the start and end tokens make 7 ids, 28
  // bytes. Another sentence needs another shape here.
  auto tokens = *Tensor::from_data(ids.data(), ids.size() * 4, {1, 7}, DType::U32);

  PythonReference torch(KORVEL_TORCH_REFERENCE);
  std::printf("pytorch reference: %s\n", torch.ready().empty() ? "did not start" : torch.ready().c_str());

  int all = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> counts{1};
  // Doubles while below the full count, which is added afterwards, so it never appears twice: 8
  // threads give 1, 2, 4, 8 and 12 give 1, 2, 4, 8, 12. If the hardware count is unknown (0), just
  // 1 is left.
  for (int t = 2; t < all; t *= 2) counts.push_back(t);
  if (all > 1) counts.push_back(all);
  std::map<int, Best> ours, theirs;
  for (int turn = 0; turn < turns; ++turn) {
    for (int threads : counts) {
      set_compute_threads(threads);
      double img = best_ms(runs, [&] { (void)(*model)->image_features(pixels); });
      double txt = best_ms(runs, [&] { (void)(*model)->text_features(tokens); });
      ours[threads].take(img, txt);
      double ti = 0, tt = 0;
      // The request is "threads runs", and the answer must hold both times; an incomplete one is
      // dropped so that no zero enters the minimum.
      if (std::sscanf(torch.ask(std::to_string(threads) + " " + std::to_string(runs)).c_str(), "%lf %lf", &ti, &tt) ==
          2)
        theirs[threads].take(ti, tt);
    }
  }

  std::printf("\nbest of %d turns x %d runs, batch 1, ms\n", turns, runs);
  std::printf("threads | ours image | pytorch image | ratio | ours text | pytorch text | ratio\n");
  int ob = 0, tb = 0;
  for (int threads : counts) {
    const Best& o = ours[threads];
    const Best& t = theirs[threads];
    // The ratio is PyTorch's time over ours, so 30 ms beside 20 ms prints 1.50 and values above 1
    // mean ours is faster.
    std::printf("%7d | %10.1f | %13.1f | %5.2f | %9.1f | %12.1f | %5.2f\n", threads, o.image, t.image,
                t.image / o.image, o.text, t.text, t.text / o.text);
    if (!ob || o.image < ours[ob].image) ob = threads;
    if (theirs.count(threads) && (!tb || t.image < theirs[tb].image)) tb = threads;
  }
  if (ob && tb)
    std::printf("image features, best thread count each: ours %.1f ms (%d) | pytorch %.1f ms (%d) | ratio %.2f\n",
                ours[ob].image, ob, theirs[tb].image, tb, theirs[tb].image / ours[ob].image);
  // Text gets its own best thread count, which may differ from the one for images; on a tie the
  // smaller count stays, as the comparison is strict.
  int otb = counts[0], ttb = counts[0];
  for (int threads : counts) {
    if (ours[threads].text < ours[otb].text) otb = threads;
    if (theirs[threads].text < theirs[ttb].text) ttb = threads;
  }
  std::printf("text features, best thread count each: ours %.1f ms (%d) | pytorch %.1f ms (%d) | ratio %.2f\n",
              ours[otb].text, otb, theirs[ttb].text, ttb, theirs[ttb].text / ours[otb].text);

  // A query text as the search sees it: tokenizer and model.
  set_compute_threads(otb);
  // Encoding happens inside the timed call, and the shape follows the number of ids, unlike the
  // fixed tensor used in the turns.
  double query = best_ms(runs, [&] {
    auto e = tokenizer->encode("a photo of a dog");
    auto t = Tensor::from_data(e->data(), e->size() * 4, {1, static_cast<int64_t>(e->size())}, DType::U32);
    (void)(*model)->text_features(*t);
  });
  std::printf("query text (tokenizer + text features, %d threads): %.1f ms\n", otb, query);

  // The model built afresh for every image: map, check, build, infer, drop.
  set_compute_threads(ob);
  double build_only = best_ms(runs, [&] {
    auto st = SafeTensors::open(path.string());
    (void)ClipModel::build(*st, ClipConfig::vit_b_32());
  });
  // Locals are destroyed in reverse order, so the model goes before the file it was built from,
  // and both go inside the timed call.
  double fresh = best_ms(runs, [&] {
    auto st = SafeTensors::open(path.string());
    auto m = ClipModel::build(*st, ClipConfig::vit_b_32());
    (void)m->image_features(pixels);
  });
  // Timed again here instead of reusing the best from the turns, so that both sides of the
  // difference are measured close together at the same thread count.
  double kept = best_ms(runs, [&] { (void)(*model)->image_features(pixels); });
  std::printf(
      "model afresh per image (%d threads): map + build %.1f ms; map + build + image %.1f ms beside %.1f ms "
      "with the kept model (+%.1f ms, %.0f%%)\n",
      ob, build_only, fresh, kept, fresh - kept, 100.0 * (fresh - kept) / kept);

  // Linux reports ru_maxrss in KiB, hence 1024 here and 1048576 for the file's bytes. The peak
  // covers the whole process so far, including the models built afresh.
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS: ours %.0f MiB (weights mapped, %.0f MiB file), pytorch %s MiB\n", ru.ru_maxrss / 1024.0,
              std::filesystem::file_size(path) / 1048576.0, torch.ask("rss").c_str());
  bench::print_load_average("end");
  return 0;
}
