// Log levels and their text forms, as profiles and the controller spell them.
#pragma once

#include "engine/common/errors/error.h"

#include <string>
#include <string_view>

namespace bk::log {

enum class LogLevel : int {
  Debug = 0,
  Info = 1,
  Warning = 2,
  Error = 3,
  Silent = 4,
};

// "debug", "info", "warning", "error", "silent"; "unknown" for other values.
std::string String(LogLevel l);
std::string MarshalText(LogLevel l);
// Case-insensitive lookup of the five texts; on a miss l is left unchanged
// and the error is "invalid log-level".
Status UnmarshalText(LogLevel& l, std::string_view text);

// The current level: lines below it are not printed (subscribers still get
// every event). Initially Info.
LogLevel Level();
void SetLevel(LogLevel l);

}  // namespace bk::log
