/*
 * Turns resource exhaustion into growing sleeps between retries; other errors return at once.
 */
#include "engine/adapter/inbound/accept_backoff.h"

#include "engine/common/net/op_error.h"

#include <cerrno>

namespace bk::adapter::inbound {

bool IsResourceError(const Error& e) {
  const auto* sys = e.As<net::SysError>();
  if (!sys) return false;
  auto v = sys->Code().value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

boost::asio::awaitable<void> AcceptBackoff::Failed(Error e) {
  if (!IsResourceError(e)) co_return;
  // Taken before doubling: waits run 5 ms, 10, 20 up to 640, then stay at 1000.
  auto wait = next_;
  next_ = std::min(next_ * 2, kMax);
  co_await DefaultClock().Sleep(wait);
}

}  // namespace bk::adapter::inbound
