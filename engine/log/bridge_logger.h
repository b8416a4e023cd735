// Adapters through which network libraries write their own messages into
// the log. Values are joined the way a plain print joins them and logged
// literally: a "%" in them stays as it is.
#pragma once

#include "engine/common/text/value_format.h"
#include "engine/log/log.h"

namespace bk::log {

class bridgeLogger {
 public:
  template <class... A>
  void Trace(const A&... a) const { Log(LogLevel::Debug, text::Sprint(a...)); }
  template <class C, class... A>
  void TraceContext(const C&, const A&... a) const { Trace(a...); }
  template <class... A>
  void Debug(const A&... a) const { Log(LogLevel::Debug, text::Sprint(a...)); }
  template <class C, class... A>
  void DebugContext(const C&, const A&... a) const { Debug(a...); }
  template <class... A>
  void Info(const A&... a) const { Log(LogLevel::Info, text::Sprint(a...)); }
  template <class C, class... A>
  void InfoContext(const C&, const A&... a) const { Info(a...); }
  template <class... A>
  void Warn(const A&... a) const { Log(LogLevel::Warning, text::Sprint(a...)); }
  template <class C, class... A>
  void WarnContext(const C&, const A&... a) const { Warn(a...); }
  template <class... A>
  void Error(const A&... a) const { Log(LogLevel::Error, text::Sprint(a...)); }
  template <class C, class... A>
  void ErrorContext(const C&, const A&... a) const { Error(a...); }
  // Nothing calls these; they log at error level and do not end the process.
  template <class... A>
  void Fatal(const A&... a) const { Error(a...); }
  template <class C, class... A>
  void FatalContext(const C&, const A&... a) const { Error(a...); }
  template <class... A>
  void Panic(const A&... a) const { Error(a...); }
  template <class C, class... A>
  void PanicContext(const C&, const A&... a) const { Error(a...); }
};

// For per-connection chatter: info messages appear only at debug level.
class bridgeInfoToDebugLogger : public bridgeLogger {
 public:
  template <class... A>
  void Info(const A&... a) const { Debug(a...); }
  template <class C, class... A>
  void InfoContext(const C&, const A&... a) const { Debug(a...); }
};

inline constexpr bridgeLogger kBridgeLogger{};
inline constexpr bridgeInfoToDebugLogger kBridgeInfoToDebugLogger{};

}  // namespace bk::log
