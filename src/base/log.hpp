// Levelled logging with per-module targets ("Korvel", "Korvel::db", ...).
// Silent unless KORVEL_LOG asks for records: "info", "warn", "debug",
// or per target, "Korvel::db=debug,Korvel=warn". Records go to standard
// error as "LEVEL target: message".
#pragma once

#include <string>
#include <string_view>

namespace logging {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Re-reads KORVEL_LOG (start-up reads it once on first use).
void configure_from_env();

inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }
inline void trace(std::string_view target, std::string_view m) { write(Level::Trace, target, m); }

}  // namespace logging
