// A synchronous in-memory duplex stream: bytes written on one end are read
// on the other, with nothing buffered between. A write returns when readers
// have taken all of it, or fails. Each end keeps its own deadlines.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/pipe_deadline.h"

#include <memory>
#include <utility>

namespace bk::net::deadline {

// Both network name and text are "pipe".
class PipeAddr final : public net::Addr {
 public:
  std::string Network() const override { return "pipe"; }
  std::string String() const override { return "pipe"; }
};

// Front headroom, rear headroom and MTU for buffers handed out by reads.
struct ReadWaitOptions {
  std::size_t front_headroom = 0;
  std::size_t rear_headroom = 0;
  std::size_t mtu = 0;
};

class PipeConn;
std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe();

class PipeConn final : public net::Conn {
 public:
  struct Shared;
  PipeConn(std::shared_ptr<Shared> s, int side);
  ~PipeConn() override;

  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override;
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  Status Close() override;
  net::AddrPtr LocalAddr() const override;
  net::AddrPtr RemoteAddr() const override { return LocalAddr(); }
  Status SetDeadline(Time t) override;
  Status SetReadDeadline(Time t) override;
  Status SetWriteDeadline(Time t) override;

  // Stores the options for WaitReadBuffer; a copy is never needed.
  bool InitializeReadWaiter(ReadWaitOptions o) {
    opts_ = o;
    return false;
  }
  // One piece in a new buffer (32768 bytes, or MTU plus headrooms).
  net::awaitable<Result<buf::Buffer>> WaitReadBuffer();

 private:
  // Waits for a piece and copies it out with copy(piece) -> consumed.
  template <class F>
  net::awaitable<Result<std::size_t>> ReadPiece(F copy);

  std::shared_ptr<Shared> s_;
  int side_;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
  ReadWaitOptions opts_;
};

// True for a pipe end, or a chain of replaceable readers that ends at one.
bool IsPipe(const net::Unwrappable* x);

}  // namespace bk::net::deadline
