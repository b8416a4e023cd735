// Routing mark and address reuse on sockets.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/conn.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace bk::sockopt {

// Runs a function on a socket's descriptor; the result is the error of
// reaching the descriptor.
class RawConn {
 public:
  virtual ~RawConn() = default;
  virtual Status Control(const std::function<void(int fd)>& f) = 0;
};

// A RawConn over a plain descriptor.
class FdRawConn final : public RawConn {
 public:
  explicit FdRawConn(int fd) : fd_(fd) {}
  Status Control(const std::function<void(int fd)>& f) override;

 private:
  int fd_;
};

// The socket under a TCP or UDP connection (searched through wrappers), or
// nullptr when there is none.
std::unique_ptr<RawConn> RawConnOf(const net::Unwrappable* c);

// SO_MARK to the low 32 bits of mark.
Status RawConnMark(RawConn& rc, std::int64_t mark);
Status RawConnReuseaddr(RawConn& rc);
// SO_REUSEADDR then SO_REUSEPORT (set even when the first fails); the
// first error is returned.
Status reuseControl(int fd);
// Address reuse on a datagram socket; silent success for connections
// without a socket.
Status UDPReuseaddr(net::PacketConn& c);

}  // namespace bk::sockopt
