// Loads an optional ".env" file into the process environment.
#pragma once

#include <filesystem>

// Reads ".env" of `folder` (the working folder; never one of the folders
// above it, which other users may write), one NAME=value per line ("#"
// comments, blank lines and an "export " prefix allowed, values optionally
// quoted). Variables the environment already holds are kept, and the file
// cannot set KORVEL_TEST_HOOKS or any KORVEL_UPDATE_ variable: those come
// from the real environment only. Reading stops at a malformed line; the
// lines before it stay applied. Every failure is silent.
void load_dotenv(const std::filesystem::path& folder);
