// Thumbnail commands: a thin layer over the thumbnail service.
#include "image_helpers/image_helpers.hpp"
#include "main/commands.hpp"
#include "platform/log.hpp"
#include "thumbnail_generator/thumbnail_service.hpp"

namespace commands {

Reply get_thumbnail(AppState& state, const std::string& image_path) {
  static const std::string kPrefix = "Error creating thumbnail ";
  utils::Result<std::string> result = utils::Error::text("the thumbnail service is not running");
  if (state.thumbnail_service) {
    auto service = state.thumbnail_service->read();
    if (*service) result = (*service)->generate(image_path);
  }
  if (!result.ok()) {
    const std::string text = kPrefix + result.error().debug;
    logging::warn("Korvel", text);
    return Reply::fail(text);
  }
  std::string text = std::move(result).value();
  // Base64 needs no escaping: it is sent between quotes as it stands. Any
  // other text (a DNG script's payload is stored unchecked) is escaped, or
  // refused when it is not UTF-8, as for any reply.
  if (!image_helpers::is_plain_json_text(text)) return Json(std::move(text));
  std::string json;
  json.reserve(text.size() + 2);
  json += '"';
  json += text;
  json += '"';
  return Reply::raw_json(std::move(json));
}

Reply cancel_current_thumbnail_requests(AppState& state) {
  if (state.thumbnail_service) {
    auto service = state.thumbnail_service->read();
    if (*service) (*service)->cancel_all();
  }
  return Json(nullptr);
}

}  // namespace commands
