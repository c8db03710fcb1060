// The process's application handle, set once by the setup hook and read by
// the command layer (events, state, folders). The libraries below the
// command layer are handed what they need instead.
#pragma once

#include "platform/app.hpp"

namespace korvel {

// The handle; a fatal fault (the process ends) when it is not set yet.
const platform::AppHandle& app_handle();
// Sets the handle; a second set is a fatal fault.
void set_app_handle(platform::AppHandle handle);
bool app_handle_is_set();

}  // namespace korvel
