#pragma once

#include "platform/app.hpp"

// Refuses every close request and tells the page with "app-closing"; the
// page offers a backup and then ends the process itself.
void window_event_handler(const platform::Window& window, platform::WindowEvent& event);
