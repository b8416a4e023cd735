/*
 * Implements the Shadowsocks outbound, where each stream or datagram passes through the chosen
 * cipher and starts with its destination in SOCKS form. NewShadowSocks checks the options and
 * picks the cipher, disguise and dialer. For TCP, DialContext connects to the server and
 * StreamConnContext stacks the optional disguise, the cipher and ssClientConn, in that order. UDP
 * travels either as datagrams through ssPacketConn or, with UDPOverTCP, as framed packets through
 * uotPacketConn on such a stream.
 */
#include "engine/adapter/outbound/shadowsocks.h"

#include "engine/adapter/outbound/socks5.h"
#include "engine/common/net/addr.h"
#include "engine/common/net/packet/enhance.h"
#include "engine/transport/simple-obfs/http.h"
#include "engine/transport/simple-obfs/tls.h"
#include "engine/transport/socks5/socks5.h"

#include <array>
#include <cstring>
#include <set>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::outbound {
namespace {

namespace ss = transport::shadowsocks::core;
namespace socks5 = transport::socks5;

// A plain public web host as the default disguise.
constexpr const char* kDefaultObfsHost = "bing.com";

// The names the method accepts, matched exactly.
const std::set<std::string, std::less<>>& MethodNames() {
  // Built on the first call, so its use does not depend on the order in which static objects are
  // initialized.
  static const std::set<std::string, std::less<>> names = {
      "none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
      "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
      "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384",
      "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a",
      "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
      "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm", "aes-128-ctr",
      "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf",
      "xchacha20", "chacha20"};
  return names;
}

// Keeps two failures apart: a name outside the list is not a method at all, while a listed name
// that PickCipher does not offer is reported as unsupported in this build. The option's "none" is
// called "dummy" by the picker.
Result<ss::CipherPtr> NewMethod(const std::string& name, const std::string& password) {
  if (!MethodNames().contains(name)) return Fail(ss::ErrCipherNotSupported());
  if (name == "none") return ss::PickCipher("dummy", {}, password);
  auto c = ss::PickCipher(name, {}, password);
  if (!c && c.error().Is(ss::ErrCipherNotSupported())) return Failf("method {} is unsupported in this build", name);
  return c;
}

// The SOCKS form of the metadata's destination.
Result<socks5::Addr> Destination(const constant::Metadata& m) { return serializesSocksAddr(m); }

// Sends the request header with the first write.
class ssClientConn final : public net::Conn {
 public:
  ssClientConn(net::ConnPtr c, socks5::Addr header) : c_(std::move(c)), header_(std::move(header)) {}
  awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    // Once the header has gone out, writes pass straight through.
    if (header_.empty()) co_return co_await c_->Write(b);
    // Header and payload share one buffer, so they go to the cipher together. An empty b is
    // allowed and sends the header alone, which StreamConnContext relies on.
    std::vector<std::byte> first(header_.size() + b.size());
    std::memcpy(first.data(), header_.data(), header_.size());
    if (!b.empty()) std::memcpy(first.data() + header_.size(), b.data(), b.size());
    // Cleared before the send, so the header is not sent a second time even if this write fails.
    header_.clear();
    BK_CO_CHECK(co_await net::WriteAll(*c_, first));
    // Counts the caller's bytes only; including the header would report more than was passed in.
    co_return b.size();
  }
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }
  std::optional<Status> CloseWrite() override { return c_->CloseWrite(); }
  net::Unwrappable* Upstream() const override { return c_.get(); }
  // True until the first write, which tells an outer layer that the header is still waiting to be
  // sent.
  bool NeedHandshake() const override { return !header_.empty(); }

 private:
  net::ConnPtr c_;
  socks5::Addr header_;
};

