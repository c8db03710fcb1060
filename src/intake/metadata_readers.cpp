/*
 * Reads file metadata on several threads that claim indexes in turn and store each result in the
 * slot of its index.
 */
#include "intake/metadata_readers.hpp"

#include <algorithm>

#include "intake/file_metadata.hpp"

namespace intake {

void MetadataReaders::run() {
  for (;;) {
    std::size_t i;
    {
      std::unique_lock lock(mu_);
      // With kWindow at 512 and nothing taken, indexes 0 to 511 may be claimed; taking file 0 lets
      // 512 start.
      cv_.wait(lock, [&] { return stop_ || next_ >= files_.size() || next_ < taken_ + kWindow; });
      if (stop_ || next_ >= files_.size()) return;
      i = next_++;
    }
    db::FileRows meta = db::file_rows(*files_[i], read_file_metadata(files_[i]->image_path));
    {
      std::lock_guard lock(mu_);
      slots_[i] = std::move(meta);
      ready_[i] = 1;
    }
    cv_.notify_all();
  }
}

unsigned reader_count(unsigned wanted, std::size_t files) {
  unsigned n = wanted;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return static_cast<unsigned>(std::min<std::size_t>(n, files));
}

}  // namespace intake
