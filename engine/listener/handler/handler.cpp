/*
 * Joins protocol servers to the dispatcher. A server describes a stream or datagram with a
 * Metadata and may attach additions, an inbound address and a user to the context. NewConnection
 * and NewPacket turn these into a full record through Record and pass it to the tunnel with the
 * connection or a Packet. HandleSocket does the same for servers that have a decoded SOCKS target,
 * without a context.
 */
#include "engine/listener/handler/handler.h"

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/net/custom_addr.h"
#include "engine/log/log.h"

#include <array>
#include <mutex>

namespace bk::listener::handler {
namespace inbound = adapter::inbound;
namespace {

// Destinations that carry multiplexed or UDP-over-TCP sessions; the names
// are fixed by the clients' conventions. The stream-multiplex session name
// joins with the multiplex server.
constexpr std::array<std::string_view, 3> kSpecialFqdns = {
    "v1.mux.cool",
    "sp.udp-over-tcp.arpa",
    "sp.v2.udp-over-tcp.arpa",
};

// Only the addresses of these variables matter: they are distinct, so they serve as context keys
// that can't clash with others.
char additions_key;
char in_addr_key;
char user_key;

template <class T>
const T* Get(const ContextPtr& ctx, const void* key) {
  if (!ctx) return nullptr;
  const std::any* v = ctx->Value(key);
  // The pointer form of any_cast gives null on a type mismatch, so a value stored under the right
  // key with another type reads as absent.
  return v ? std::any_cast<T>(v) : nullptr;
}

net::AddrPtr Endpoint(const net::SocketAddr& a, constant::NetWork n) {
  // A domain name has no IP endpoint, so callers must expect nullptr here.
  if (!a.IsIP()) return nullptr;
  return n == constant::NetWork::TCP ? net::MakeTcpAddr(a.AddrPort()) : net::MakeUdpAddr(a.AddrPort());
}

// One datagram of a connectionless server.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr, public constant::PacketRejector {
 public:
  Packet(PacketWriterPtr writer, std::shared_ptr<std::mutex> mu, net::AddrPtr r_addr, net::AddrPtr l_addr,
         buf::Buffer data, std::function<awaitable<Status>()> rejecter)
      : writer_(std::move(writer)),
        mu_(std::move(mu)),
        r_addr_(std::move(r_addr)),
        l_addr_(std::move(l_addr)),
        data_(std::move(data)),
        rejecter_(std::move(rejecter)) {}
  std::span<const std::byte> Data() const override { return data_.Bytes(); }
  void Drop() override { data_.Release(); }
  // The "local" address is the sender's, as built by NewPacket; the address the datagram arrived
  // on is InAddr.
  net::AddrPtr LocalAddr() const override { return r_addr_; }
  net::AddrPtr InAddr() const override { return l_addr_; }
  awaitable<Status> Reject() override {
    if (!rejecter_) co_return Ok();
    co_return co_await rejecter_();
  }
  awaitable<Result<std::size_t>> WriteBack(std::span<const std::byte> b, net::AddrPtr from) override {
    if (!from) co_return Fail("address is invalid");
    PacketWriterPtr w;
    {
      // The lock covers just the copy of the pointer. It is released before the co_await, so the
      // mutex isn't held while the coroutine is suspended, and the copy keeps the writer alive
      // during the write.
      std::lock_guard lk(*mu_);
      w = writer_;
    }
    if (!w) co_return Fail(ErrWriteBackClosed());
    co_return co_await w->WritePacket(b, std::move(from));
  }

 private:
  PacketWriterPtr writer_;
  std::shared_ptr<std::mutex> mu_;
  net::AddrPtr r_addr_;
  net::AddrPtr l_addr_;
  buf::Buffer data_;
  std::function<awaitable<Status>()> rejecter_;
};

}  // namespace

const void* AdditionsKey() { return &additions_key; }
const void* InAddrKey() { return &in_addr_key; }
const void* UserKey() { return &user_key; }
ContextPtr WithAdditions(ContextPtr ctx, inbound::Additions additions) {
  return Context::WithValue(std::move(ctx), AdditionsKey(), std::move(additions));
}
ContextPtr WithInAddr(ContextPtr ctx, net::AddrPtr addr) {
  return Context::WithValue(std::move(ctx), InAddrKey(), std::move(addr));
}
ContextPtr WithUser(ContextPtr ctx, std::string user) {
  return Context::WithValue(std::move(ctx), UserKey(), std::move(user));
}

const Error& ErrNotSpecialFqdn() {
  // One object for the whole process, returned by reference.
  static const Error e("not special fqdn");
  return e;
}
const Error& ErrWriteBackClosed() {
  static const Error e("writeBack to closed connection");
  return e;
}

ListenerHandler::ListenerHandler(ListenerConfig config)
    : config_(std::move(config)), handler_id_(utils::NewUUIDV4()) {}

ListenerHandler ListenerHandler::TypeMutation(constant::Type t) const {
  // The copy keeps handler_id_, so both handlers build the same sender prefix in NewPacket.
  ListenerHandler h = *this;
  h.config_.Type = t;
  return h;
}

