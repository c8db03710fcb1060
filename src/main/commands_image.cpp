// The full image for display.
#include <exception>

#include "base/held_steps.hpp"
#include "image_helpers/decode.hpp"
#include "image_helpers/image_helpers.hpp"
#include "main/app_handle.hpp"
#include "main/commands.hpp"

namespace commands {

Reply get_image(const std::string& image_path) {
  static const std::string kPrefix = "Error getting image ";
  // A test may hold images not yet read, to see what waits behind them.
  static const platform::rt::CancellationToken never;
  held_steps::wait_while_held("image", never);
  auto resources = korvel::app_handle().resource_dir();
  if (!resources.ok()) return Reply::fail(kPrefix + resources.error().debug);
  // Already on a task of its own: the work is done here, not handed to
  // another task to wait for.
  try {
    image_helpers::MemoryJob job;
    auto result = image_helpers::load_image_as_json_text(image_path, *resources);
    if (!result.ok()) return Reply::fail(kPrefix + result.error().debug);
    // A JSON string already: sent as it is, without a second pass.
    return Reply::raw_json_mapped(std::move(result).value());
  } catch (const std::exception& e) {
    return Reply::fail(kPrefix + utils::debug_quoted(std::string("task failed: ") + e.what()));
  } catch (...) {
    return Reply::fail(kPrefix + utils::debug_quoted("task failed"));
  }
}

}  // namespace commands
