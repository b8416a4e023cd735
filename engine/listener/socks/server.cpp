/*
 * Serves SOCKS on a stream listener and a datagram socket. HandleSocks picks the SOCKS4 or SOCKS5
 * handler by the first byte of a connection, and after the handshake a CONNECT goes to the tunnel
 * together with its metadata. A UDP ASSOCIATE stays here instead: its connection is held open and
 * the client's IP is registered in a shared table under the server's port. ReadLoop consults that
 * table for each datagram, so the relay works only when the TCP and UDP sides listen on the same
 * port number.
 */
#include "engine/listener/socks/server.h"

#include "engine/adapter/inbound/accept_backoff.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen_config.h"
#include "engine/common/async/runtime.h"
#include "engine/common/buf/buffer.h"
#include "engine/common/net/packet/udp_conn.h"
#include "engine/log/log.h"
#include "engine/transport/socks4/socks4.h"
#include "engine/transport/socks5/socks5.h"

#include <sys/socket.h>

#include <array>
#include <map>
#include <mutex>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::listener::socks {
namespace asio = boost::asio;
namespace inbound = adapter::inbound;
namespace socks4 = transport::socks4;
namespace socks5 = transport::socks5;
namespace {

// Counts associations per server port and client IP. Two control connections from one host give a
// count of 2, so closing one leaves 1 and the host's datagrams still pass. The mutex is needed
// because connection handlers and UDP loops may run on different threads.
struct Associations {
  std::mutex mu;
  std::map<std::pair<std::uint16_t, net::IpAddr>, int> live;
};
Associations& Assoc() {
  static Associations a;
  return a;
}

net::IpAddr PeerIP(const net::AddrPtr& a) {
  if (!a) return {};
  auto ap = a->AddrPort();
  return ap ? ap->Addr().Unmap().WithZone("") : net::IpAddr();
}

std::uint16_t PortOf(const net::AddrPtr& a) {
  if (!a) return 0;
  auto ap = a->AddrPort();
  return ap ? ap->Port() : 0;
}

awaitable<void> HandleSocks(net::ConnPtr raw, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                            inbound::Additions additions) {
  // The wrapper can hand out bytes without consuming them, so the chosen handshake still reads the
  // opening from its first byte.
  auto conn = net::BufferedConn::New(raw);
  auto first = co_await conn->Peek(1);
  if (!first) {
    (void)conn->Close();
    co_return;
  }
  switch (static_cast<std::uint8_t>((*first)[0])) {
    case socks4::kVersion:
      co_await HandleSocks4(conn, tunnel, store, std::move(additions));
      break;
    case socks5::kVersion:
      co_await HandleSocks5(conn, tunnel, store, std::move(additions));
      break;
    default:
      (void)conn->Close();
  }
}

std::span<const std::uint8_t> U8(std::span<const std::byte> b) {
  return {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()};
}

// One datagram as the dispatcher sees it.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // payload is a view into the storage held by data, which is why the packet keeps both together.
  Packet(net::PacketConnPtr pc, net::AddrPtr from, buf::Buffer data, std::span<const std::uint8_t> payload)
      : pc_(std::move(pc)), from_(std::move(from)), data_(std::move(data)), payload_(payload) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(payload_); }
  void Drop() override {
    // The view would dangle once the buffer is released, so it is emptied too, and Data() then
    // gives an empty span.
    data_.Release();
    payload_ = {};
  }
  // This is the client's address, the sender of the datagram; the socket's own address is given by
  // InAddr().
  net::AddrPtr LocalAddr() const override { return from_; }
  net::AddrPtr InAddr() const override { return pc_->LocalAddr(); }
  // Wraps an answer in a SOCKS5 UDP header that names addr, the host that answered, and sends it
  // to the client. It uses neither data_ nor payload_, so it still works after Drop().
  awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr addr) override {
    auto src = socks5::ParseAddrToSocksAddr(addr.get());
    BK_CO_TRY(auto packet, socks5::EncodeUDPPacket(src, U8(b)));
    co_return co_await pc_->WriteTo(std::as_bytes(std::span(packet)), from_);
  }

 private:
  net::PacketConnPtr pc_;
  net::AddrPtr from_;
  buf::Buffer data_;
  std::span<const std::uint8_t> payload_;
};

