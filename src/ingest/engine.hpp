// The ingest engine: gathers the selected image files, splits them over
// worker tasks that copy, move or add each file and enter it into the
// catalog, reports every file's result to the page in batches, and stops
// early on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ingest/pipeline.hpp"
#include "fs_helpers/fs_helpers.hpp"
#include "ingest/settings.hpp"
#include "base/runtime.hpp"
#include "utils/json.hpp"
#include "utils/result.hpp"

namespace ingest {

// How the engine talks to the page, handed down by the command layer.
struct IngestEvents {
  // Sends "ingest-progress" with the payload.
  std::function<void(const Json& payload)> progress;
  // Calls `on_cancel` on every "cancel-ingest" from now on; the returned
  // function stops listening.
  std::function<std::function<void()>(std::function<void()> on_cancel)> listen_cancel;
};

// Copied or moved files flushed to disk together, and the longest a
// started group waits for more files.
inline constexpr size_t kPlaceGroup = 64;
inline constexpr std::chrono::milliseconds kPlaceGroupTime{250};
inline constexpr size_t kQueueCapacity = 2;
inline constexpr double kFirstPercent = 3.0;
inline constexpr double kLastPercent = 100.0;

// The number of physical processor cores (logical ones where the topology
// cannot be read), at least 1.
unsigned physical_core_count();

// Workers and chunk length for `n` files on `cores` physical cores: at
// most one worker per 30 files and one less than the cores.
struct WorkPlan {
  size_t workers = 1;
  size_t chunk = 1;
};
WorkPlan plan_work(size_t n, unsigned cores);

// The percent sent with a batch once `received` results of `n` have
// arrived: rising with the results, above the first event's 3 and below
// 100, which only the final event carries.
double batch_percent(uint64_t received, size_t n);

// Runs one request to its end. Per-file failures travel as results; the
// call itself fails only when a listing fails. Every file's result is sent
// exactly once, between the first event [[], 3.0] and the final [[], 100.0].
utils::Status ingest_images(const IngestEvents& events, const IngestSettings& settings);

// One file: the duplicate check, then copy/move/add and the catalog insert.
FileResult ingest_image(const IngestSettings& settings, const fs_helpers::LibraryFile& file);

// One worker: its files (the positions from `first` on) in order until
// done or cancelled, each through the duplicate check and its copy or move
// into the pipeline.
void ingest_images_internal(std::vector<fs_helpers::LibraryFile> files, size_t first,
                            std::shared_ptr<const IngestSettings> settings, IngestPipeline& pipeline,
                            platform::rt::CancellationToken token);

}  // namespace ingest
