#include "main/reply.hpp"

#include "platform/log.hpp"

namespace commands {

Reply fail_logged(const std::string& message) {
  logging::warn("Korvel", message);
  return Reply::fail(message);
}

}  // namespace commands
