/*
 * Logs a failed command's message, then returns it as the rejection.
 */
#include "main/reply.hpp"

#include "base/log.hpp"

namespace commands {

Reply fail_logged(const std::string& message) {
  logging::warn("Korvel", message);
  return Reply::fail(message);
}

}  // namespace commands
