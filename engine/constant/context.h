// The cancellation context that travels with a call: cancellation, an
// optional deadline and request-scoped values. Contexts form a tree; a
// child is cancelled with its parent and never outlives its parent's
// deadline.
//
// Done() is a std::stop_token, so a context plugs into the stop-token based
// helpers of engine/common/net. Deadlines are not enforced by a timer of the
// context's own: an operation that waits arms its timer from Deadline(), and
// Err() reports the deadline once DefaultClock() has passed it.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/errors/error.h"
#include "engine/common/net/relay.h"

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace bk {

class Context;
using ContextPtr = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;

// "context deadline exceeded", a time-out; cancellation reports
// net::ErrContextCanceled() ("context canceled").
const Error& ErrContextDeadlineExceeded();

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static ContextPtr Background();

  // A child cancelled by the returned function or with its parent.
  static std::pair<ContextPtr, CancelFunc> WithCancel(ContextPtr parent);
  // Also ends at the deadline (or the parent's, when earlier).
  static std::pair<ContextPtr, CancelFunc> WithDeadline(ContextPtr parent, SysTime deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(ContextPtr parent, Duration d);
  // A child that answers Value(key) with value.
  static ContextPtr WithValue(ContextPtr parent, const void* key, std::any value);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  std::optional<SysTime> Deadline() const { return deadline_; }
  // Fires on cancellation (not on the deadline; see above).
  std::stop_token Done() const { return source_.get_token(); }
  // None while the context is live; the cancel or deadline error after.
  std::optional<Error> Err() const;
  // The nearest value stored under key, or nullptr.
  const std::any* Value(const void* key) const;

 private:
  Context() = default;
  static std::shared_ptr<Context> Child(const ContextPtr& parent);
  void Cancel(const Error& why) const;

  ContextPtr parent_;
  std::optional<SysTime> deadline_;
  const void* key_ = nullptr;
  std::any value_;
  mutable std::stop_source source_;
  mutable std::mutex mu_;
  mutable std::optional<Error> err_;
  // Forwards the parent's cancellation to this context.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace bk
