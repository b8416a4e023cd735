/*
 * Maps log levels to and from text through one table and holds the process-wide current level.
 */
#include "engine/log/level.h"

#include <array>
#include <atomic>
#include <utility>

namespace bk::log {
namespace {

// Relaxed access is enough: the level is a lone value and no other data is published through it.
std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};

constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kLevels{{
    {"debug", LogLevel::Debug},
    {"info", LogLevel::Info},
    {"warning", LogLevel::Warning},
    {"error", LogLevel::Error},
    {"silent", LogLevel::Silent},
}};

}  // namespace

std::string String(LogLevel l) {
  for (const auto& [text, level] : kLevels) {
    if (level == l) return std::string(text);
  }
  // Reached by numbers outside the enum, such as 7 or -1.
  return "unknown";
}

std::string MarshalText(LogLevel l) { return String(l); }

Status UnmarshalText(LogLevel& l, std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Folds ASCII letters only, whatever the locale: "DEBUG" becomes "debug".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [name, level] : kLevels) {
    if (name == lower) {
      // Written only on a match, so a failed lookup leaves the caller's level intact.
      l = level;
      return Ok();
    }
  }
  return Fail("invalid log-level");
}

LogLevel Level() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }
void SetLevel(LogLevel l) { g_level.store(static_cast<int>(l), std::memory_order_relaxed); }

}  // namespace bk::log