// Length of the SOCKS address at the front of b, or 0 when it is cut short.
std::size_t SocksAddrLen(std::span<const std::byte> b) {
  if (b.empty()) return 0;
  std::size_t n = 0;
  // Each form is a kind byte, the address and a two-byte port: 7 bytes for IPv4 and 19 for IPv6. A
  // domain adds a length byte, so an 11-letter name takes 1 + 1 + 11 + 2 = 15.
  switch (static_cast<std::uint8_t>(b[0])) {
    case socks5::kAtypIPv4: n = 1 + 4 + 2; break;
    case socks5::kAtypIPv6: n = 1 + 16 + 2; break;
    case socks5::kAtypDomainName:
      if (b.size() < 2) return 0;
      n = 2 + static_cast<std::size_t>(b[1]) + 2;
      break;
    default: return 0;
  }
  // A result other than 0 fits within b, so callers can slice off that many bytes without another
  // check.
  return n <= b.size() ? n : 0;
}

// Gives null when the address is a domain. ssPacketConn treats that as an error, while
// uotPacketConn hands the null address on.
net::AddrPtr SocksToUdpAddr(std::span<const std::byte> a) {
  auto sa = socks5::ToSocketAddr(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
  if (!sa.IsIP()) return nullptr;
  return net::MakeUdpAddr(sa.AddrPort());
}

// Shadowsocks datagrams: every payload carries its destination (or sender)
// in SOCKS form and goes to the one server address.
class ssPacketConn final : public net::EnhancePacketConn {
 public:
  ssPacketConn(net::EnhancePacketConnPtr pc, net::AddrPtr server) : pc_(std::move(pc)), server_(std::move(server)) {}

  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    auto addr = socks5::ParseAddrToSocksAddr(to.get());
    if (addr.empty()) co_return Fail("ss: invalid udp destination");
    // The block is a local of the coroutine, so it stays valid until the awaited write below has
    // finished.
    pool::Block block = pool::Get(addr.size() + b.size());
    std::memcpy(block.data(), addr.data(), addr.size());
    if (!b.empty()) std::memcpy(block.data() + addr.size(), b.data(), b.size());
    BK_CO_CHECK(co_await pc_->WriteTo({block.data(), addr.size() + b.size()}, server_));
    co_return b.size();
  }
  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override {
    // The datagram is read into the caller's buffer with its address still in front, so b needs
    // room for both: an IPv4 sender takes 7 bytes besides the payload.
    BK_CO_TRY(auto rd, co_await pc_->ReadFrom(b));
    std::size_t n = SocksAddrLen(b.first(rd.n));
    if (n == 0) co_return Fail("parse udp addr error");
    auto from = SocksToUdpAddr(b.first(n));
    if (!from) co_return Fail("parse udp addr error");
    // The ranges can overlap, hence memmove. With an IPv4 sender a 107-byte datagram has its 100
    // payload bytes moved from offset 7 to 0.
    std::memmove(b.data(), b.data() + n, rd.n - n);
    co_return net::PacketRead{rd.n - n, from};
  }
  awaitable<Result<net::PacketData>> WaitReadFrom() override {
    BK_CO_TRY(auto pd, co_await pc_->WaitReadFrom());
    std::size_t n = SocksAddrLen(pd.data.Bytes());
    if (n == 0) co_return Fail("parse udp addr error");
    // The sender is parsed before Advance, which drops the address bytes from the front without
    // copying the payload.
    auto from = SocksToUdpAddr(pd.data.Bytes().first(n));
    if (!from) co_return Fail("parse udp addr error");
    pd.data.Advance(n);
    pd.addr = from;
    co_return pd;
  }
  Status Close() override { return pc_->Close(); }
  net::AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  Status SetReadDeadline(net::Time t) override { return pc_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return pc_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return pc_.get(); }

 private:
  net::EnhancePacketConnPtr pc_;
  net::AddrPtr server_;
};

