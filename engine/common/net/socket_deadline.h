// Socket-style deadlines for one direction of an Asio socket: a pending
// operation is cancelled when its deadline passes, and setting, moving or
// clearing the deadline re-arms the timer of an operation already waiting.
#pragma once

#include "engine/common/net/conn.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/system_timer.hpp>

#include <cstdint>
#include <memory>

namespace bk::net {

class SocketDeadline {
 public:
  explicit SocketDeadline(asio::any_io_executor ex) : timer_(ex) {}

  // Call on the socket's executor.
  void Set(Time t);
  Time Get() const { return deadline_; }
  bool Expired() const;

  // Brackets one operation: the slot to bind it to, and whether the
  // deadline ended it.
  asio::cancellation_slot Begin();
  // Returns true when the deadline cancelled the operation.
  bool End();

 private:
  void Arm();

  asio::system_timer timer_;
  asio::cancellation_signal signal_;
  Time deadline_{};
  std::uint64_t gen_ = 0;
  bool pending_ = false;
  bool fired_ = false;
};

}  // namespace bk::net
