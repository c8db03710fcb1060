// Loads an optional ".env" file into the process environment.
#pragma once

#include <filesystem>

// Reads ".env" of `folder` (the working folder; never one of the folders
// above it, which other users may write), one NAME=value per line ("#"
// comments, blank lines and an "export " prefix allowed, values optionally
// quoted). Only PYTHON_PATH and IMAGE_THUMBNAIL_SCRIPT are taken from it;
// every other variable is left out with a warning in the log that names it
// (never its value). Variables the environment already holds are kept.
// Reading stops at a malformed line; the lines before it stay applied.
// A missing or unreadable file is silent.
void load_dotenv(const std::filesystem::path& folder);