// UDP over a stream: every packet is kind, address, port, length, payload;
// version 2 sends a request header once, in front of the first packet.
class uotPacketConn final : public net::PacketConn {
 public:
  uotPacketConn(net::ConnPtr c, int version, socks5::Addr dest)
      : c_(std::move(c)), header_(version == 2), dest_(std::move(dest)) {}

  awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) override {
    // The length field has two bytes, so a payload above 65535 cannot be framed.
    if (b.size() > 0xFFFF) co_return Fail(ErrShortBuffer());
    // A null address stands for the destination the connection was created with.
    auto addr = to ? socks5::ParseAddrToSocksAddr(to.get()) : dest_;
    if (addr.empty()) co_return Fail("uot: invalid destination");
    std::vector<std::byte> out;
    if (header_) {
      // The request header is a zero byte followed by the destination with its SOCKS kind left as
      // it is, unlike the renumbered kind in each packet.
      out.push_back(std::byte{0});
      out.insert(out.end(), reinterpret_cast<const std::byte*>(dest_.data()),
                 reinterpret_cast<const std::byte*>(dest_.data()) + dest_.size());
      header_ = false;
    }
    // SOCKS kinds 1, 4, 3 become 0, 1, 2.
    std::uint8_t kind = addr[0] == socks5::kAtypIPv4 ? 0 : addr[0] == socks5::kAtypIPv6 ? 1 : 2;
    out.push_back(static_cast<std::byte>(kind));
    // Starts at byte 1, since the renumbered kind has just taken the place of byte 0.
    out.insert(out.end(), reinterpret_cast<const std::byte*>(addr.data()) + 1,
               reinterpret_cast<const std::byte*>(addr.data()) + addr.size());
    // The length goes high byte first: 300 is sent as 1, 44.
    out.push_back(static_cast<std::byte>(b.size() >> 8));
    out.push_back(static_cast<std::byte>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    BK_CO_CHECK(co_await net::WriteAll(*c_, out));
    co_return b.size();
  }
  awaitable<Result<net::PacketRead>> ReadFrom(std::span<std::byte> b) override {
    // Sized for the longest address: kind, length byte, a 255-byte name and the port, 259 bytes in
    // all.
    std::array<std::byte, 1 + 1 + 255 + 2> a;
    // Reads ask for exact sizes, so a call takes nothing beyond its own packet and the next call
    // starts at a kind byte.
    BK_CO_CHECK(co_await net::ReadFull(*c_, std::span(a).first(1)));
    std::size_t len = 0;
    std::uint8_t kind = static_cast<std::uint8_t>(a[0]);
    if (kind == 0) {
      // The SOCKS kind is put back into the buffer because SocksToUdpAddr parses it at the end.
      a[0] = std::byte{socks5::kAtypIPv4};
      len = 1 + 4 + 2;
    } else if (kind == 1) {
      a[0] = std::byte{socks5::kAtypIPv6};
      len = 1 + 16 + 2;
    } else if (kind == 2) {
      a[0] = std::byte{socks5::kAtypDomainName};
      BK_CO_CHECK(co_await net::ReadFull(*c_, std::span(a).subspan(1, 1)));
      len = 2 + static_cast<std::size_t>(a[1]) + 2;
    } else {
      co_return Failf("uot: unknown address kind {}", kind);
    }
    // Bytes of the address already read: a name also needed its length byte to work out len, the
    // other kinds just the kind byte.
    std::size_t have = kind == 2 ? 2 : 1;
    BK_CO_CHECK(co_await net::ReadFull(*c_, std::span(a).subspan(have, len - have)));
    std::array<std::byte, 2> l;
    BK_CO_CHECK(co_await net::ReadFull(*c_, l));
    std::size_t n = static_cast<std::size_t>(l[0]) << 8 | static_cast<std::size_t>(l[1]);
    // A packet is not split over calls: b must hold the whole payload.
    if (n > b.size()) co_return Fail(ErrShortBuffer());
    auto st = co_await net::ReadFull(*c_, b.first(n));
    // The stream ending here cuts a packet in two, so a plain EOF becomes ErrUnexpectedEOF and
    // cannot be taken for a normal end.
    if (!st) co_return Fail(st.error().Is(ErrEOF()) ? ErrUnexpectedEOF() : st.error());
    co_return net::PacketRead{n, SocksToUdpAddr(std::span(a).first(len))};
  }
  Status Close() override { return c_->Close(); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  Status SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  net::ConnPtr c_;
  bool header_;
  socks5::Addr dest_;
};

}  // namespace

