/*
 * Implements both ends of the SOCKS5 handshake, the conversions between address forms, and the
 * header of UDP packets. Everything shares one wire form for addresses: a type byte, the address
 * or a length-prefixed name, and a big-endian port. The handshakes reuse a single stack buffer for
 * each step, so a value needed later is copied out before the next read. Parsers that return an
 * address directly signal failure with an empty one, the rest with an error.
 */
#include "engine/transport/socks5/socks5.h"

#include "engine/common/net/buffered_conn.h"

#include <array>
#include <cstring>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::transport::socks5 {

namespace {

Error Plain(const char* text) { return Error(text); }

std::span<std::byte> AsBytes(std::span<std::uint8_t> s) { return std::as_writable_bytes(s); }
std::span<const std::byte> AsBytes(std::span<const std::uint8_t> s) { return std::as_bytes(s); }

// An empty span succeeds without touching the connection, which covers counts of zero sent by the
// peer, such as a greeting without methods.
awaitable<Status> Full(net::Conn& c, std::span<std::uint8_t> b) {
  if (b.empty()) co_return Ok();
  co_return co_await net::ReadFull(c, AsBytes(b));
}

awaitable<Status> Send(net::Conn& c, std::span<const std::uint8_t> b) {
  co_return co_await net::WriteAll(c, AsBytes(b));
}

// Full encoded size, type byte and port included: 1+4+2 for IPv4, 1+16+2 for IPv6, and 1+1+name+2
// for a domain. 0 stands for an unknown type; name_len is ignored for IP addresses.
std::size_t AddrSize(std::uint8_t kind, std::uint8_t name_len) {
  switch (kind) {
    case kAtypIPv4: return 7;
    case kAtypIPv6: return 19;
    case kAtypDomainName: return std::size_t{name_len} + 4;
    default: return 0;
  }
}

// Network byte order: 8388 is appended as 0x20 0xc4.
void PutPort(Addr& a, std::uint16_t port) {
  a.push_back(static_cast<std::uint8_t>(port >> 8));
  a.push_back(static_cast<std::uint8_t>(port));
}

Addr FromIp(const net::IpAddr& ip, std::uint16_t port) {
  Addr a;
  net::IpAddr u = ip.Unmap();
  if (u.Is4()) {
    a.push_back(kAtypIPv4);
    auto b = u.As4();
    a.insert(a.end(), b.begin(), b.end());
  } else {
    a.push_back(kAtypIPv6);
    auto b = ip.As16();
    a.insert(a.end(), b.begin(), b.end());
  }
  PutPort(a, port);
  return a;
}

// A 3-byte head followed by an address, in one buffer for one write.
[[gnu::noinline]] std::vector<std::uint8_t> Message(std::array<std::uint8_t, 3> head, AddrView addr) {
  std::vector<std::uint8_t> out(3 + addr.size());
  std::memcpy(out.data(), head.data(), 3);
  // The guard keeps memcpy away from the null pointer an empty view may hold.
  if (!addr.empty()) std::memcpy(out.data() + 3, addr.data(), addr.size());
  return out;
}

}  // namespace

SocksError::SocksError(std::uint8_t code) : ErrorNode("SOCKS error: " + std::to_string(code), nullptr), code_(code) {}
Error MakeSocksError(std::uint8_t code) { return Error(std::make_shared<const SocksError>(code)); }

// Each function owns one static Error, built on first use, so callers get a reference to the same
// object every time and can compare against it with Is.
#define BK_SOCKS_ERR(fn, text)    \
  const Error& fn() {              \
    static const Error e = Plain(text); \
    return e;                      \
  }
BK_SOCKS_ERR(ErrAuth, "auth failed")
BK_SOCKS_ERR(ErrSocksVersion, "SOCKS version error")
BK_SOCKS_ERR(ErrSocksNeedAuth, "SOCKS need auth")
BK_SOCKS_ERR(ErrRejectedPassword, "rejected username/password")
BK_SOCKS_ERR(ErrInsufficientLength, "insufficient length of packet")
BK_SOCKS_ERR(ErrReservedNotZero, "reserved fields should be zero")
BK_SOCKS_ERR(ErrFragmented, "discarding fragmented payload")
BK_SOCKS_ERR(ErrUDPHeader, "failed to read UDP header")
BK_SOCKS_ERR(ErrAddressInvalid, "address is invalid")
#undef BK_SOCKS_ERR

