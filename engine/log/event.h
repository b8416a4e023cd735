// What subscribers of the log receive: every message, whatever its level.
#pragma once

#include "engine/log/level.h"

#include <string>

namespace bk::log {

struct Event {
  log::LogLevel LogLevel = log::LogLevel::Info;
  std::string Payload;

  // The text form of the level ("debug", "info", ...).
  std::string Type() const { return String(LogLevel); }
};

}  // namespace bk::log