ShadowSocks::ShadowSocks(const BaseOption& b, ShadowSocksOption opt, ss::CipherPtr method, std::string obfsMode,
                         simpleObfsOption obfs)
    : Base(b), option_(std::move(opt)), method_(std::move(method)), obfsMode_(std::move(obfsMode)),
      obfsOption_(std::move(obfs)) {}

constant::ProxyInfo ShadowSocks::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

awaitable<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(ContextPtr ctx, net::ConnPtr c,
                                                               const constant::Metadata& m) {
  if (obfsMode_ == "tls") {
    c = transport::simple_obfs::NewTLSObfs(c, obfsOption_.Host);
  } else if (obfsMode_ == "http") {
    // The http disguise also needs the server's port; if the address cannot be split, it gets an
    // empty one.
    auto hp = net::SplitHostPort(Addr());
    c = transport::simple_obfs::NewHTTPObfs(c, obfsOption_.Host, hp ? hp->second : std::string());
  }
  // Asked of the transport, disguise included, before ssClientConn is put on top: that wrapper
  // would answer true as long as its header is unsent.
  const bool early = c->NeedHandshake();
  socks5::Addr dest;
  // With UDP over TCP the stream is addressed to a reserved name with port 0 that depends on the
  // version. The real destinations travel in the frames written by uotPacketConn.
  if (m.NetWork == constant::NetWork::UDP && option_.UDPOverTCP) {
    std::string magic = option_.UDPOverTCPVersion == 2 ? kUoTMagicAddressV2 : kUoTMagicAddressV1;
    dest = {socks5::kAtypDomainName, static_cast<std::uint8_t>(magic.size())};
    dest.insert(dest.end(), magic.begin(), magic.end());
    dest.push_back(0);
    dest.push_back(0);
  } else {
    BK_CO_TRY(dest, Destination(m));
  }
  auto conn = std::make_shared<ssClientConn>(method_->StreamConn(c), std::move(dest));
  // The header is left to join the caller's first write, so the lower layer's handshake can carry
  // both.
  if (early) co_return conn;
  // Not early: the header leaves now, bounded by the context.
  HandshakeGuard guard(ctx, c);
  auto w = co_await conn->Write({});
  if (!w) {
    Error e = w.error();
    // Finish takes the error by pointer, so what is returned is whatever it leaves in e.
    guard.Finish(&e);
    co_return Fail(e);
  }
  guard.Finish(nullptr);
  co_return conn;
}

awaitable<Result<constant::ConnPtr>> ShadowSocks::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(Error::Wrapf(c.error(), "{} connect error", Addr()));
  auto t = co_await StreamConnContext(ctx, *c, *metadata);
  // StreamConnContext does not close the connection when it fails, so the raw one is closed here.
  if (!t) {
    (void)(*c)->Close();
    co_return Fail(t.error());
  }
  co_return NewConn(*t, *this);
}

