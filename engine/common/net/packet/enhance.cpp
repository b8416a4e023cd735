/*
 * Adapts datagram connections so that WaitReadFrom returns each datagram in a buffer of its own
 * together with the sender. NewEnhancePacketConn picks an adapter by the dynamic type of the
 * connection, and the two other factories put their wrapper on top of its result. The adapters
 * differ in when they take the buffer: before waiting, after a readiness check, or when the source
 * asks for storage. In all of them a zero-length datagram is a success with a null buffer and the
 * address set.
 */
#include "engine/common/net/packet/enhance.h"

#include "engine/common/async/mutex.h"
#include "engine/common/net/packet/udp_conn.h"

#include <boost/asio/this_coro.hpp>

namespace bk::net::packet {

namespace {

// Forwards every ordinary operation to the wrapped connection.
template <class Base, class Inner>
class Forwarding : public Base {
 public:
  explicit Forwarding(std::shared_ptr<Inner> c) : c_(std::move(c)) {}
  awaitable<Result<PacketRead>> ReadFrom(std::span<std::byte> b) override { return c_->ReadFrom(b); }
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const AddrPtr& to) override {
    return c_->WriteTo(b, to);
  }
  Status Close() override { return c_->Close(); }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Status SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Unwrappable* Upstream() const override { return c_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  // Typed as Inner rather than Base, so that a subclass can reach calls outside the common
  // interface, such as TryReceive. WaitReadFrom is left for each subclass to supply.
  std::shared_ptr<Inner> c_;
};

// Any datagram connection: read into a pool buffer.
class EnhanceGeneric final : public Forwarding<net::EnhancePacketConn, net::PacketConn> {
 public:
  using Forwarding::Forwarding;
  awaitable<Result<PacketData>> WaitReadFrom() override {
    // ReadFrom needs its storage up front, so this buffer stays taken for as long as the read
    // waits.
    buf::Buffer b = buf::Buffer::Pooled(kDatagramBufferSize);
    auto r = co_await c_->ReadFrom(b.FreeBytes());
    if (!r) co_return Fail(r.error());
    PacketData out;
    out.addr = std::move(r->addr);
    if (r->n == 0) co_return out;  // the buffer goes back at once
    b.Extend(r->n);
    out.data = std::move(b);
    co_return out;
  }
};

// A UDP socket: wait for readability without a buffer, then one receive
// straight into a pool buffer.
class EnhanceUdp final : public Forwarding<net::EnhancePacketConn, UdpConn> {
 public:
  using Forwarding::Forwarding;
  awaitable<Result<PacketData>> WaitReadFrom() override {
    for (;;) {
      buf::Buffer b = buf::Buffer::Pooled(kDatagramBufferSize);
      // Two layers come back: an empty optional means nothing is queued yet, while a filled one
      // holds either an error or a datagram.
      if (auto r = c_->TryReceive(b.FreeBytes())) {
        if (!*r) co_return Fail(r->error());
        PacketData out;
        out.addr = std::move((*r)->addr);
        if ((*r)->n > 0) {
          b.Extend((*r)->n);
          out.data = std::move(b);
        }
        co_return out;
      }
      // Handing the buffer back before suspending means that an idle socket ties up no pool
      // memory. The next round takes a new one, and it tries the receive again because readiness
      // does not guarantee a datagram.
      b.Release();
      BK_CO_CHECK(co_await c_->WaitReadable());
    }
  }
};

// For sources that know the datagram's size and ask for storage through a callback, so the buffer
// is requested for that size instead of the fixed 16384 bytes.
class EnhanceWithBuffer final : public Forwarding<net::EnhancePacketConn, WithBufferPacketConn> {
 public:
  using Forwarding::Forwarding;
  awaitable<Result<PacketData>> WaitReadFrom() override {
    buf::Buffer b;
    // Capturing b by reference works across suspension because b lives in this coroutine's frame,
    // which stays in place while the read is awaited.
    auto r = co_await c_->ReadFromWithBuffer([&b](std::size_t n) {
      b = buf::NewSize(n);
      return b.FreeBytes();
    });
    if (!r) co_return Fail(r.error());
    PacketData out;
    out.addr = std::move(r->addr);
    // b is still null if the source never asked for storage, and then there is nothing to extend.
    if (r->n > 0 && !b.IsNull()) {
      b.Extend(r->n);
      out.data = std::move(b);
    }
    co_return out;
  }
};

class RefPacketConn final : public Forwarding<net::EnhancePacketConn, net::EnhancePacketConn> {
 public:
  RefPacketConn(net::EnhancePacketConnPtr c, std::shared_ptr<void> ref) : Forwarding(std::move(c)), ref_(std::move(ref)) {}
  awaitable<Result<PacketData>> WaitReadFrom() override { return c_->WaitReadFrom(); }

 private:
  std::shared_ptr<void> ref_;
};

// Lets several coroutines write through one connection, one datagram at a time. The base class
// does not define WaitReadFrom, so it is passed on by hand, without the lock.
class ThreadSafePacketConn final : public Forwarding<net::EnhancePacketConn, net::EnhancePacketConn> {
 public:
  using Forwarding::Forwarding;
  awaitable<Result<PacketData>> WaitReadFrom() override { return c_->WaitReadFrom(); }
  // The lock is held across the whole write, which may suspend.
  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const AddrPtr& to) override {
    async::AsyncMutex* mu = nullptr;
    {
      std::lock_guard l(init_mu_);
      // Created on the first write because the mutex needs an executor, which the constructor does
      // not have. init_mu_ makes concurrent first writers agree on one mutex.
      if (!mu_) mu_ = std::make_unique<async::AsyncMutex>(co_await asio::this_coro::executor);
      // The raw pointer lets init_mu_ be released before the wait for the asynchronous lock, so no
      // thread mutex is held while suspended. mu_ is never replaced, so the pointer stays valid.
      mu = mu_.get();
    }
    auto guard = co_await mu->Lock();
    co_return co_await c_->WriteTo(b, to);
  }
  // Writing directly to the wrapped connection would bypass the lock. Reads take none, so the
  // reader may still be replaced.
  bool WriterReplaceable() const override { return false; }

 private:
  std::mutex init_mu_;
  std::unique_ptr<async::AsyncMutex> mu_;
};

}  // namespace

net::EnhancePacketConnPtr NewEnhancePacketConn(net::PacketConnPtr c) {
  // UdpConn is tested first to get the path that waits without a buffer; a connection matching
  // none of the three types falls through to the generic adapter.
  if (auto u = std::dynamic_pointer_cast<UdpConn>(c)) return std::make_shared<EnhanceUdp>(std::move(u));
  if (auto e = std::dynamic_pointer_cast<net::EnhancePacketConn>(c)) return e;
  if (auto w = std::dynamic_pointer_cast<WithBufferPacketConn>(c)) return std::make_shared<EnhanceWithBuffer>(std::move(w));
  return std::make_shared<EnhanceGeneric>(std::move(c));
}

net::EnhancePacketConnPtr NewRefPacketConn(net::PacketConnPtr c, std::shared_ptr<void> ref) {
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(c)), std::move(ref));
}

net::EnhancePacketConnPtr NewThreadSafePacketConn(net::PacketConnPtr c) {
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(c)));
}

}  // namespace bk::net::packet