awaitable<Result<std::uint8_t>> ReadByte(net::Conn& r) {
  // A buffered connection has its own ReadByte, which is used directly; any other connection goes
  // through a one-byte full read.
  if (auto* b = dynamic_cast<net::BufferedConn*>(&r)) {
    BK_CO_TRY(std::byte c, co_await b->ReadByte());
    co_return static_cast<std::uint8_t>(c);
  }
  std::uint8_t b = 0;
  BK_CO_CHECK(co_await Full(r, std::span(&b, 1)));
  co_return b;
}

// The view returned points into buf, so it is valid only until the caller reuses that buffer. The
// size is checked before anything is read, which leaves the stream untouched when buf is too
// small.
awaitable<Result<AddrView>> ReadAddr(net::Conn& r, std::span<std::uint8_t> buf) {
  if (buf.size() < kMaxAddrLen) co_return Fail(ErrShortBuffer());
  BK_CO_CHECK(co_await Full(r, buf.first(1)));
  switch (buf[0]) {
    case kAtypIPv4:
      BK_CO_CHECK(co_await Full(r, buf.subspan(1, 6)));
      co_return AddrView(buf.first(7));
    case kAtypIPv6:
      BK_CO_CHECK(co_await Full(r, buf.subspan(1, 18)));
      co_return AddrView(buf.first(19));
    case kAtypDomainName: {
      BK_CO_CHECK(co_await Full(r, buf.subspan(1, 1)));
      std::size_t l = buf[1];
      // Reads the name and the two port bytes together. The longest name, 255 bytes, makes an
      // address of 259.
      BK_CO_CHECK(co_await Full(r, buf.subspan(2, l + 2)));
      co_return AddrView(buf.first(l + 4));
    }
    default:
      // Without a known type the length is unknown too, so the rest of the address stays unread
      // and the stream cannot be resumed.
      co_return Fail(MakeSocksError(kErrAddressNotSupported));
  }
}

awaitable<Result<Addr>> ReadAddr0(net::Conn& r) {
  std::array<std::uint8_t, kMaxAddrLen> buf;
  BK_CO_TRY(auto a, co_await ReadAddr(r, buf));
  // Copies the bytes, because the view points into the local buffer.
  co_return Addr(a.begin(), a.end());
}

// Returns an empty Addr when the text does not split, the port is invalid, or the name is too
// long. "example.com:80" gives 15 bytes: 11 of name and 4 around it.
Addr ParseAddr(std::string_view text) {
  auto hp = net::SplitHostPort(text);
  if (!hp) return {};
  auto port = net::ParsePort(hp->second);
  if (!port) return {};
  const std::string& host = hp->first;
  // An address with a zone falls through and is sent as a name, since the 16-byte form has no room
  // for the zone.
  if (auto ip = net::IpAddr::Parse(host); ip && ip->Zone().empty()) return FromIp(*ip, *port);
  // The length has to fit in one byte.
  if (host.size() > 255) return {};
  Addr a;
  a.reserve(host.size() + 4);
  a.push_back(kAtypDomainName);
  a.push_back(static_cast<std::uint8_t>(host.size()));
  a.insert(a.end(), host.begin(), host.end());
  PutPort(a, *port);
  return a;
}

Addr ParseAddrToSocksAddr(const net::Addr* a) {
  if (a == nullptr) return {};
  // Takes the binary address directly when there is one; other address kinds go through their text
  // form.
  if (auto* ep = dynamic_cast<const net::IpEndpointAddr*>(a); ep != nullptr && ep->Value().Addr().IsValid()) {
    return FromIp(ep->Value().Addr(), ep->Value().Port());
  }
  return ParseAddr(a->String());
}

// Unlike FromIp this does not unmap first, so the family of ip decides the form. A value that is
// neither IPv4 nor IPv6 becomes sixteen zero bytes.
Addr AddrFromStdAddrPort(const net::IpAddr& ip, std::uint16_t port) {
  Addr a;
  if (ip.Is4()) {
    a.push_back(kAtypIPv4);
    auto b = ip.As4();
    a.insert(a.end(), b.begin(), b.end());
  } else {
    a.push_back(kAtypIPv6);
    std::array<std::uint8_t, 16> b{};
    if (ip.Is6()) b = ip.As16();
    a.insert(a.end(), b.begin(), b.end());
  }
  PutPort(a, port);
  return a;
}

