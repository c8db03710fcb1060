// Thumbnail commands: a thin layer over the thumbnail service.
#include "main/commands.hpp"

namespace commands {

Reply get_thumbnail(AppState&, const std::string&) { return not_available("Error creating thumbnail "); }
Reply cancel_current_thumbnail_requests(AppState&) { return not_available(""); }

}  // namespace commands
