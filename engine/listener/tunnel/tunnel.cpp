/*
 * Opens a TCP or UDP socket and hands whatever arrives on it to the tunnel, labelled with one
 * fixed target. New and NewUDP parse the target, open the socket and spawn a detached loop on the
 * caller's executor. The loop shares ownership of the listener object, so it runs until Close,
 * even if the caller drops its pointer. Close and the loop cooperate through the closed flag,
 * which tells a deliberate shutdown from a passing socket error.
 */
#include "engine/listener/tunnel/tunnel.h"

#include "engine/adapter/inbound/accept_backoff.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/common/async/runtime.h"
#include "engine/common/buf/buffer.h"
#include "engine/transport/socks5/socks5.h"

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::listener::tunnel {
namespace asio = boost::asio;
namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;
namespace {

// One received datagram together with the socket it came in on. Holding the socket lets a reply be
// written after the read loop has moved on to later datagrams.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(net::PacketConnPtr pc, net::AddrPtr from, buf::Buffer data)
      : pc_(std::move(pc)), from_(std::move(from)), data_(std::move(data)) {}
  std::span<const std::byte> Data() const override { return data_.Bytes(); }
  void Drop() override { data_.Release(); }
  // The sender's address, not the socket's; InAddr gives the socket's own.
  net::AddrPtr LocalAddr() const override { return from_; }
  net::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
  // Replies leave from the forward's own address, whoever sent them.
  awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr) override {
    return pc_->WriteTo(b, from_);
  }

 private:
  net::PacketConnPtr pc_;
  net::AddrPtr from_;
  buf::Buffer data_;
};

// ParseAddr reports failure as an empty result, which is turned into an error here so that the
// loops only run with a usable target.
Result<socks5::Addr> Target(const std::string& target) {
  auto t = socks5::ParseAddr(target);
  if (t.empty()) return Fail(Error::Format("invalid target address {}", target));
  return t;
}

// The proxy goes in front, so the caller's additions are applied after it and can override it.
// With no proxy name the list stays as it is.
inbound::Additions WithProxy(const std::string& proxy, inbound::Additions additions) {
  if (proxy.empty()) return additions;
  additions.insert(additions.begin(), inbound::WithSpecialProxy(proxy));
  return additions;
}

awaitable<void> AcceptLoop(ListenerPtr l, socks5::Addr target, constant::TunnelPtr tunnel,
                           inbound::Additions additions) {
  inbound::AcceptBackoff backoff;
  for (;;) {
    auto c = co_await l->Socket()->Accept();
    if (!c) {
      // A failed accept ends the loop only once Close has been called; other errors go through the
      // backoff and accepting resumes.
      if (l->Closed()) co_return;
      co_await backoff.Failed(c.error());
      continue;
    }
    backoff.Succeeded();
    // The target and additions are reused for each connection, so they must not be moved from
    // here.
    auto [conn, m] = inbound::NewSocket(target, *c, constant::Type::TUNNEL, additions);
    tunnel->HandleTCPConn(std::move(conn), std::move(m));
  }
}

awaitable<void> ReadLoop(PacketConnPtr l, socks5::Addr target, constant::TunnelPtr tunnel,
                         inbound::Additions additions) {
  auto pc = l->Socket();
  inbound::AcceptBackoff backoff;
  for (;;) {
    // Each datagram gets a buffer of its own, because the previous one now belongs to a packet the
    // tunnel may still hold.
    auto b = buf::NewPacket();
    auto r = co_await pc->ReadFrom(b.FreeBytes());
    if (!r) {
      if (l->Closed()) co_return;
      co_await backoff.Failed(r.error());
      continue;
    }
    backoff.Succeeded();
    // ReadFrom filled the free space; Extend makes those r->n bytes part of the buffer's data.
    b.Extend(r->n);
    auto packet = std::make_shared<Packet>(pc, r->addr, std::move(b));
    auto [p, m] = inbound::NewPacket(target, packet, constant::Type::TUNNEL, additions);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

}  // namespace

// Prefers the socket's real address: after listening on port 0 it holds the port the system
// picked, which addr_ does not.
std::string Listener::Address() const { return l_->Addr() ? l_->Addr()->String() : addr_; }
Status Listener::Close() {
  // The flag is set before the socket closes; otherwise the loop could see the failure first and
  // treat it as a passing error.
  closed_.store(true);
  return l_->Close();
}
std::string PacketConn::Address() const { return pc_->LocalAddr() ? pc_->LocalAddr()->String() : addr_; }
Status PacketConn::Close() {
  closed_.store(true);
  return pc_->Close();
}

// The target is checked before the socket opens, so a bad target leaves
// nothing bound behind.
awaitable<Result<ListenerPtr>> New(std::string addr, std::string target, std::string proxy,
                                   constant::InboundListenConfig& lc, constant::TunnelPtr tunnel,
                                   inbound::Additions additions) {
  BK_CO_TRY(auto t, Target(target));
  BK_CO_TRY(auto sock, co_await lc.Listen(Context::Background(), "tcp", addr));
  auto l = std::make_shared<Listener>(std::move(sock), addr);
  auto ex = co_await asio::this_coro::executor;
  async::Spawn(ex, AcceptLoop(l, std::move(t), std::move(tunnel), WithProxy(proxy, std::move(additions))));
  co_return l;
}

awaitable<Result<PacketConnPtr>> NewUDP(std::string addr, std::string target, std::string proxy,
                                        constant::InboundListenConfig& lc, constant::TunnelPtr tunnel,
                                        inbound::Additions additions) {
  // Same order as in New: target first, then socket, then loop.
  BK_CO_TRY(auto t, Target(target));
  BK_CO_TRY(auto sock, co_await lc.ListenPacket(Context::Background(), "udp", addr));
  auto l = std::make_shared<PacketConn>(std::move(sock), addr);
  auto ex = co_await asio::this_coro::executor;
  async::Spawn(ex, ReadLoop(l, std::move(t), std::move(tunnel), WithProxy(proxy, std::move(additions))));
  co_return l;
}

}  // namespace bk::listener::tunnel