awaitable<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (option_.UDPOverTCP) {
    // The metadata must have its network set to UDP, or StreamConnContext would address the stream
    // to the destination instead of the reserved name.
    BK_CO_TRY(auto stream, co_await DialContext(ctx, metadata));
    // The stream is already open at this point, so a failed resolve has to close it.
    auto st = co_await ResolveUDP(ctx, metadata);
    if (!st) {
      (void)stream->Close();
      co_return Fail(st.error());
    }
    auto udp = metadata->UDPAddr();
    auto dest = socks5::ParseAddrToSocksAddr(udp.get());
    int version = option_.UDPOverTCPVersion == 2 ? 2 : 1;
    auto pc = std::make_shared<uotPacketConn>(stream, version, dest);
    co_return NewPacketConn(net::packet::NewThreadSafePacketConn(pc), Self());
  }
  BK_CO_CHECK(co_await ResolveUDP(ctx, metadata));
  // The server's name is resolved here because packet listening and the datagram writes both need
  // an IP address with a port.
  BK_CO_TRY(auto server, co_await resolveUDPAddr(ctx, "udp", Addr(), Prefer()));
  BK_CO_TRY(auto pc, co_await GetDialer()->ListenPacket(ctx, "udp", "", server));
  auto serverAddr = net::MakeUdpAddr(server);
  auto enhanced = net::packet::NewEnhancePacketConn(pc);
  net::EnhancePacketConnPtr wrapped;
  // Stream ciphers take the server address for their packet form as well; the other ciphers only
  // take the connection.
  if (auto sc = std::dynamic_pointer_cast<const ss::StreamCipher>(method_)) {
    wrapped = sc->PacketConn(enhanced, serverAddr);
  } else {
    wrapped = method_->PacketConn(enhanced);
  }
  // ssPacketConn sits outside the cipher, so the address is added before a datagram is encrypted
  // and removed after one is decrypted.
  co_return NewPacketConn(std::make_shared<ssPacketConn>(wrapped, serverAddr), Self());
}

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& o) {
  const std::string addr = ServerAddr(o.Server, o.Port);
  auto method = NewMethod(o.Cipher, o.Password);
  if (!method) return Fail(Error::Wrapf(method.error(), "ss {} cipher: {} initialize error", addr, o.Cipher));

  std::string obfsMode;
  simpleObfsOption obfs;
  if (o.Plugin == "obfs") {
    if (auto m = o.PluginOpts.find("mode"); m != o.PluginOpts.end()) obfs.Mode = m->second;
    if (auto h = o.PluginOpts.find("host"); h != o.PluginOpts.end()) obfs.Host = h->second;
    // A missing host and an empty one both fall back to the default.
    if (obfs.Host.empty()) obfs.Host = kDefaultObfsHost;
    // The mode has no default: leaving it out is an error, just like an unknown one.
    if (obfs.Mode != "tls" && obfs.Mode != "http") return Failf("ss {} obfs mode error: {}", addr, obfs.Mode);
    obfsMode = obfs.Mode;
  } else if (o.Plugin == "v2ray-plugin" || o.Plugin == "gost-plugin" || o.Plugin == "shadow-tls" ||
             o.Plugin == "restls" || o.Plugin == "jls" || o.Plugin == "kcptun") {
    // Refused instead of ignored, since a server set up with one of these expects its wrapping
    // around the stream.
    return Failf("ss {} initialize {} error: plug-in unsupported in this build", addr, o.Plugin);
  }

  // An unset version, 0, means 1. The error below still shows the configured value, while the
  // stored copy holds 1 or 2, as the dialing code expects.
  int uot = o.UDPOverTCPVersion == 0 ? 1 : o.UDPOverTCPVersion;
  if (uot != 1 && uot != 2) return Failf("ss {} unknown udp over tcp protocol version: {}", addr, o.UDPOverTCPVersion);
  ShadowSocksOption opt = o;
  opt.UDPOverTCPVersion = uot;

  BaseOption b = NewBaseOption(o.Basic, o.Name, addr, constant::AdapterType::Shadowsocks, o.UDP);
  auto s = std::make_shared<ShadowSocks>(b, std::move(opt), *method, obfsMode, obfs);
  // The dialer is built from the outbound's own DialOptions, so the object has to exist first and
  // receives its dialer in this second step.
  s->SetDialer(o.Basic.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace bk::outbound
