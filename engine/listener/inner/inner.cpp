/*
 * Feeds the engine's own connections to a dispatcher through in-memory objects instead of sockets.
 * A stream call fills in metadata, makes a pipe, gives one end to the dispatcher on a separate
 * task and returns the other. A datagram call returns a packet connection: each accepted write
 * becomes a packet for the dispatcher, and replies written back on that packet land in the
 * connection's queue, where reads pick them up. The stored dispatcher has its own mutex and is
 * only kept for callers; both entry points use the one passed to them.
 */
#include "engine/listener/inner/inner.h"

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/async/runtime.h"
#include "engine/common/buf/buffer.h"
#include "engine/common/net/deadline/event.h"
#include "engine/common/net/deadline/pipe.h"
#include "engine/common/net/deadline/pipe_deadline.h"
#include "engine/transport/socks5/socks5.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace bk::listener::inner {
namespace socks5 = transport::socks5;
namespace deadline = net::deadline;
namespace {

// Upper bound on replies waiting in one connection, so a reader that falls behind cannot make the
// queue grow without end.
constexpr std::size_t kQueue = 128;

std::mutex g_mu;
constant::TunnelPtr g_tunnel;
std::atomic<std::uint64_t> g_counter{0};

// Holds its two strings as given and parses nothing, so a made-up name such as `inner-udp-7` is as
// valid here as host:port.
class InnerUDPAddr final : public net::Addr {
 public:
  InnerUDPAddr(std::string network, std::string address)
      : network_(std::move(network)), address_(std::move(address)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return address_; }

 private:
  std::string network_;
  std::string address_;
};

struct Datagram {
  buf::Buffer data;
  net::AddrPtr from;
};

buf::Buffer Copy(std::span<const std::byte> b) {
  auto out = buf::NewSize(b.size());
  auto room = out.FreeBytes();
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(room.data(), b.data(), b.size());
  out.Extend(b.size());
  return out;
}

// `mu_` guards `closed_`, `queue_` and `readers_`. An object must be owned by a shared_ptr,
// because WriteTo calls shared_from_this to tie each packet to its connection.
class InnerPacketConn final : public net::PacketConn, public std::enable_shared_from_this<InnerPacketConn> {
 public:
  InnerPacketConn(constant::TunnelPtr tunnel, std::string proxy, net::AddrPtr local)
      : tunnel_(std::move(tunnel)), proxy_(std::move(proxy)), local_(std::move(local)) {}

  // Looks at the queue before the deadline, so a reply that is already queued is returned even
  // when the deadline has passed. After a wake-up the loop checks everything again, since the
  // waker does not say whether a reply, a close or the deadline fired it, and another reader may
  // have taken the reply.
  net::awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto waker = std::make_shared<deadline::Waker>(ex);
      deadline::EventPtr rd;
      {
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
          auto d = std::move(queue_.front());
          queue_.pop_front();
          auto src = d.data.Bytes();
          std::size_t n = std::min(src.size(), b.size());
          if (n) std::memcpy(b.data(), src.data(), n);
          // The datagram has already left the queue, so its tail is lost: 1500 bytes read into a
          // 512-byte buffer copy 512, fail, and the next read starts at the next datagram.
          if (src.size() > b.size()) co_return Fail(ErrShortBuffer());
          co_return net::PacketRead{n, d.from};
        }
        if (closed_) co_return Fail(ErrNetClosed());
        rd = rd_.Wait();
        if (rd->Fired()) co_return Fail(ErrDeadlineExceeded());
        // Registered under the same lock that found the queue empty; otherwise a reply could
        // arrive in between and its notification would miss this reader.
        readers_.push_back(waker);
      }
      rd->Subscribe(waker);
      co_await waker->Wait();
      rd->Unsubscribe(waker);
    }
  }

  net::awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    if (!to) co_return Fail("missing target address");
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrNetClosed());
    }
    // The deadline is checked once on entry, as nothing later in this method waits.
    if (wr_.Wait()->Fired()) co_return Fail(ErrDeadlineExceeded());
    // Parsed from the address text, so a host name such as `dns.test:53` serves as well as an IP
    // address.
    auto target = socks5::ParseAddr(to->String());
    if (target.empty()) co_return Fail(Error::Format("invalid target address {}", to->String()));
    // The payload is copied because `b` belongs to the caller and the packet may outlive this
    // call. The shared pointer keeps the connection alive while the dispatcher holds the packet
    // for replies.
    auto packet = std::make_shared<Packet>(shared_from_this(), Copy(b));
    auto [p, m] = adapter::inbound::NewPacket(target, packet, constant::Type::INNER, {});
    m->DNSMode = constant::DNSMode::Normal;
    m->Process = "kovrin";
    m->SpecialProxy = proxy_;
    tunnel_->HandleUDPPacket(std::move(p), std::move(m));
    co_return b.size();
  }

  Status Close() override {
    std::vector<deadline::WakerPtr> wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Ok();
      closed_ = true;
      // Unread replies are discarded, so a read after Close reports the closed error and no
      // leftover data.
      queue_.clear();
      wake.swap(readers_);
    }
    // Notified after the lock is released, so a woken reader does not run straight into a held
    // `mu_`.
    for (auto& w : wake) w->Notify();
    return Ok();
  }
  net::AddrPtr LocalAddr() const override { return local_; }
  Status SetReadDeadline(net::Time t) override {
    rd_.Set(t);
    return Ok();
  }
  Status SetWriteDeadline(net::Time t) override {
    wr_.Set(t);
    return Ok();
  }

  // A reply from the dispatcher; a full queue drops it.
  Result<std::size_t> Deliver(std::span<const std::byte> b, net::AddrPtr from) {
    std::vector<deadline::WakerPtr> wake;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(ErrNetClosed());
      // A dropped reply still returns its full length below, as with a datagram lost on a network.
      if (queue_.size() < kQueue) queue_.push_back({Copy(b), std::move(from)});
      wake.swap(readers_);
    }
    for (auto& w : wake) w->Notify();
    return b.size();
  }

 private:
  // Both address methods return the connection's local address, so all packets of one connection
  // share one source. Drop frees only the payload; WriteBack needs just `conn_` and still works
  // afterwards.
  class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
   public:
    Packet(std::shared_ptr<InnerPacketConn> conn, buf::Buffer data) : conn_(std::move(conn)), data_(std::move(data)) {}
    std::span<const std::byte> Data() const override { return data_.Bytes(); }
    void Drop() override { data_.Release(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr InAddr() const override { return conn_->LocalAddr(); }
    net::awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr addr) override {
      co_return conn_->Deliver(b, std::move(addr));
    }

   private:
    std::shared_ptr<InnerPacketConn> conn_;
    buf::Buffer data_;
  };

  constant::TunnelPtr tunnel_;
  std::string proxy_;
  net::AddrPtr local_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<Datagram> queue_;
  std::vector<deadline::WakerPtr> readers_;
  deadline::PipeDeadline rd_;
  deadline::PipeDeadline wr_;
};

}  // namespace

