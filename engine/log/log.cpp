#include "engine/log/log.h"

#include "engine/common/async/runtime.h"
#include "engine/log/printer.h"

namespace bk::log {
namespace {

// Room for bursts: logging tasks wait only while the fan-out thread is this
// far behind, and it never waits on subscribers.
constexpr std::size_t kSourceCapacity = 1024;

struct LogState {
  std::shared_ptr<observable::SourceQueue<Event>> source =
      std::make_shared<observable::SourceQueue<Event>>(kSourceCapacity);
  observable::Observable<Event> observable{source};
};

LogState& State() {
  // Lives for the whole process: the fan-out thread never ends.
  static LogState* s = [] {
    auto* st = new LogState;
    async::SetUnhandledHandler([](const char* what) { Errorln("unhandled failure in task: {}", what); });
    return st;
  }();
  return *s;
}

// The log starts with the program.
[[maybe_unused]] const bool g_started = (State(), true);

}  // namespace

void Init() { State(); }

void Log(LogLevel level, std::string payload) {
  LogState& s = State();
  const bool print = level >= Level() && level < LogLevel::Silent;
  s.source->Send(Event{level, print ? payload : std::move(payload)});
  if (print) Print(level, payload);
}

Subscription Subscribe(boost::asio::any_io_executor ex) {
  // The log source never ends, so this cannot fail.
  return State().observable.Subscribe(std::move(ex), observable::Overflow::kDrop).value();
}

void UnSubscribe(const Subscription& sub) { State().observable.UnSubscribe(sub); }

}  // namespace bk::log