awaitable<void> ReadLoop(UDPListenerPtr l, constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto pc = l->Socket();
  const auto port = PortOf(pc->LocalAddr());
  inbound::AcceptBackoff backoff;
  for (;;) {
    // Each datagram gets its own buffer, because the packet made from it takes the buffer along
    // and may outlive this turn of the loop.
    auto b = buf::NewPacket();
    auto r = co_await pc->ReadFrom(b.FreeBytes());
    if (!r) {
      // A read error after Close() ends the loop; other errors are waited out by the backoff and
      // the read is tried again.
      if (l->Closed()) co_return;
      co_await backoff.Failed(r.error());
      continue;
    }
    backoff.Succeeded();
    b.Extend(r->n);
    // Only the sender's IP is compared, not its port, since the client's UDP port differs from
    // that of its control connection. Unregistered senders are dropped before their bytes are
    // decoded.
    if (!IsAssociated(port, PeerIP(r->addr))) continue;
    auto decoded = socks5::DecodeUDPPacket(U8(b.Bytes()));
    if (!decoded) continue;
    // The target is copied out and the payload view taken while b still owns the bytes; after the
    // move below, b must not be used.
    socks5::Addr target(decoded->addr.begin(), decoded->addr.end());
    auto payload = decoded->payload;
    auto packet = std::make_shared<Packet>(pc, r->addr, std::move(b), payload);
    auto [p, m] = inbound::NewPacket(target, packet, constant::Type::SOCKS5, additions);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

}  // namespace

void Associate(std::uint16_t port, const net::IpAddr& client) {
  std::lock_guard lk(Assoc().mu);
  ++Assoc().live[{port, client}];
}

// Undoes one Associate(). The entry goes when its count reaches zero, because IsAssociated() tests
// only for presence; an unknown pair is ignored.
void Dissociate(std::uint16_t port, const net::IpAddr& client) {
  std::lock_guard lk(Assoc().mu);
  auto it = Assoc().live.find({port, client});
  if (it != Assoc().live.end() && --it->second <= 0) Assoc().live.erase(it);
}

bool IsAssociated(std::uint16_t port, const net::IpAddr& client) {
  std::lock_guard lk(Assoc().mu);
  return Assoc().live.contains({port, client});
}

awaitable<void> HandleSocks4(std::shared_ptr<net::BufferedConn> conn, constant::TunnelPtr tunnel,
                             auth::AuthStorePtr store, inbound::Additions additions) {
  // The handshake receives a raw pointer, so this local has to hold the authenticator until the
  // await is over. Without a store the pointer is null.
  auto authenticator = store ? store->Authenticator() : nullptr;
  auto req = co_await socks4::ServerHandshake(*conn, authenticator.get());
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  // A name that does not fit a SOCKS5 address ends up here: its length field is one byte, so 256
  // characters are too many.
  auto target = socks5::ParseAddr(req->addr);
  if (target.empty()) {
    (void)conn->Close();
    co_return;
  }
  additions.push_back(inbound::WithInUser(req->user));
  auto [c, m] = inbound::NewSocket(target, conn, constant::Type::SOCKS4, additions);
  tunnel->HandleTCPConn(std::move(c), std::move(m));
}

awaitable<void> HandleSocks5(std::shared_ptr<net::BufferedConn> conn, constant::TunnelPtr tunnel,
                             auth::AuthStorePtr store, inbound::Additions additions) {
  auto authenticator = store ? store->Authenticator() : nullptr;
  auto req = co_await socks5::ServerHandshake(*conn, authenticator.get());
  if (!req) {
    (void)conn->Close();
    co_return;
  }
  // The association lives as long as this control connection. The coroutine parks in the read
  // loop, throws away whatever arrives, and deregisters the client when a read fails. The same
  // port and client values must go to both calls, or the count would not balance.
  if (req->command == socks5::kCmdUDPAssociate) {
    const auto port = PortOf(conn->LocalAddr());
    const auto client = PeerIP(conn->RemoteAddr());
    Associate(port, client);
    std::array<std::byte, 1024> sink;
    while (co_await conn->Read(sink)) {
    }
    Dissociate(port, client);
    (void)conn->Close();
    co_return;
  }
  additions.push_back(inbound::WithInUser(req->user));
  auto [c, m] = inbound::NewSocket(req->target, conn, constant::Type::SOCKS5, additions);
  tunnel->HandleTCPConn(std::move(c), std::move(m));
}

// Reports the bound address, which carries the real port when port 0 was asked for, and falls back
// to the configured text.
std::string UDPListener::Address() const {
  auto a = pc_->LocalAddr();
  return a ? a->String() : addr_;
}

Status UDPListener::Close() {
  // The flag has to be set before the socket closes. ReadLoop checks it when its read fails, and
  // would otherwise back off and retry.
  closed_.store(true);
  return pc_->Close();
}

// Not a coroutine itself: it returns the awaitable of the stream listener, so lc must stay alive
// until that has been awaited.
awaitable<Result<ListenerPtr>> NewWithConfig(constant::InboundListenConfig& lc, config::AuthServer cfg,
                                             constant::TunnelPtr tunnel, inbound::Additions additions) {
  return http::NewStreamListener(lc, std::move(cfg), std::move(tunnel), std::move(additions), "DEFAULT-SOCKS",
                                 HandleSocks);
}

awaitable<Result<ListenerPtr>> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  inbound::ListenConfig lc;
  config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::move(addr);
  cfg.AuthStore = auth::DefaultAuthStore();
  // lc lives in this coroutine's frame, so the call is awaited here; returning its awaitable
  // directly would leave a dangling reference.
  co_return co_await NewWithConfig(lc, std::move(cfg), std::move(tunnel), std::move(additions));
}

awaitable<Result<UDPListenerPtr>> NewUDPWithConfig(constant::InboundListenConfig& lc, config::AuthServer cfg,
                                                   constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-SOCKS"), inbound::WithSpecialRules("")};
  BK_CO_TRY(auto pc, co_await lc.ListenPacket(Context::Background(), "udp", cfg.Listen));
  // Only a UdpConn exposes its native socket. Other packet connections skip the option, and a
  // failure to set it is logged without giving up the listener.
  if (auto* udp = dynamic_cast<net::packet::UdpConn*>(pc.get())) {
    int one = 1;
    if (::setsockopt(udp->socket().native_handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      log::Warnln("Failed to Reuse UDP Address: {}", std::strerror(errno));
    }
  }
  auto l = std::make_shared<UDPListener>(std::move(pc), cfg.Listen);
  auto ex = co_await asio::this_coro::executor;
  // The loop holds its own reference to the listener, so dropping the returned pointer does not
  // stop it; Close() does.
  async::Spawn(ex, ReadLoop(l, std::move(tunnel), std::move(additions)));
  co_return l;
}

awaitable<Result<UDPListenerPtr>> NewUDP(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  inbound::ListenConfig lc;
  config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::move(addr);
  cfg.AuthStore = auth::DefaultAuthStore();
  co_return co_await NewUDPWithConfig(lc, std::move(cfg), std::move(tunnel), std::move(additions));
}

}  // namespace bk::listener::socks
