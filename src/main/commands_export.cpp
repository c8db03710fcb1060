// Export commands: a thin layer over image_helpers export.
#include "db/queries.hpp"
#include "image_helpers/decode.hpp"
#include "image_helpers/export.hpp"
#include "main/commands.hpp"
#include "main/app_handle.hpp"

namespace commands {

Reply export_images(const platform::Window& window, const Ids& image_ids,
                    const image_helpers::ExportSettings& settings) {
  // Only a request that would write anything needs a folder that names one
  // place.
  if (auto folder = image_helpers::check_export_folder(settings); !folder && !image_ids.empty())
    return fail_logged("Error exporting images " + folder.error().debug);
  image_helpers::MemoryJob job;
  auto images = db::get_images_for_ids(image_ids);
  if (!images) return fail_logged("Error getting images " + images.error().display);
  // Progress goes to every window; a failure to deliver it is of no concern.
  const bool app = korvel::app_handle_is_set();
  auto progress = [&](double percent) {
    if (app) korvel::app_handle().emit("export-progress", Json(percent));
    else window.emit("export-progress", Json(percent));
  };
  const auto errors = image_helpers::export_images(*images, settings, progress);
  Json reply = Json::array();
  for (const auto& e : errors) reply.push_back(image_helpers::to_json(e));
  return reply;
}

Reply export_output_paths(const Ids& image_ids, const image_helpers::ExportSettings& settings) {
  if (auto folder = image_helpers::check_export_folder(settings); !folder && !image_ids.empty())
    return fail_logged("Error getting export output paths " + folder.error().debug);
  auto images = db::get_images_for_ids(image_ids);
  if (!images) return fail_logged("Error getting images for export output paths " + images.error().display);
  Json reply = Json::array();
  for (const auto& p : image_helpers::export_output_paths(*images, settings))
    reply.push_back(image_helpers::to_json(p));
  return reply;
}

}  // namespace commands
