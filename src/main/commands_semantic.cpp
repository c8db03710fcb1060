// Semantic search commands.
#include "main/commands.hpp"

namespace commands {

Reply add_folder_to_semantic_search(const std::string&) { return not_available("Error getting images from database "); }

}  // namespace commands