// Replaces the stored dispatcher; passing null clears it.
void New(constant::TunnelPtr tunnel) {
  std::lock_guard lk(g_mu);
  g_tunnel = std::move(tunnel);
}

constant::TunnelPtr Tunnel() {
  std::lock_guard lk(g_mu);
  return g_tunnel;
}

Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, const std::string& address,
                               const std::string& proxy) {
  if (!tunnel) return Fail("tunnel uninitialized");
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::INNER;
  m->DNSMode = constant::DNSMode::Normal;
  m->Process = "kovrin";
  if (!proxy.empty()) m->SpecialProxy = proxy;
  // Checked before the pipe exists, so an address without a port fails here and the dispatcher
  // sees nothing.
  BK_CHECK(m->SetRemoteAddress(address));
  auto [mine, theirs] = deadline::Pipe();
  // The dispatcher may run the relay inline: hand over on a task of its own.
  auto hand = [tunnel, theirs, m]() -> net::awaitable<void> {
    tunnel->HandleTCPConn(theirs, m);
    co_return;
  };
  // The callable is passed, not the result of calling it: a lambda coroutine reads its captures
  // from the lambda object, which must therefore outlive the coroutine.
  async::Spawn(async::Runtime::Default().NextExecutor(), std::move(hand));
  return net::ConnPtr(mine);
}

Result<std::pair<net::PacketConnPtr, net::AddrPtr>> HandleUdp(const constant::TunnelPtr& tunnel,
                                                              const std::string& network, const std::string& address,
                                                              const std::string& proxy) {
  if (!tunnel) return Fail("tunnel uninitialized");
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return Fail(Error::Format("unsupported network {}", network));
  }
  // WriteTo parses its target again, but checking here makes a bad address fail at opening and not
  // at the first write.
  if (socks5::ParseAddr(address).empty()) return Fail(Error::Format("invalid target address {}", address));
  // fetch_add returns the old value, so the first connection gets 1 and is named `inner-udp-1`.
  auto n = g_counter.fetch_add(1) + 1;
  auto local = std::make_shared<InnerUDPAddr>(network, fmt::format("inner-udp-{}", n));
  auto conn = std::make_shared<InnerPacketConn>(tunnel, proxy, std::move(local));
  net::AddrPtr remote = std::make_shared<InnerUDPAddr>(network, address);
  return std::pair<net::PacketConnPtr, net::AddrPtr>(std::move(conn), std::move(remote));
}

}  // namespace bk::listener::inner
