// The global application handle, set once by the setup hook and read by
// every part of the core that is not handed the application.
#pragma once

#include "platform/app.hpp"

namespace utils {

// The handle; a fatal fault (the process ends) when it is not set yet.
const platform::AppHandle& app_handle();
// Sets the handle; a second set is a fatal fault.
void set_app_handle(platform::AppHandle handle);
bool app_handle_is_set();

}  // namespace utils
