// RFC 3339 time texts as the engine's messages, logs and JSON carry them.
#pragma once

#include <chrono>
#include <string>

namespace bk::text {

using SysTime = std::chrono::system_clock::time_point;

// The zone a time is written in: the process's local zone, or a fixed
// offset east of UTC in seconds (0 writes "Z").
struct Zone {
  static Zone Local() { return Zone{true, 0}; }
  static Zone UTC() { return Zone{false, 0}; }
  static Zone Offset(int seconds_east) { return Zone{false, seconds_east}; }

  bool local;
  int offset;
};

// 2006-01-02T15:04:05Z07:00 (whole seconds).
std::string FormatRFC3339(SysTime t, Zone z = Zone::Local());
// 2006-01-02T15:04:05.999999999Z07:00: fraction trimmed of trailing zeros,
// left out with its point when zero.
std::string FormatRFC3339Nano(SysTime t, Zone z = Zone::Local());
// 2006-01-02T15:04:05.000000000Z07:00: always nine fraction digits.
std::string FormatRFC3339Nano9(SysTime t, Zone z = Zone::Local());

void AppendRFC3339(std::string& out, SysTime t, Zone z = Zone::Local());
void AppendRFC3339Nano(std::string& out, SysTime t, Zone z = Zone::Local());
void AppendRFC3339Nano9(std::string& out, SysTime t, Zone z = Zone::Local());

}  // namespace bk::text
