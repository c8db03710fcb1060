// CLIP ViT-B/32 feature time at batch 1 (random weights), ours beside
// PyTorch's stock modules running the same architecture with the same
// threads (bench/semantic/torch_reference.py, started once).
//   bench_semantic_features [runs]
#include <cblas.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "semantic_search/clip.hpp"
#include "weights_writer.hpp"

using namespace semantic_search;
using Clock = std::chrono::steady_clock;

static double best_ms(int runs, const std::function<void()>& f) {
  f();  // warm-up
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  return best;
}

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  MemoryTempDir dir;
  auto path = dir / "model.safetensors";
  write_random_clip_weights(path, ClipConfig::vit_b_32(), 3);
  auto t0 = Clock::now();
  auto model = model_from_file(path.string());
  double build_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!model.ok()) return std::fprintf(stderr, "%s\n", model.error().display.c_str()), 1;
  std::vector<float> px(3 * 224 * 224);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  for (float& v : px) v = u(rng);
  auto pixels = *Tensor::from_f32(px, {1, 3, 224, 224});
  std::vector<uint32_t> ids{49406, 320, 1125, 539, 320, 2368, 49407};
  auto tokens = *Tensor::from_data(ids.data(), ids.size() * 4, {1, 7}, DType::U32);

  int all = static_cast<int>(std::thread::hardware_concurrency());
  std::printf("model build (map + checks): %.1f ms\n", build_ms);
  for (int threads : {1, all}) {
    openblas_set_num_threads(threads);
    double img = best_ms(runs, [&] { (void)(*model)->image_features(pixels); });
    double txt = best_ms(runs, [&] { (void)(*model)->text_features(tokens); });
    std::printf("ours    threads=%d image %.1f ms text %.1f ms\n", threads, img, txt);
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("ours peak RSS %.0f MB (weights mapped, %.0f MB file)\n", ru.ru_maxrss / 1024.0,
              std::filesystem::file_size(path) / 1048576.0);
  std::fflush(stdout);
  std::string cmd = "/usr/bin/python3 " KORVEL_TORCH_REFERENCE " " + std::to_string(runs) + " 1 " +
                    std::to_string(all);
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
