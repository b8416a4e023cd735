// The engine's one log. Each message is published as an Event to every
// subscriber, whatever its level, and printed on standard output when its
// level is at or above the current level.
//
// Messages are formatted with fmt ("{}"); use bk::text::V and Quote for the
// default and quoted forms of values.
//
// Delivery runs on a thread of its own, and a subscription that falls 200
// events behind loses events rather than holding up logging tasks, so a
// slow reader can never stall the worker pool.
#pragma once

#include "engine/common/observable/observable.h"
#include "engine/log/event.h"
#include "engine/log/level.h"

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include <string>
#include <utility>

namespace bk::log {

using Subscription = observable::Subscription<Event>;

// Publishes {level, payload} and prints it; the payload is taken literally.
void Log(LogLevel level, std::string payload);

template <class... Args>
void Debugln(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Infoln(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warnln(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorln(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
}

// Every event published after this returns arrives in the subscription in
// publication order; receivers run on ex. A subscription with 200 unread
// events drops further ones (counted by Dropped()) until it is read again.
Subscription Subscribe(boost::asio::any_io_executor ex);
void UnSubscribe(const Subscription& sub);

// Starts the log (fan-out thread, failure hook for detached tasks). It runs
// on first use anyway; the program calls it at start.
void Init();

}  // namespace bk::log
