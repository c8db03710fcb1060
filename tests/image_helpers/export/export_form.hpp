// The export form as the page sends it, for the export tests.
#pragma once

#include "utils/json.hpp"

namespace export_testing {

// The export form exactly as the page sends it by default.
Json page_form();
// The page's form with `patch` merged in (a JSON merge patch).
Json form(const Json& patch);

}  // namespace export_testing
