// The commands, with the image, search, ingest and download libraries
// under them, live in the module libkorvel_commands.so beside the
// executable. The executable opens the catalog and prints its first line
// without them; the module is opened right after, and a call that comes
// before it is ready waits for it.
#pragma once

#include <filesystem>

#include "platform/app.hpp"

namespace commands_module {

// The data folder handed to the module's start-up job; set by the setup
// hook before anything is loaded.
void set_data_folder(const std::filesystem::path& data_dir);

// Opens the module and runs its start-up job, once; a caller that comes
// while another loads waits for it. False when the module cannot be used
// (`why` says why, and is logged once).
bool load(std::string* why = nullptr);

// The start check of a new program: opens every module beside the
// executable (this one and the desktop transport's) and looks up its
// entries, without starting anything. False when one fails; the reason is
// then written to standard error.
bool self_check();

// Starts `load` on a detached thread of its own.
void load_in_background();

// The command handler: the call goes to the module's dispatcher, loaded
// first when needed. A module that cannot be loaded rejects every call
// with the reason.
bool dispatch(platform::CommandCall& call);

// The quick handler: the module's quick answers once the module is ready;
// false (the call left for `dispatch`) before, or when it cannot be loaded.
// Never waits for the module.
bool quick(platform::CommandCall& call);

}  // namespace commands_module
