// Thumbnail commands: a thin layer over the thumbnail service.
#include <filesystem>

#include "base/held_steps.hpp"
#include "image_helpers/image_helpers.hpp"
#include "main/commands.hpp"
#include "base/log.hpp"
#include "thumbnail_generator/thumbnail_service.hpp"

namespace commands {

namespace {

// A thumbnail's text as the reply's JSON string. Base64 needs no escaping:
// it is sent between quotes as it stands, in pieces the transport writes one
// after another, so the text is never copied again. Any other text (a DNG
// script's payload is stored unchecked) is escaped, or refused when it is
// not UTF-8, as for any reply.
Reply thumbnail_reply(std::string text) {
  if (!image_helpers::is_plain_json_text(text)) return Json(std::move(text));
  std::vector<std::string> pieces;
  pieces.reserve(3);
  pieces.emplace_back("\"");
  pieces.push_back(std::move(text));
  pieces.emplace_back("\"");
  return Reply::raw_json_pieces(std::move(pieces));
}

}  // namespace

namespace {

// The service, taken out of its lock at once: no command holds that lock
// while a file or the catalog is read.
std::shared_ptr<thumbnail_generator::ThumbnailService> service_of(AppState& state) {
  if (!state.thumbnail_service) return nullptr;
  return *state.thumbnail_service->read();
}

}  // namespace

Reply get_thumbnail(AppState& state, const std::string& image_path) {
  static const std::string kPrefix = "Error creating thumbnail ";
  // A test may hold thumbnails not yet made, to see what waits for them.
  static const platform::rt::CancellationToken never;
  held_steps::wait_while_held("thumbnail", never);
  utils::Result<std::string> result = utils::Error::text("the thumbnail service is not running");
  if (auto service = service_of(state)) result = service->generate(image_path);
  if (!result.ok()) {
    // A file that cannot be read because it is not there (moved or deleted
    // outside Korvel, or on a disk that is not plugged in) is said in words.
    std::error_code ec;
    const bool missing = result.error().display.rfind(image_path + ": ", 0) == 0 &&
                         std::filesystem::status(image_path, ec).type() == std::filesystem::file_type::not_found;
    const std::string text = missing ? "The photo's file is missing: " + image_path : kPrefix + result.error().debug;
    logging::warn("Korvel", text);
    return Reply::fail(text);
  }
  return thumbnail_reply(std::move(result).value());
}

Reply cancel_current_thumbnail_requests(AppState& state) {
  if (auto service = service_of(state)) service->cancel_all();
  return Json(nullptr);
}

}  // namespace commands
