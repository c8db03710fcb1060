// Thumbnail commands: a thin layer over the thumbnail service.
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
  return Json(std::move(result).value());
}

Reply cancel_current_thumbnail_requests(AppState& state) {
  if (state.thumbnail_service) {
    auto service = state.thumbnail_service->read();
    if (*service) (*service)->cancel_all();
  }
  return Json(nullptr);
}

}  // namespace commands
