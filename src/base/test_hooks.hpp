// Whether this process lets the tests drive it: the /test/ routes of the
// headless transport, steps held still, the update endpoint and key given
// in the environment, the kill hooks and the catalog's page cap. Only a
// development or test build has them at all, and there only a process
// started with KORVEL_TEST_HOOKS=1; a release build answers false whatever
// its environment, and never reads the variable.
#pragma once

namespace test_hooks {

bool enabled();

}  // namespace test_hooks
