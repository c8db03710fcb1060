// Steps of the program a test can hold still, so that it can act while
// they are under way (cancel an ingest that has started, say). Nothing is
// ever held unless a test asked for it through the test routes, which
// exist only with KORVEL_TEST_HOOKS=1.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/runtime.hpp"

namespace held_steps {

// Holds or lets go the step `name`; a hold lasts until let go.
void set(std::string_view name, bool held);
// True while `name` is held.
bool is_held(std::string_view name);
// How many waits are held at `name` now.
size_t waiting_at(std::string_view name);
// Waits while `name` is held; a cancelled token ends the wait.
void wait_while_held(std::string_view name, const platform::rt::CancellationToken& token);

}  // namespace held_steps
