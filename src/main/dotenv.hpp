// Loads an optional ".env" file into the process environment.
#pragma once

#include <filesystem>

// Looks for ".env" in `start` and then in each ancestor folder; reads the
// first one found, one NAME=value per line ("#" comments, blank lines and
// an "export " prefix allowed, values optionally quoted). Variables the
// environment already holds are kept. Reading stops at a malformed line;
// the lines before it stay applied. Every failure is silent.
void load_dotenv(const std::filesystem::path& start);
