// What indexing runs started by the application use.
#pragma once

#include <string>
#include <vector>

#include "semantic_search/indexing.hpp"

// The application's data folder, and "job-progress" events (throttled or
// direct as each status asks).
semantic_search::IndexingEnv app_indexing_env();

// Indexes the folders one after another in a task of its own; nobody waits
// for it and its results are dropped. `final_status`: then one
// "job-progress" saying the indexing is done (sent past the limiter), or,
// when the model could not be had, the failed status that ended it.
void start_app_indexing(std::vector<std::string> folders, bool final_status);
