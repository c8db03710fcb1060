// The entries that the executable looks up after opening the commands
// module (see command_module.hpp).
#include "main/dispatcher.hpp"
#include "main/startup_job.hpp"

extern "C" __attribute__((visibility("default"))) void korvel_commands_start(const platform::AppHandle* app,
                                                                             const std::filesystem::path* data_dir) {
  run_startup_job(*app, *data_dir);
}

extern "C" __attribute__((visibility("default"))) bool korvel_commands_dispatch(platform::CommandCall* call) {
  return command_dispatcher(*call);
}

extern "C" __attribute__((visibility("default"))) bool korvel_commands_quick(platform::CommandCall* call) {
  return command_quick(*call);
}