// A truncated or unknown address leaves host and port empty and prints as ":". Bytes beyond the
// encoded address are ignored.
std::string String(AddrView a) {
  std::string host;
  std::string port;
  auto port_at = [&](std::size_t off) {
    if (a.size() >= off + 2) port = std::to_string((unsigned{a[off]} << 8) | a[off + 1]);
  };
  if (!a.empty()) {
    switch (a[0]) {
      case kAtypIPv4:
        if (a.size() >= 7) {
          host = net::IpAddr::V4(a[1], a[2], a[3], a[4]).String();
          port_at(5);
        }
        break;
      case kAtypIPv6:
        if (a.size() >= 19) {
          std::array<std::uint8_t, 16> b;
          std::memcpy(b.data(), a.data() + 1, 16);
          host = net::IpAddr::V6(b).Unmap().String();
          port_at(17);
        }
        break;
      case kAtypDomainName:
        // The size of 2 is tested first so that a[1] can be read; the second test then covers the
        // name and the port.
        if (a.size() >= 2 && a.size() >= std::size_t{a[1]} + 4) {
          host.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]);
          port_at(2 + a[1]);
        }
        break;
      default:
        break;
    }
  }
  // Brackets keep the colons of an IPv6 host apart from the one before the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

net::SocketAddr ToSocketAddr(AddrView a) {
  if (a.empty()) return {};
  // A lone type byte is treated as having name length 0; the size check below then rejects it,
  // since even an empty name needs 4 bytes.
  std::size_t need = AddrSize(a[0], a.size() > 1 ? a[1] : 0);
  if (need == 0 || a.size() < need) return {};
  // The port is the last two bytes of the encoded address, a[5] and a[6] for IPv4, whatever
  // follows in the view.
  std::uint16_t port = static_cast<std::uint16_t>((unsigned{a[need - 2]} << 8) | a[need - 1]);
  switch (a[0]) {
    case kAtypIPv4: return net::SocketAddr(net::IpAddr::V4(a[1], a[2], a[3], a[4]), port);
    case kAtypIPv6: {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), a.data() + 1, 16);
      return net::SocketAddr(net::IpAddr::V6(b), port);
    }
    default:
      return net::SocketAddr::FromHost(std::string_view(reinterpret_cast<const char*>(a.data() + 2), a[1]), port);
  }
}

awaitable<Result<ServerRequest>> ServerHandshake(net::Conn& c, const component::auth::Authenticator* auth,
                                                 std::string* user_out) {
  std::array<std::uint8_t, kMaxAddrLen> buf;
  ServerRequest req;
  BK_CO_CHECK(co_await Full(c, std::span(buf).first(2)));
  std::size_t nmethods = buf[1];
  // Overwrites the greeting with the method list, which is why nmethods was taken out first.
  BK_CO_CHECK(co_await Full(c, std::span(buf).first(nmethods)));
  // A client that offers nothing but a password still gets through when no authentication is
  // configured: it is led through the exchange and any non-empty pair is accepted.
  if (auth == nullptr && nmethods == 1 && buf[0] == kAuthPassword) auth = component::auth::AlwaysValid().get();

  if (auth != nullptr) {
    static constexpr std::uint8_t kAskPassword[] = {kVersion, kAuthPassword};
    static constexpr std::uint8_t kAuthFail[] = {1, 1};
    static constexpr std::uint8_t kAuthOk[] = {1, 0};
    BK_CO_CHECK(co_await Send(c, kAskPassword));
    BK_CO_CHECK(co_await Full(c, std::span(buf).first(2)));
    std::size_t ulen = buf[1];
    if (ulen == 0) {
      (void)co_await Send(c, kAuthFail);
      co_return Fail(ErrAuth());
    }
    BK_CO_CHECK(co_await Full(c, std::span(buf).first(ulen)));
    req.user.assign(reinterpret_cast<const char*>(buf.data()), ulen);
    // Set before the password is checked, so the caller learns the name even when the login fails.
    if (user_out != nullptr) *user_out = req.user;
    // The name is already copied into req.user, so buf can now take the password.
    BK_CO_TRY(std::uint8_t plen, co_await ReadByte(c));
    if (plen == 0) {
      (void)co_await Send(c, kAuthFail);
      co_return Fail(ErrAuth());
    }
    BK_CO_CHECK(co_await Full(c, std::span(buf).first(plen)));
    // Only a view into buf, good until the next read; Verify has to run before that.
    std::string_view pass(reinterpret_cast<const char*>(buf.data()), plen);
    if (!auth->Verify(req.user, pass)) {
      (void)co_await Send(c, kAuthFail);
      co_return Fail(ErrAuth());
    }
    BK_CO_CHECK(co_await Send(c, kAuthOk));
  } else {
    static constexpr std::uint8_t kNoAuth[] = {kVersion, kAuthNone};
    BK_CO_CHECK(co_await Send(c, kNoAuth));
  }

  BK_CO_CHECK(co_await Full(c, std::span(buf).first(3)));
  req.command = buf[1];
  // Reuses buf from its start, so the command byte was saved beforehand.
  BK_CO_TRY(AddrView target, co_await ReadAddr(c, buf));
  req.target.assign(target.begin(), target.end());

  // Checked only after the address has been read, so the request is fully consumed by then.
  if (req.command != kCmdConnect && req.command != kCmdUDPAssociate) {
    co_return Fail(MakeSocksError(kErrCommandNotSupported));
  }
  auto local = c.LocalAddr();
  // The reply carries the local address of this connection. Success is announced before the caller
  // gets to see the target, so a later connect failure is not part of this reply.
  Addr bound = ParseAddrToSocksAddr(local.get());
  if (bound.empty()) co_return Fail(MakeSocksError(kErrAddressNotSupported));
  BK_CO_CHECK(co_await Send(c, Message({kVersion, 0, 0}, bound)));
  co_return req;
}

