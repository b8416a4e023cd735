// The engine's stream and datagram connection interfaces. Every transport,
// listener and outbound is written against these: reads and writes are
// awaitable, deadlines are absolute times (the zero time means none, a past
// one fails the next operation at once, and moving one acts on operations
// already waiting), and each wrapper owns and closes what it wraps.
#pragma once

#include "engine/common/buf/buffer.h"
#include "engine/common/clock/clock.h"
#include "engine/common/errors/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

namespace bk::net {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// Network address (engine/common/net/addr.h).
class Addr;
using AddrPtr = std::shared_ptr<const Addr>;

// Deadlines are wall-clock points; SysTime{} means no deadline.
using Time = SysTime;
inline constexpr Time kNoDeadline{};

class Conn;

// The unwrapping questions every connection answers, so that copy loops can
// bypass wrappers that no longer change the data and searches can walk a
// chain of wrappers.
class Unwrappable {
 public:
  virtual ~Unwrappable() = default;
  // The wrapped object, or nullptr at the bottom of a chain.
  virtual Unwrappable* Upstream() const { return nullptr; }
  // Reading through this wrapper gives exactly what reading Upstream gives.
  virtual bool ReaderReplaceable() const { return false; }
  // The same for writing.
  virtual bool WriterReplaceable() const { return false; }
  // The stream an object stands on, for objects that are not wrappers.
  virtual Conn* NetConn() const { return nullptr; }
  // True when the connection completes its setup with the first write.
  virtual bool NeedHandshake() const { return false; }
};

// A stream connection. Read returns at least one byte, or an error
// (ErrEOF at a clean end); Write writes all of b or fails.
class Conn : public Unwrappable {
 public:
  virtual awaitable<Result<std::size_t>> Read(std::span<std::byte> b) = 0;
  virtual awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) = 0;
  // Idempotent; wakes pending reads and writes with ErrNetClosed.
  virtual Status Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual AddrPtr RemoteAddr() const = 0;
  virtual Status SetDeadline(Time t) {
    BK_CHECK(SetReadDeadline(t));
    return SetWriteDeadline(t);
  }
  virtual Status SetReadDeadline(Time t) = 0;
  virtual Status SetWriteDeadline(Time t) = 0;

  // One read into b's free room (b's end advances).
  virtual awaitable<Status> ReadBuffer(buf::Buffer& b) {
    auto r = co_await Read(b.FreeBytes());
    if (!r) co_return Fail(r.error());
    b.Extend(*r);
    co_return Ok();
  }
  // Writes b's content; b is released afterwards.
  virtual awaitable<Status> WriteBuffer(buf::Buffer b) {
    auto r = co_await Write(b.Bytes());
    b.Release();
    if (!r) co_return Fail(r.error());
    co_return Ok();
  }

  // Bytes read ahead that a copy loop must write first; forgets them.
  virtual std::optional<buf::Buffer> ReadCached() { return std::nullopt; }
  // Reads are not replaceable yet but may become so (deferred responses).
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // Half-close of the sending side; nullopt when this object has none.
  virtual std::optional<Status> CloseWrite() { return std::nullopt; }
  // Waits until a read would not block, without taking a buffer. Only
  // connections over a real descriptor offer it.
  virtual bool CanWaitReadable() const { return false; }
  virtual awaitable<Status> WaitReadable() { co_return Fail("wait for readability not supported"); }
  // The socket descriptor of a plain TCP connection, else -1.
  virtual int NativeHandle() const { return -1; }
};
using ConnPtr = std::shared_ptr<Conn>;

// Writes all of b, or the first error.
inline awaitable<Status> WriteAll(Conn& c, std::span<const std::byte> b) {
  auto r = co_await c.Write(b);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}
// Reads exactly b.size() bytes; a stream that ends early fails with
// ErrUnexpectedEOF (ErrEOF when nothing was read).
inline awaitable<Status> ReadFull(Conn& c, std::span<std::byte> b) {
  std::size_t got = 0;
  while (got < b.size()) {
    auto r = co_await c.Read(b.subspan(got));
    if (!r) {
      if (got > 0 && r.error().Is(ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Ok();
}

struct PacketRead {
  std::size_t n = 0;
  AddrPtr addr;
};

// A datagram connection.
class PacketConn : public Unwrappable {
 public:
  virtual awaitable<Result<PacketRead>> ReadFrom(std::span<std::byte> b) = 0;
  virtual awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const AddrPtr& to) = 0;
  virtual Status Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual Status SetDeadline(Time t) {
    BK_CHECK(SetReadDeadline(t));
    return SetWriteDeadline(t);
  }
  virtual Status SetReadDeadline(Time t) = 0;
  virtual Status SetWriteDeadline(Time t) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// One datagram in a pooled buffer. The buffer's content is the datagram;
// the reader owns it, and dropping or releasing it gives the storage back.
struct PacketData {
  buf::Buffer data;
  AddrPtr addr;
};

// A datagram connection that hands out its next datagram in a pooled buffer.
// A zero-length datagram gives an empty buffer (no storage) and its sender.
class EnhancePacketConn : public PacketConn {
 public:
  virtual awaitable<Result<PacketData>> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// A stream listener.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual awaitable<Result<ConnPtr>> Accept() = 0;
  virtual Status Close() = 0;
  virtual AddrPtr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace bk::net
