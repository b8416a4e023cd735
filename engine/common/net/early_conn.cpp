/*
 * Holds back reads on a connection until a response function has succeeded. The first read runs
 * it, and reads arriving meanwhile wait for that same run. Its outcome is kept: a failure is
 * returned to later reads too, without a second attempt.
 */
#include "engine/common/net/early_conn.h"

#include "engine/common/net/deadline/event.h"

#include <boost/asio/this_coro.hpp>

namespace bk::net {

awaitable<Status> EarlyConn::Response() {
  if (!done_.load(std::memory_order_acquire)) {
    std::shared_ptr<deadline::Waker> w;
    bool run = false;
    {
      std::lock_guard l(mu_);
      // The run may have ended between the first check and taking the lock; then there is nothing
      // to run or wait for.
      if (!done_.load()) {
        if (!running_) {
          running_ = true;
          run = true;
        } else {
          w = std::make_shared<deadline::Waker>(co_await asio::this_coro::executor);
          waiters_.push_back(w);
        }
      }
    }
    if (run) {
      auto r = co_await res_func_();
      std::vector<std::shared_ptr<void>> ws;
      {
        std::lock_guard l(mu_);
        if (r) {
          res_ok_ = true;
        } else {
          res_err_ = r.error();
        }
        done_.store(true, std::memory_order_release);
        ws.swap(waiters_);
      }
      // Notified after unlocking; a waker keeps a notification that comes before its Wait.
      for (auto& x : ws) std::static_pointer_cast<deadline::Waker>(x)->Notify();
    } else if (w) {
      co_await w->Wait();
    }
  }
  // Written before done_ is set and not changed afterwards.
  if (res_err_) co_return Fail(*res_err_);
  co_return Ok();
}

awaitable<Result<std::size_t>> EarlyConn::Read(std::span<std::byte> b) {
  BK_CO_CHECK(co_await Response());
  co_return co_await c_->Read(b);
}

awaitable<Status> EarlyConn::ReadBuffer(buf::Buffer& b) {
  BK_CO_CHECK(co_await Response());
  co_return co_await c_->ReadBuffer(b);
}

ConnPtr NewEarlyConn(ConnPtr c, EarlyConn::ResponseFunc f) { return std::make_shared<EarlyConn>(std::move(c), std::move(f)); }
ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<void> ref) { return std::make_shared<RefConn>(std::move(c), std::move(ref)); }

}  // namespace bk::net
