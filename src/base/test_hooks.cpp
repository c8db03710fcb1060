/*
 * Gates the test hooks: where built in, only the exact value "1" enables them.
 */
#include "base/test_hooks.hpp"

#include <cstdlib>
#include <cstring>

namespace test_hooks {

bool enabled() {
#ifdef KORVEL_TEST_HOOKS_BUILT
  const char* v = std::getenv("KORVEL_TEST_HOOKS");
  return v && std::strcmp(v, "1") == 0;
#else
  return false;
#endif
}

}  // namespace test_hooks
