// Start-up: the application context, the setup hook and the
// initialisation block that runs before the first command.
#pragma once

#include <filesystem>
#include <string>

#include "platform/app.hpp"

// The fixed configuration of the application.
platform::AppContext build_application_context();

// The application data folder's path as text, registered as managed state.
struct AppDataFolder {
  std::string path;
};

// Creates and migrates the catalog, registers the managed state and starts
// the thumbnail service. Failures end the process.
void run_initialisation(const platform::AppHandle& app, const std::filesystem::path& data_dir);

// The setup hook: stores the global handle, resolves the data folder and
// runs the initialisation block.
utils::Status on_setup(const platform::AppHandle& app);
