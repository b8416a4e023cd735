/*
 * Counts the users of a shared transport and runs its close callback once the count has stayed at
 * zero for the timeout, or at once through closeIdle. Each acquire needs one release: a failed
 * dial calls it directly, while a tracked connection does so from its first Close. Pending timers
 * are not stopped but outdated, by raising gen_ so that the number they carry no longer matches.
 * The mutex guards the count, the generation and opened_.
 */
#include "engine/adapter/outbound/idle_closer.h"

#include "engine/common/async/runtime.h"
#include "engine/common/net/early_conn.h"
#include "engine/common/net/packet/enhance.h"

namespace bk::outbound {
namespace {

class idleConn final : public net::ForwardingConn {
 public:
  idleConn(net::ConnPtr c, std::shared_ptr<idleCloser> idle) : ForwardingConn(std::move(c)), idle_(std::move(idle)) {}
  Status Close() override {
    auto st = c_->Close();
    // Close may be called again, and a second release would take away the count of some other
    // connection. The inner connection is closed first, so it has ended before the transport can
    // be considered idle.
    std::call_once(once_, [this] { idle_->release(); });
    return st;
  }
  int NativeHandle() const override { return c_->NativeHandle(); }

 private:
  std::shared_ptr<idleCloser> idle_;
  std::once_flag once_;
};

class idlePacketConn final : public net::EnhancePacketConn {
 public:
  idlePacketConn(net::EnhancePacketConnPtr c, std::shared_ptr<idleCloser> idle)
      : c_(std::move(c)), idle_(std::move(idle)) {}
  net::awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override { return c_->ReadFrom(b); }
  net::awaitable<Result<net::PacketData>> WaitReadFrom() override { return c_->WaitReadFrom(); }
  net::awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    return c_->WriteTo(b, to);
  }
  Status Close() override {
    auto st = c_->Close();
    std::call_once(once_, [this] { idle_->release(); });
    return st;
  }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetDeadline(net::Time t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  net::EnhancePacketConnPtr c_;
  std::shared_ptr<idleCloser> idle_;
  std::once_flag once_;
};

// Sleeps with only a weak reference, so a waiting timer does not keep the idleCloser alive and
// does nothing once it is gone. The action comes in as a function pointer because expire is
// private: release makes the lambda inside the class.
net::awaitable<void> idleTimer(std::weak_ptr<idleCloser> idle, Duration d, std::uint64_t g,
                               void (*fire)(idleCloser&, std::uint64_t)) {
  co_await DefaultClock().Sleep(d);
  if (auto i = idle.lock()) fire(*i, g);
}

}  // namespace

void idleCloser::acquire() {
  std::lock_guard l(mu_);
  ++active_;
  opened_ = true;
  cancelTimerLocked();
}

void idleCloser::release() {
  std::lock_guard l(mu_);
  // The count stays at zero if there is nothing left to release.
  if (active_ > 0) --active_;
  if (active_ > 0) return;
  // Raising the generation before copying it outdates earlier timers and gives the new one the
  // current number.
  cancelTimerLocked();
  auto g = gen_;
  async::Spawn(ex_, idleTimer(weak_from_this(), timeout_, g, [](idleCloser& c, std::uint64_t gen) { c.expire(gen); }));
}

void idleCloser::expire(std::uint64_t g) {
  std::lock_guard l(mu_);
  // For example, a first acquire and release leave gen_ at 2, which the timer carries. Another
  // acquire raises it to 3, so the timer wakes with 2 and does nothing.
  if (g == gen_ && active_ <= 0) closeLocked();
}

void idleCloser::closeIdle() {
  std::lock_guard l(mu_);
  if (active_ <= 0) closeLocked();
}

// Called with mu_ held, so close_ must not call back into this object: the mutex is not recursive.
// Clearing opened_ limits the callback to one run until the next acquire.
void idleCloser::closeLocked() {
  cancelTimerLocked();
  if (!opened_) return;
  opened_ = false;
  close_();
}

// The wrapper shares ownership of this object, which must therefore itself be held by a
// shared_ptr.
net::ConnPtr idleCloser::trackConn(net::ConnPtr c) { return std::make_shared<idleConn>(std::move(c), shared_from_this()); }

net::EnhancePacketConnPtr idleCloser::trackPacketConn(net::PacketConnPtr c) {
  return std::make_shared<idlePacketConn>(net::packet::NewEnhancePacketConn(std::move(c)), shared_from_this());
}

}  // namespace bk::outbound
