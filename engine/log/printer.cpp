/*
 * Turns a level and payload into one text line and writes it to standard output or to an installed
 * sink. Print is the path from the log: it skips levels that have no word, takes the time, then
 * formats and delivers the line under one lock, so lines from different threads never mix. Colour
 * is decided once, on first use, from the terminal and the environment.
 */
#include "engine/log/printer.h"

#include "engine/common/clock/clock.h"
#include "engine/common/text/quote.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace bk::log {
namespace {

struct PrinterState {
  std::mutex mu;
  bool colour = false;
  std::function<void(std::string_view)> sink;
};

PrinterState& State() {
  // Never deleted, so printing still works while other static objects are being destroyed.
  static PrinterState* s = [] {
    auto* p = new PrinterState;
    p->colour = WantColour(isatty(STDOUT_FILENO) == 1, std::getenv("CLICOLOR_FORCE"), std::getenv("CLICOLOR"));
    return p;
  }();
  return *s;
}

std::string_view LevelWord(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    // Silent and out-of-range levels have no word; Print uses the empty result to skip them.
    default: return {};
  }
}

std::string_view LevelColour(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "\x1b[37m";
    case LogLevel::Warning: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
    default: return "\x1b[36m";
  }
}

void WriteAll(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    // A signal interrupted the write before anything was written, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    // On other failures the rest of the line is given up; logging has nowhere to report them.
    if (n <= 0) return;
    // write may take only part of the line; the loop goes on with the remainder.
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// One character outside the plain set, such as a space, "=" or a quote, is enough to quote the
// whole payload.
bool NeedsQuoting(std::string_view payload) {
  for (const char c : payload) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

std::string FormatLine(text::SysTime t, text::Zone zone, LogLevel level, std::string_view payload, bool colour) {
  std::string line;
  // 72 covers what surrounds an unquoted payload: with colour, "warning" and a numeric zone offset
  // that is 71 characters.
  line.reserve(payload.size() + 72);
  line += "time=\"";
  text::AppendRFC3339Nano9(line, t, zone);
  line += "\" level=";
  if (colour) line += LevelColour(level);
  line += LevelWord(level);
  if (colour) line += "\x1b[0m";
  if (!payload.empty()) {
    line += " msg=";
    if (NeedsQuoting(payload)) {
      text::AppendQuoted(line, payload);
    } else {
      line += payload;
    }
  }
  line.push_back('\n');
  return line;
}

bool WantColour(bool is_terminal, const char* clicolor_force, const char* clicolor) {
  // CLICOLOR_FORCE decides alone when set, even without a terminal; "0" turns colour off. CLICOLOR
  // can only turn it off.
  if (clicolor_force != nullptr) return std::strcmp(clicolor_force, "0") != 0;
  if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
  return is_terminal;
}

void Print(LogLevel level, std::string_view payload) {
  if (LevelWord(level).empty()) return;
  PrinterState& s = State();
  const SysTime now = DefaultClock().Now();
  std::lock_guard lk(s.mu);
  const std::string line = FormatLine(now, text::Zone::Local(), level, payload, s.colour && !s.sink);
  // The sink runs with the lock held, so it must not log a printable message or replace the sink
  // itself: the mutex is not recursive.
  if (s.sink) {
    s.sink(line);
  } else {
    WriteAll(line);
  }
}

// An empty function brings back standard output. Once this returns, the old sink is no longer
// running.
void SetPrintSink(std::function<void(std::string_view line)> sink) {
  PrinterState& s = State();
  std::lock_guard lk(s.mu);
  s.sink = std::move(sink);
}

}  // namespace bk::log
