// The full image for display.
#include "main/commands.hpp"

namespace commands {

Reply get_image(const std::string&) { return not_available("Error getting image "); }

}  // namespace commands
