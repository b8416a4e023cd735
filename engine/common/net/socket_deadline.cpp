#include "engine/common/net/socket_deadline.h"

namespace bk::net {

bool SocketDeadline::Expired() const {
  return deadline_ != kNoDeadline && deadline_ <= std::chrono::system_clock::now();
}

void SocketDeadline::Set(Time t) {
  deadline_ = t;
  if (pending_) Arm();
}

asio::cancellation_slot SocketDeadline::Begin() {
  pending_ = true;
  fired_ = false;
  Arm();
  return signal_.slot();
}

bool SocketDeadline::End() {
  pending_ = false;
  if (deadline_ != kNoDeadline) {
    ++gen_;
    timer_.cancel();
  }
  return fired_;
}

void SocketDeadline::Arm() {
  ++gen_;
  timer_.cancel();
  if (deadline_ == kNoDeadline) return;
  if (Expired()) {
    fired_ = true;
    signal_.emit(asio::cancellation_type::terminal);
    return;
  }
  timer_.expires_at(deadline_);
  // The timer lives inside this object, which outlives every wait: the
  // owner cancels the timer before it is destroyed, and a cancelled wait
  // completes with an error without touching this.
  timer_.async_wait([this, g = gen_](const boost::system::error_code& ec) {
    if (ec || g != gen_ || !pending_) return;
    fired_ = true;
    signal_.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace bk::net
