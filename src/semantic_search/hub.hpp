// A model-hub client: resolves a file of a model repository at a revision
// to a path in the local cache, downloading it when it is not there yet.
//
// Cache layout (shared with the hub's other clients):
//   <cache>/models--<owner>--<name>/refs/<revision>      the commit id
//   <cache>/models--<owner>--<name>/blobs/<etag>          the file contents
//   <cache>/models--<owner>--<name>/snapshots/<commit>/<file> -> ../../blobs/<etag>
// <cache> is $HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub.
// Downloads come from $HF_ENDPOINT (default https://huggingface.co) into a
// temporary file that is renamed into place only when complete.
#pragma once

#include <filesystem>
#include <string>

#include "utils/result.hpp"

namespace semantic_search {

struct HubSettings {
  std::string cache_dir;
  std::string endpoint;
  // The settings from the environment, as described above.
  static HubSettings from_environment();
};

class HubClient {
 public:
  // A trailing slash of the endpoint is dropped.
  explicit HubClient(HubSettings settings);
  HubClient() : HubClient(HubSettings::from_environment()) {}

  // The local path of `file` of the model repository `repo` ("owner/name")
  // at `revision` (a branch, a ref such as "refs/pr/15", or a commit id).
  utils::Result<std::string> get(const std::string& repo, const std::string& revision, const std::string& file) const;
  // The cached path only; an error when the file is not in the cache.
  utils::Result<std::string> cached(const std::string& repo, const std::string& revision,
                                    const std::string& file) const;

  const HubSettings& settings() const { return s_; }

 private:
  utils::Result<std::string> download(const std::filesystem::path& base, const std::string& url,
                                      const std::string& repo, const std::string& revision,
                                      const std::string& file) const;
  HubSettings s_;
};

// The model files of semantic search.
inline constexpr const char* kClipRepository = "openai/clip-vit-base-patch32";
inline constexpr const char* kClipRevision = "refs/pr/15";
inline constexpr const char* kClipWeightsFile = "model.safetensors";
inline constexpr const char* kClipTokenizerFile = "tokenizer.json";

// The start of the text of a failure because the model files could not be
// had (downloaded, or read from the cache); the cause follows.
inline constexpr const char* kModelMissingText = "The search model could not be fetched: ";

}  // namespace semantic_search
