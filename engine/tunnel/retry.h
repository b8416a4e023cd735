// The bounded dial retry shared by the TCP and UDP roads.
#pragma once

#include "engine/common/clock/clock.h"

namespace bk::tunnel {

// Dials up to ten times and returns the first success or the last error. A final error ends the
// loop at once. With a deadline, a backoff longer than the time left is cut short: with 2 s left
// and a wait of 5 s it sleeps 2 s and gives up without another dial.
template <class T>
awaitable<Result<T>> retry(ContextPtr ctx, std::function<awaitable<Result<T>>(ContextPtr)> dial,
                           std::function<void(const Error&)> onError) {
  std::optional<Error> last;
  for (int failures = 1; failures <= 10; ++failures) {
    auto r = co_await dial(ctx);
    if (r) co_return r;
    last = r.error();
    if (onError) onError(*last);
    if (IsFinalDialError(*last)) break;
    Duration wait = RetryBackoff(failures);
    if (auto dl = ctx->Deadline()) {
      Duration left = *dl - DefaultClock().Now();
      if (left <= Duration::zero()) break;
      if (left < wait) {
        co_await DefaultClock().Sleep(left);
        break;
      }
    }
    co_await DefaultClock().Sleep(wait);
    if (ctx->Err()) break;
  }
  co_return Fail(*last);
}

}  // namespace bk::tunnel
