// The start-up work that the first command needs but the first line does
// not: the thumbnail service, registered as `AppState`, and the indexing
// of every catalog folder for semantic search, in the background.
#pragma once

#include <filesystem>

#include "platform/app.hpp"

void run_startup_job(const platform::AppHandle& app, const std::filesystem::path& data_dir);
