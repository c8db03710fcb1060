/*
 * Filters log records by rules parsed from an environment variable and prints those that pass to
 * standard error. The rules sit in one process-wide table behind a reader-writer lock, filled by
 * the first level check unless configure_from_env ran before it. A write goes through enabled,
 * which compares the record's level with the one the best matching rule gives its target; a
 * separate mutex then keeps printed records from interleaving.
 */
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace logging {
namespace {

struct Rule {
  std::string target;  // empty: every target
  int level;
};

struct Config {
  std::shared_mutex mu;
  std::vector<Rule> rules;
  bool loaded = false;
};

Config& config() {
  static Config c;
  return c;
}

// Numbers agree with Level, with 0 below them all so that "off" lets nothing through; -1 marks a
// word that is no level. Case matters.
int parse_level(std::string_view s) {
  if (s == "off") return 0;
  if (s == "error") return 1;
  if (s == "warn") return 2;
  if (s == "info") return 3;
  if (s == "debug") return 4;
  if (s == "trace") return 5;
  return -1;
}

std::vector<Rule> parse(const char* env) {
  std::vector<Rule> rules;
  if (!env) return rules;
  std::string_view all(env);
  while (!all.empty()) {
    size_t comma = all.find(',');
    std::string_view item = all.substr(0, comma);
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      int l = parse_level(item);
      if (l >= 0) rules.push_back({"", l});
      else rules.push_back({std::string(item), 5});  // a bare target: everything of it
    } else {
      // An unknown level drops the item: "Korvel=loud" adds no rule, whereas a bare "loud" becomes
      // a target at 5.
      int l = parse_level(item.substr(eq + 1));
      if (l >= 0) rules.push_back({std::string(item.substr(0, eq)), l});
    }
  }
  return rules;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// The most specific rule wins: a target rule matches the target itself and
// its sub-targets ("Korvel" covers "Korvel::db").
int max_level(const std::vector<Rule>& rules, std::string_view target) {
  int best = 0;
  size_t best_len = 0;
  bool found = false;
  for (const auto& r : rules) {
    bool match = r.target.empty() || target == r.target ||
                 (target.size() > r.target.size() && target.substr(0, r.target.size()) == r.target &&
                  target.substr(r.target.size(), 2) == "::");
    // On equal length the later rule wins: "Korvel=warn,Korvel=debug" gives 4. With no match best
    // stays 0, below Error, so nothing is printed.
    if (match && (!found || r.target.size() >= best_len)) {
      best = r.level;
      best_len = r.target.size();
      found = true;
    }
  }
  return best;
}

}  // namespace

void configure_from_env() {
  auto& c = config();
  std::unique_lock lock(c.mu);
  c.rules = parse(std::getenv("KORVEL_LOG"));
  c.loaded = true;
}

bool enabled(Level level, std::string_view target) {
  auto& c = config();
  {
    // This shared lock has to end before configure_from_env locks the same mutex exclusively, or
    // the thread would block itself.
    std::shared_lock lock(c.mu);
    if (c.loaded) return static_cast<int>(level) <= max_level(c.rules, target);
  }
  configure_from_env();
  std::shared_lock lock(c.mu);
  return static_cast<int>(level) <= max_level(c.rules, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  static std::mutex out;
  std::lock_guard lock(out);
  std::fprintf(stderr, "%s %.*s: %.*s\n", level_name(level), static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

}  // namespace logging