awaitable<Result<Addr>> ClientHandshake(net::Conn& c, AddrView target, std::uint8_t command,
                                        const ClientCredentials* creds) {
  std::array<std::uint8_t, kMaxAddrLen> buf;
  // Offers exactly one method, password if there are credentials and none otherwise. A server that
  // picks no authentication despite an offered password is accepted, and the credentials are then
  // not sent.
  const std::uint8_t greeting[] = {kVersion, 1, creds != nullptr ? kAuthPassword : kAuthNone};
  BK_CO_CHECK(co_await Send(c, greeting));
  BK_CO_CHECK(co_await Full(c, std::span(buf).first(2)));
  if (buf[0] != kVersion) co_return Fail(ErrSocksVersion());
  if (buf[1] == kAuthPassword) {
    if (creds == nullptr) co_return Fail(ErrAuth());
    // Both lengths travel in a single byte.
    if (creds->user.size() > 255 || creds->pass.size() > 255) co_return Fail("user name or password too long");
    std::vector<std::uint8_t> msg;
    // Version, two length bytes and the texts: user "bob" with password "pw" makes 3 + 3 + 2 = 8
    // bytes.
    msg.reserve(3 + creds->user.size() + creds->pass.size());
    msg.push_back(1);
    msg.push_back(static_cast<std::uint8_t>(creds->user.size()));
    msg.insert(msg.end(), creds->user.begin(), creds->user.end());
    msg.push_back(static_cast<std::uint8_t>(creds->pass.size()));
    msg.insert(msg.end(), creds->pass.begin(), creds->pass.end());
    BK_CO_CHECK(co_await Send(c, msg));
    BK_CO_CHECK(co_await Full(c, std::span(buf).first(2)));
    if (buf[1] != 0) co_return Fail(ErrRejectedPassword());
  } else if (buf[1] != kAuthNone) {
    co_return Fail(ErrSocksNeedAuth());
  }
  BK_CO_CHECK(co_await Send(c, Message({kVersion, command, 0}, target)));
  BK_CO_CHECK(co_await Full(c, std::span(buf).first(3)));
  // Saved before ReadAddr overwrites buf. The address is read even for a refusal, and the code is
  // judged afterwards.
  std::uint8_t rep = buf[1];
  BK_CO_TRY(AddrView bound, co_await ReadAddr(c, buf));
  // A refused request must not look like an open stream.
  if (rep != 0) co_return Fail(MakeSocksError(rep));
  co_return Addr(bound.begin(), bound.end());
}

Result<UDPPacket> DecodeUDPPacket(std::span<const std::uint8_t> p) {
  // Five bytes are the 3-byte head, the type and the byte after it, so p[3] and p[4] can be read
  // below.
  if (p.size() < 5) return Fail(ErrInsufficientLength());
  if (p[0] != 0 || p[1] != 0) return Fail(ErrReservedNotZero());
  if (p[2] != 0) return Fail(ErrFragmented());
  // p[4] is the name length for a domain; for an IP address it is the first address byte and does
  // not affect the size.
  std::size_t n = AddrSize(p[3], p[4]);
  if (n == 0 || p.size() < 3 + n) return Fail(ErrUDPHeader());
  // Both parts are views into p, which must outlive the result. In a 14-byte packet with an IPv4
  // address, the address takes bytes 3 to 9 and the payload the last 4; an empty payload is
  // allowed.
  return UDPPacket{p.subspan(3, n), p.subspan(3 + n)};
}

// Rejects only an empty addr and otherwise copies it as given, so the caller must pass a
// well-formed one.
Result<std::vector<std::uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const std::uint8_t> payload) {
  if (addr.empty()) return Fail(ErrAddressInvalid());
  std::vector<std::uint8_t> out;
  out.reserve(3 + addr.size() + payload.size());
  // resize fills with zeros, which are just the reserved bytes and the fragment number that
  // DecodeUDPPacket insists on.
  out.resize(3);
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace bk::transport::socks5
