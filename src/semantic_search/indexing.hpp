// Indexing runs: images of catalog folders get their CLIP image embedding,
// a marker row in the catalog table `image_embedding` and an entry in the
// vector-index file.
//
// Everything a run needs from the application (where the index file lives,
// where progress goes) is passed in; nothing here reads global application
// state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "semantic_search/hub.hpp"
#include "utils/job_status.hpp"
#include "utils/result.hpp"

namespace semantic_search {

// How a status should reach the page: `Throttled` statuses go through the
// process-wide rate limit (and may be dropped), `Direct` ones are emitted
// at once (the last status of a run, so a progress row always finishes).
enum class StatusRoute { Throttled, Direct };

using StatusCallback = std::function<void(const utils::JobStatus& status, StatusRoute route)>;

// Computes the [1, 512] image embedding of one image file. Runs use the
// CLIP model of the local model cache unless a test hands in its own.
using ImageEmbedder = std::function<utils::Result<std::vector<float>>(const std::string& image_path)>;

// Makes the model ready before a run looks at any image; an error when it
// cannot be had (not in the cache and not downloadable, or unreadable).
using ModelCheck = std::function<utils::Status()>;

struct IndexingEnv {
  // The application data folder; the index file lives inside it.
  std::string data_folder;
  // Receives every "Indexing" status; may be empty.
  StatusCallback on_status;
  // Empty: the CLIP model resolved from the model cache.
  ImageEmbedder embedder;
  // Empty: the CLIP model of the model cache when `embedder` is empty too,
  // else no check.
  ModelCheck model_check;
};

// Indexes every catalog image of `folder_path` and of all folders below it
// that has no embedding yet. A single image that cannot be embedded is
// logged and left for the next run. Fails when the folder's images cannot
// be read ("Error getting images from database " + cause), and when there
// is something to embed but the model cannot be had (kModelMissingText +
// cause): then no image is looked at, and the run's last status is a direct
// one that carries the text as its error.
utils::Status add_folder_to_semantic_search(const std::string& folder_path, const IndexingEnv& env);

// The start-up job: runs `add_folder_to_semantic_search` over every catalog
// folder that directly holds library files, then sends the direct closing
// status ("Indexing", 10 of 10). When a run finds the model missing the job
// stops there, and the failed status of that run is its last.
void create_faiss_index_if_not_done(const IndexingEnv& env);

// The job after a successful ingest: one run per folder, in order, then the
// same closing status as the start-up job.
void index_folders_after_ingest(const std::vector<std::string>& folder_paths, const IndexingEnv& env);

}  // namespace semantic_search
