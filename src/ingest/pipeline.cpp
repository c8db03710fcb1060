#include "ingest/pipeline.hpp"

#include <utility>

#include "base/log.hpp"
#include "utils/utf8.hpp"

namespace ingest {

namespace {
constexpr const char* kLog = "Korvel::ingest";
}  // namespace

Json to_json(const FileResult& r) {
  Json j = Json::object();
  if (r.ok) {
    j["Ok"] = Json::array({r.image_id, r.image_path});
    if (r.duplicate) j["duplicate"] = true;
    if (r.in_place) j["in_place"] = true;
  } else {
    Json err = Json::object();
    err["msg"] = r.msg;
    err["image_path"] = r.image_path;
    j["Err"] = std::move(err);
  }
  return j;
}

Json progress_payload(const std::vector<FileResult>& batch, double percent) {
  Json results = Json::array();
  for (const auto& r : batch) results.push_back(to_json(r));
  return Json::array({std::move(results), percent});
}

namespace {
intake::InsertOptions pipeline_options(FileDisposition::Kind kind) {
  // An ingest may hold many thousand files: larger batches (each still at
  // most 100 ms of work) mean fewer commits, a larger page cache while it
  // runs keeps the exif and iptc indexes at hand, and the writer leaves
  // the log's checkpoints to a thread beside it.
  intake::InsertOptions o;
  o.batch_files = kCommitFiles;
  o.cache_kib = 8192;
  o.checkpoint_aside = true;
  // A moved photo that the catalog held at its card path keeps its image.
  o.follow_source = kind == FileDisposition::Kind::Move;
  return o;
}
}  // namespace

IngestPipeline::IngestPipeline(size_t n, FileDisposition::Kind kind, BatchChannel sender,
                               platform::rt::CancellationToken token)
    : kind_(kind),
      known_(n),
      sources_(n),
      placed_(kind == FileDisposition::Kind::Move ? n : 0),
      sender_(std::move(sender)),
      token_(token),
      forwarder_([this] { forward_loop(); }),
      stream_([this](std::vector<intake::InsertDone> done) { deliver(std::move(done)); }, pipeline_options(kind),
              [token] { return token.is_cancelled(); }) {}

IngestPipeline::~IngestPipeline() { finish(); }

void IngestPipeline::known(size_t position, FileResult result) {
  // Written before the stream takes the position, read by its writer after.
  known_.at(position) = std::move(result);
  stream_.pass(position);
}

void IngestPipeline::insert(size_t position, fs_helpers::LibraryFile record) {
  // Written before the stream takes the position, read by its writer after.
  sources_.at(position) = record.source_image_path;
  if (!placed_.empty()) placed_.at(position) = record.image_path;
  stream_.insert(position, std::move(record), kind_ == FileDisposition::Kind::Add);
}

void IngestPipeline::finish() {
  stream_.finish();
  {
    std::lock_guard lock(outbox_mu_);
    outbox_closed_ = true;
  }
  outbox_cv_.notify_all();
  if (forwarder_.joinable()) forwarder_.join();
}

void IngestPipeline::forward_loop() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(outbox_mu_);
      outbox_cv_.wait(lock, [&] { return outbox_closed_ || !outbox_.empty(); });
      if (outbox_.empty()) return;  // closed, and every batch is sent
      batch = std::move(outbox_.front());
      outbox_.pop_front();
      if (outbox_.empty()) outbox_cv_.notify_all();
    }
    if (!sender_.send(std::move(batch)))
      logging::warn(kLog, "Error sending progress update: the progress task has stopped");
  }
}

FileResult IngestPipeline::result_of(intake::InsertDone& done) {
  using Kind = intake::InsertDone::Kind;
  // A moved photo that is not in the catalog is no longer where it was
  // taken from: its failure says where it is.
  auto not_entered = [&](std::string msg) {
    ++not_entered_;
    if (placed_.empty()) return FileResult::failure(std::move(msg), sources_.at(done.tag));
    const std::string& at = placed_.at(done.tag);
    return FileResult::failure(std::move(msg) + "; the photo is at " + at, at);
  };
  switch (done.kind) {
    case Kind::Passed: return std::move(*known_.at(done.tag));
    case Kind::Added: return FileResult::success(done.image.first, std::move(done.image.second));
    case Kind::Skipped:
      if (kind_ == FileDisposition::Kind::Copy) logging::warn(kLog, "Error inserting image into db");
      return not_entered("Error inserting image into db");
    case Kind::Failed: break;
  }
  const utils::Error& e = *done.error;
  logging::warn(kLog, std::string(kind_ == FileDisposition::Kind::Add ? "Error inserting image into db "
                                                                      : "Error inserting image: ") +
                          e.debug);
  return not_entered("Error inserting image into db " + utils::debug_quoted(e.display));
}

void IngestPipeline::deliver(std::vector<intake::InsertDone> done) {
  std::vector<Batch> batches;
  Batch batch;
  for (size_t i = 0; i < done.size(); ++i) {
    batch.push_back(result_of(done[i]));
    if (batch.size() == kBatchLength || i + 1 == done.size()) {
      batches.push_back(std::move(batch));
      batch = Batch{};
    }
  }
  if (batches.empty()) return;
  {
    // The previous commit's results go out first: the writer runs at most
    // one commit ahead of the page, and a page that falls behind holds up
    // the writer and through it the workers.
    std::unique_lock lock(outbox_mu_);
    outbox_cv_.wait(lock, [&] { return outbox_.empty(); });
    for (auto& b : batches) outbox_.push_back(std::move(b));
  }
  outbox_cv_.notify_all();
}

}  // namespace ingest
