// SOCKS version 5 (RFC 1928, with RFC 1929 user/password): the address form
// the engine uses for destinations everywhere, the server and client
// handshakes, and the UDP datagram header.
#pragma once

#include "engine/common/net/addr.h"
#include "engine/common/net/conn.h"
#include "engine/component/auth/authenticator.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bk::transport::socks5 {

using net::awaitable;

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomainName = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdBind = 2;
inline constexpr std::uint8_t kCmdUDPAssociate = 3;
inline constexpr std::uint8_t kAuthNone = 0;
inline constexpr std::uint8_t kAuthPassword = 2;
// The largest address: kind, length, 255 name bytes, port.
inline constexpr std::size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// A SOCKS address: kind byte, address, big-endian port. Empty means none.
using Addr = std::vector<std::uint8_t>;
using AddrView = std::span<const std::uint8_t>;

// A SOCKS reply code used as an error: "SOCKS error: N".
class SocksError : public ErrorNode {
 public:
  explicit SocksError(std::uint8_t code);
  std::uint8_t Code() const { return code_; }

 private:
  std::uint8_t code_;
};
Error MakeSocksError(std::uint8_t code);
inline constexpr std::uint8_t kErrCommandNotSupported = 7;
inline constexpr std::uint8_t kErrAddressNotSupported = 8;

const Error& ErrAuth();                   // "auth failed"
const Error& ErrSocksVersion();           // "SOCKS version error"
const Error& ErrSocksNeedAuth();          // "SOCKS need auth"
const Error& ErrRejectedPassword();       // "rejected username/password"
const Error& ErrInsufficientLength();     // "insufficient length of packet"
const Error& ErrReservedNotZero();        // "reserved fields should be zero"
const Error& ErrFragmented();             // "discarding fragmented payload"
const Error& ErrUDPHeader();              // "failed to read UDP header"
const Error& ErrAddressInvalid();         // "address is invalid"

struct ClientCredentials {
  std::string user;
  std::string pass;
};

// Reads one address into buf (at least kMaxAddrLen bytes); the address is
// the filled front of buf.
awaitable<Result<AddrView>> ReadAddr(net::Conn& r, std::span<std::uint8_t> buf);
awaitable<Result<Addr>> ReadAddr0(net::Conn& r);
awaitable<Result<std::uint8_t>> ReadByte(net::Conn& r);

// "host:port" to the SOCKS form; empty on any failure.
Addr ParseAddr(std::string_view text);
// An endpoint address to the SOCKS form; empty for none.
Addr ParseAddrToSocksAddr(const net::Addr* a);
// IPv4 gives kind 1; everything else (IPv4-mapped and unset included) kind 4.
Addr AddrFromStdAddrPort(const net::IpAddr& ip, std::uint16_t port);
// "host:port", the host bracketed when it holds a colon.
std::string String(AddrView a);
// The endpoint as a socket address (IP or domain, and port).
net::SocketAddr ToSocketAddr(AddrView a);

struct ServerRequest {
  Addr target;
  std::uint8_t command = 0;
  std::string user;
};
// Runs the server side on an accepted connection. With auth null, a client
// that offers only user/password is verified by AlwaysValid. On failure the
// user name read so far, if any, is stored in *user_out.
awaitable<Result<ServerRequest>> ServerHandshake(net::Conn& c, const component::auth::Authenticator* auth,
                                                 std::string* user_out = nullptr);

// Runs the client side; returns the server's bound address. A reply code
// other than success fails with SocksError of that code.
awaitable<Result<Addr>> ClientHandshake(net::Conn& c, AddrView target, std::uint8_t command,
                                        const ClientCredentials* creds);

struct UDPPacket {
  AddrView addr;
  std::span<const std::uint8_t> payload;
};
// Views into packet; nothing is copied.
Result<UDPPacket> DecodeUDPPacket(std::span<const std::uint8_t> packet);
Result<std::vector<std::uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const std::uint8_t> payload);

}  // namespace bk::transport::socks5
