// Start-up: the application context, the setup hook that opens the catalog
// before the first line, and the ready hook that brings in the commands
// after it.
#pragma once

#include <filesystem>
#include <string>

#include "db/db.hpp"
#include "platform/app.hpp"

// The fixed configuration of the application.
platform::AppContext build_application_context();

// The application data folder's path as text, registered as managed state.
struct AppDataFolder {
  std::string path;
};

// What the command line chose for the catalog's start (--new-catalog);
// set before the application runs.
void choose_at_start(const db::StartChoice& choice);

// Creates and migrates the catalog and registers the data folder as
// managed state. A failure is returned: the setup hook fails with it.
utils::Status prepare_catalog(const platform::AppHandle& app, const std::filesystem::path& data_dir);

// The setup hook: stores the global handle, resolves the data folder and
// prepares the catalog.
utils::Status on_setup(const platform::AppHandle& app);

// The ready hook: loads the commands and runs their start-up job (the
// thumbnail service, the indexing of the catalog) on a thread of its own.
void on_ready(const platform::AppHandle& app);

// The exit hook: closes the catalog, so that its file alone holds every
// change when the process ends.
void on_clean_exit();
