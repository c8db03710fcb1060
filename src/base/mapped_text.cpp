#include "base/mapped_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace mapped_text {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Texts from this size on are laid on huge-page boundaries: a fresh huge
// page costs a few microseconds where its 512 small pages cost a fault each.
constexpr size_t kHugeFrom = size_t{1} << 20;
// What is kept for the next texts: a few regions, none larger than a text
// of a very large camera file.
constexpr size_t kKeptRegions = 2;
constexpr size_t kKeptEach = size_t{96} << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

struct Region {
  char* base;
  size_t mapped;
};

struct Kept {
  std::mutex mu;
  std::vector<Region> regions;
  unsigned generation = 0;
};

Kept& kept() {
  // Never destroyed: texts may end while the process exits.
  static Kept* k = new Kept();
  return *k;
}

// `length` bytes of fresh pages, on a huge-page boundary when it is a
// multiple of the huge page.
char* map_region(size_t length) {
  const bool huge = length % kHugePage == 0;
  const size_t asked = huge ? length + kHugePage : length;
  void* p = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(p);
  if (!huge) return base;
  char* aligned = reinterpret_cast<char*>(round_up(reinterpret_cast<uintptr_t>(base), kHugePage));
  if (aligned > base) ::munmap(base, size_t(aligned - base));
  if (char* end = aligned + length; end < base + asked) ::munmap(end, size_t(base + asked - end));
  // Refused where the system has no huge pages: small pages then.
  (void)::madvise(aligned, length, MADV_HUGEPAGE);
  return aligned;
}

}  // namespace

std::unique_ptr<Text> Text::make(size_t size) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t wanted = size < kHugeFrom ? round_up(std::max<size_t>(size, 1), page) : round_up(size, kHugePage);
  Kept& k = kept();
  {
    std::lock_guard lock(k.mu);
    // The smallest kept region that holds the text.
    auto best = k.regions.end();
    for (auto it = k.regions.begin(); it != k.regions.end(); ++it)
      if (it->mapped >= wanted && (best == k.regions.end() || it->mapped < best->mapped)) best = it;
    if (best != k.regions.end()) {
      const Region r = *best;
      k.regions.erase(best);
      return std::unique_ptr<Text>(new Text(r.base, r.mapped, size, k.generation));
    }
  }
  char* base = map_region(wanted);
  if (!base) return nullptr;
  std::lock_guard lock(k.mu);
  return std::unique_ptr<Text>(new Text(base, wanted, size, k.generation));
}

Text::Text(char* base, size_t mapped, size_t size, unsigned generation)
    : base_(base), mapped_(mapped), data_(base), size_(size), generation_(generation) {}

Text::~Text() {
  Kept& k = kept();
  {
    std::lock_guard lock(k.mu);
    if (generation_ == k.generation && mapped_ <= kKeptEach) {
      k.regions.push_back(Region{base_, mapped_});
      if (k.regions.size() <= kKeptRegions) return;
      // The smallest region makes way.
      auto smallest = std::min_element(k.regions.begin(), k.regions.end(),
                                       [](const Region& a, const Region& b) { return a.mapped < b.mapped; });
      const Region gone = *smallest;
      k.regions.erase(smallest);
      base_ = gone.base;
      mapped_ = gone.mapped;
    }
  }
  ::munmap(base_, mapped_);
}

void give_memory_back() {
  std::vector<Region> gone;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    gone.swap(k.regions);
    ++k.generation;
  }
  for (const Region& r : gone) ::munmap(r.base, r.mapped);
}

size_t kept_bytes() {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  size_t n = 0;
  for (const Region& r : k.regions) n += r.mapped;
  return n;
}

}  // namespace mapped_text
