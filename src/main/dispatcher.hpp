// The single entry point for the page's command calls.
#pragma once

#include <string>
#include <vector>

#include "platform/app.hpp"

// Matches the name exactly against the 33 commands. True: the call was
// answered (synchronous commands, argument failures) or a task that will
// answer it was started. False: no such command; the call is untouched.
bool command_dispatcher(platform::CommandCall& call);

// Answers at once, on the calling thread, the calls that can be answered
// without waiting (a cached thumbnail): true when it answered. False leaves
// the call untouched for command_dispatcher.
bool command_quick(platform::CommandCall& call);

// The names the dispatcher accepts, in table order.
const std::vector<std::string>& command_names();
