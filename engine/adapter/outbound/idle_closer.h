// Closes an outbound's shared transport (one QUIC connection carrying many
// streams, say) once no connection has used it for the idle time, or at
// once when the engine asks every outbound to drop idle transports.
#pragma once

#include "engine/common/clock/clock.h"
#include "engine/common/net/conn.h"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace bk::outbound {

// Closes kept transports that carry no connection.
class IdleCloser {
 public:
  virtual ~IdleCloser() = default;
  virtual void CloseIdle() = 0;
};

class idleCloser : public std::enable_shared_from_this<idleCloser> {
 public:
  idleCloser(boost::asio::any_io_executor ex, Duration timeout, std::function<void()> close)
      : ex_(std::move(ex)), timeout_(timeout), close_(std::move(close)) {}

  // A connection is about to be opened.
  void acquire();
  // A connection ended, or its opening failed.
  void release();
  // Closes the transport now when no connection is open.
  void closeIdle();
  // Wrappers whose first Close releases.
  net::ConnPtr trackConn(net::ConnPtr c);
  net::EnhancePacketConnPtr trackPacketConn(net::PacketConnPtr c);

 private:
  void cancelTimerLocked() { ++gen_; }
  void closeLocked();
  void expire(std::uint64_t g);

  boost::asio::any_io_executor ex_;
  std::mutex mu_;
  Duration timeout_;
  std::function<void()> close_;
  int active_ = 0;
  std::uint64_t gen_ = 0;
  bool opened_ = false;
};

}  // namespace bk::outbound
