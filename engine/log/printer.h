// The printed form of log lines on standard output:
//   time="2006-01-02T15:04:05.000000000+01:00" level=info msg="two words"
#pragma once

#include "engine/common/text/time_format.h"
#include "engine/log/level.h"

#include <functional>
#include <string>
#include <string_view>

namespace bk::log {

// The payload needs quotes unless it is only ASCII letters, digits and
// - . _ / @ ^ +.
bool NeedsQuoting(std::string_view payload);

// One line, with its line break. An empty payload leaves out msg; colour
// wraps the level word in a terminal colour.
std::string FormatLine(text::SysTime t, text::Zone zone, LogLevel level, std::string_view payload, bool colour);

// Whether a terminal colours its lines: CLICOLOR_FORCE set to anything but
// "0" forces colour, CLICOLOR_FORCE or CLICOLOR set to "0" turns it off.
bool WantColour(bool is_terminal, const char* clicolor_force, const char* clicolor);

// Prints one event's line on standard output at the given level (debug to
// error); serialised, write failures ignored.
void Print(LogLevel level, std::string_view payload);

// Sends printed lines to sink instead of standard output (nullptr restores
// it), with or without colour; for tests.
void SetPrintSink(std::function<void(std::string_view line)> sink);

}  // namespace bk::log