constant::MetadataPtr ListenerHandler::Record(const ContextPtr& ctx, const Metadata& m, constant::NetWork network,
                                              const net::AddrPtr& in_addr) const {
  auto r = std::make_shared<constant::Metadata>();
  r->Type = config_.Type;
  r->NetWork = network;
  r->RawSrcAddr = Endpoint(m.Source, network);
  r->RawDstAddr = Endpoint(m.Destination, network);
  // HostAddr can carry a name as well as an IP, so a domain destination reaches the record here
  // although RawDstAddr is null for it.
  inbound::WithDstAddr(std::make_shared<net::HostAddr>(network == constant::NetWork::TCP ? "tcp" : "udp",
                                                       m.Destination))(*r);
  inbound::WithSrcAddr(Endpoint(m.Source, network))(*r);
  inbound::WithInAddr(in_addr)(*r);
  // Order matters: the listener's additions come first, then those of the connection, then the
  // user. A later one wins where they set the same field.
  inbound::ApplyAdditions(*r, config_.Additions);
  if (auto* add = Get<inbound::Additions>(ctx, AdditionsKey())) inbound::ApplyAdditions(*r, *add);
  if (auto* user = Get<std::string>(ctx, UserKey())) inbound::WithInUser(*user)(*r);
  return r;
}

Status ListenerHandler::NewConnection(ContextPtr ctx, net::ConnPtr conn, const Metadata& m) const {
  // Checked before the tunnel sees the connection. These names stand for a session format and not
  // for a host to dial, so the connection is closed and an error returned.
  if (m.Destination.IsFqdn() && IsSpecialFqdn(m.Destination.Fqdn())) {
    (void)conn->Close();
    return Fail(Error::Format("unsupported: multiplexed session {} is not available yet", m.Destination.Fqdn()));
  }
  net::AddrPtr in = conn->LocalAddr();
  // An address in the context takes the place of the socket's own, for servers that know the
  // inbound address better than the connection does.
  if (auto* a = Get<net::AddrPtr>(ctx, InAddrKey())) in = *a;
  config_.Tunnel->HandleTCPConn(conn, Record(ctx, m, constant::NetWork::TCP, in));
  return Ok();
}

void ListenerHandler::NewPacket(ContextPtr ctx, const std::string& key, buf::Buffer data, PacketWriterPtr writer,
                                const Metadata& m, std::function<awaitable<Status>()> rejecter) const {
  auto src = Endpoint(m.Source, constant::NetWork::UDP);
  net::AddrPtr r_addr = src;
  // Each listener's senders get keys of their own; the TUN inbound keeps
  // the plain client address.
  if (config_.Type != constant::Type::TUN) {
    r_addr = net::NewCustomAddr(std::string(constant::String(config_.Type)),
                                fmt::format("{}:{}", handler_id_.String(), key), src);
  }
  // Must be read before writer is moved into the packet below.
  auto l_addr = writer ? writer->LocalAddr() : nullptr;
  auto packet = std::make_shared<Packet>(std::move(writer), std::make_shared<std::mutex>(), r_addr, l_addr,
                                         std::move(data), std::move(rejecter));
  config_.Tunnel->HandleUDPPacket(packet, Record(ctx, m, constant::NetWork::UDP, l_addr));
}

void ListenerHandler::HandleSocket(transport::socks5::AddrView target, net::ConnPtr conn,
                                   const inbound::Additions& additions) const {
  // NewSocket is given the listener's additions; those of the call are applied afterwards and so
  // can override them.
  auto [c, m] = inbound::NewSocket(target, conn, config_.Type, config_.Additions);
  if (IsSpecialFqdn(m->Host)) {
    (void)c->Close();
    // With no return value, a special name just ends in a closed connection.
    return;
  }
  inbound::ApplyAdditions(*m, additions);
  config_.Tunnel->HandleTCPConn(std::move(c), std::move(m));
}

void ListenerHandler::NewError(const Error& e) const {
  log::Warnln("{} listener get error: {}", constant::String(config_.Type), e.Message());
}

bool IsSpecialFqdn(std::string_view name) {
  // An exact, case-sensitive match on the whole name; subdomains don't count.
  return std::find(kSpecialFqdns.begin(), kSpecialFqdns.end(), name) != kSpecialFqdns.end();
}

Metadata ConvertMetadata(const constant::Metadata& m) {
  Metadata out;
  out.Protocol = std::string(constant::String(m.Type));
  out.Source = net::SocketAddr(m.SrcIP, m.SrcPort);
  // The name wins when both are present; the IP is used only if Host is empty.
  out.Destination = m.Host.empty() ? net::SocketAddr(m.DstIP, m.DstPort) : net::SocketAddr::FromHost(m.Host, m.DstPort);
  return out;
}

bool ShouldIgnorePacketError(const Error& e) {
  // Timeouts and closed connections are matched by kind, context errors by their text, so a
  // message that merely contains one of those phrases is ignored as well.
  return e.IsTimeout() || e.Is(ErrEOF()) || e.Is(ErrClosedPipe()) || e.Is(ErrNetClosed()) ||
         e.Message().find("context canceled") != std::string::npos ||
         e.Message().find("context deadline exceeded") != std::string::npos;
}

}  // namespace bk::listener::handler
