// Operating-system errors as error values.
#pragma once

#include "utils/result.hpp"

namespace utils {

// The operating system's error `err` (an errno value): display
// "No such file or directory (os error 2)", debug
// `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
Error os_error(int err);

}  // namespace utils
