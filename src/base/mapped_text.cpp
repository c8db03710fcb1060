#include "base/mapped_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace mapped_text {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Texts from this size on are laid on huge-page boundaries: a fresh huge
// page costs a few microseconds where its 512 small pages cost a fault each.
constexpr size_t kHugeFrom = size_t{1} << 20;
// The address space of a growing text: far beyond any list the page could
// show, and only taken as it is written.
constexpr size_t kGrowingReserve = size_t{4} << 30;
// What is kept for the next texts: a few regions, none with more written
// pages than the text of a very large camera file or a long list.
constexpr size_t kKeptRegions = 2;
constexpr size_t kKeptEach = size_t{96} << 20;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

struct Region {
  char* base;
  size_t mapped;
  size_t touched;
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
// multiple of the huge page; `reserve_only` takes no commitment for them.
char* map_region(size_t length, bool reserve_only) {
  const bool huge = length % kHugePage == 0;
  const size_t asked = huge ? length + kHugePage : length;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (reserve_only ? MAP_NORESERVE : 0);
  void* p = ::mmap(nullptr, asked, PROT_READ | PROT_WRITE, flags, -1, 0);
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

// The kept region that best holds `wanted` bytes (the smallest large
// enough), taken out of the kept ones.
bool take_kept(Kept& k, size_t wanted, Region& out) {
  auto best = k.regions.end();
  for (auto it = k.regions.begin(); it != k.regions.end(); ++it)
    if (it->mapped >= wanted && (best == k.regions.end() || it->mapped < best->mapped)) best = it;
  if (best == k.regions.end()) return false;
  out = *best;
  k.regions.erase(best);
  return true;
}

}  // namespace

std::unique_ptr<Text> Text::make(size_t size) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t wanted = size < kHugeFrom ? round_up(std::max<size_t>(size, 1), page) : round_up(size, kHugePage);
  Kept& k = kept();
  {
    std::lock_guard lock(k.mu);
    Region r;
    if (take_kept(k, wanted, r))
      return std::unique_ptr<Text>(new Text(r.base, r.mapped, size, std::max(r.touched, size), k.generation));
  }
  char* base = map_region(wanted, false);
  if (!base) return nullptr;
  std::lock_guard lock(k.mu);
  return std::unique_ptr<Text>(new Text(base, wanted, size, size, k.generation));
}

std::unique_ptr<Text> Text::make_growing() {
  Kept& k = kept();
  {
    std::lock_guard lock(k.mu);
    Region r;
    if (take_kept(k, kGrowingReserve, r))
      return std::unique_ptr<Text>(new Text(r.base, r.mapped, 0, r.touched, k.generation));
  }
  char* base = map_region(kGrowingReserve, true);
  if (!base) return nullptr;
  std::lock_guard lock(k.mu);
  return std::unique_ptr<Text>(new Text(base, kGrowingReserve, 0, 0, k.generation));
}

Text::Text(char* base, size_t mapped, size_t size, size_t touched, unsigned generation)
    : base_(base), mapped_(mapped), size_(size), touched_(touched), generation_(generation) {}

bool Text::append(std::string_view bytes) {
  if (bytes.size() > mapped_ - size_) return false;
  std::memcpy(base_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  touched_ = std::max(touched_, size_);
  return true;
}

Text::~Text() {
  Kept& k = kept();
  Region gone{base_, mapped_, touched_};
  {
    std::lock_guard lock(k.mu);
    if (generation_ == k.generation && touched_ <= kKeptEach) {
      k.regions.push_back(gone);
      if (k.regions.size() <= kKeptRegions) return;
      // The region with the fewest written pages makes way.
      auto least = std::min_element(k.regions.begin(), k.regions.end(),
                                    [](const Region& a, const Region& b) { return a.touched < b.touched; });
      gone = *least;
      k.regions.erase(least);
    }
  }
  ::munmap(gone.base, gone.mapped);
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
  for (const Region& r : k.regions) n += r.touched;
  return n;
}

}  // namespace mapped_text
