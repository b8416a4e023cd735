// Address value types shared by the whole engine.
//
//   IpAddr      unset, IPv4, or IPv6 with an optional zone; held by value.
//   AddrPort    an IpAddr plus a 16-bit port.
//   SocketAddr  an IP address or a domain name, plus a port.
//   Addr        the network-address abstraction (network name + text) that
//               connections report; concrete kinds TcpAddr, UdpAddr,
//               UnixAddr, and HostAddr for a SocketAddr under any network.
//
// Text forms: dotted IPv4; IPv6 in RFC 5952 form (lower case, longest zero
// run as "::", IPv4-mapped addresses as "::ffff:a.b.c.d"), "%zone" appended
// when zoned. An unset IpAddr prints "invalid IP".
#pragma once

#include "engine/common/errors/error.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace bk::net {

class IpAddr {
 public:
  enum class Family : std::uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };

  // The unset address.
  IpAddr() = default;

  static IpAddr V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return V4(std::array<std::uint8_t, 4>{a, b, c, d});
  }
  static IpAddr V4(const std::array<std::uint8_t, 4>& b);
  // Host-order 32-bit value, 0x7f000001 is 127.0.0.1.
  static IpAddr V4(std::uint32_t host_order);
  static IpAddr V6(const std::array<std::uint8_t, 16>& b, std::string zone = {});
  // 4 bytes give IPv4, 16 bytes IPv6; any other length gives the unset address.
  static IpAddr FromBytes(std::span<const std::uint8_t> b);
  static IpAddr FromAsio(const boost::asio::ip::address& a);

  // Strict text forms: dotted IPv4 without leading zeros, IPv6 with an
  // optional embedded IPv4 tail and an optional non-empty "%zone".
  static Result<IpAddr> Parse(std::string_view text);

  bool IsValid() const { return family_ != Family::kNone; }
  explicit operator bool() const { return IsValid(); }
  Family family() const { return family_; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // IPv6 ::ffff:a.b.c.d.
  bool Is4In6() const;
  // 32 for IPv4, 128 for IPv6, 0 when unset.
  int BitLen() const;

  // IPv4-mapped IPv6 becomes the plain IPv4 address; all else unchanged.
  IpAddr Unmap() const;
  const std::string& Zone() const { return zone_; }
  // The same address with another zone (ignored for IPv4 and unset).
  IpAddr WithZone(std::string zone) const;

  // Valid for IPv4 and IPv4-mapped IPv6 only; zeros otherwise.
  std::array<std::uint8_t, 4> As4() const;
  // IPv4 addresses come back in their mapped form.
  std::array<std::uint8_t, 16> As16() const;
  // 4 bytes for IPv4, 16 for IPv6, none when unset.
  std::span<const std::uint8_t> Bytes() const;

  // The unset address maps to the unspecified IPv4 address.
  boost::asio::ip::address ToAsio() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  // RFC 1918 and RFC 4193 ranges.
  bool IsPrivate() const;

  // The address one above / below, or the unset address on wrap-around.
  IpAddr Next() const;
  IpAddr Prev() const;

  std::string String() const;
  void AppendTo(std::string& out) const;

  // Orders by family (unset, IPv4, IPv6), then bytes, then zone.
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b);
  friend bool operator==(const IpAddr& a, const IpAddr& b) {
    return a.family_ == b.family_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
  }

 private:
  // IPv4 lives in bytes_[12..15] with bytes_[0..11] zero, so Bytes() can
  // hand out a view for both families.
  std::array<std::uint8_t, 16> bytes_{};
  Family family_ = Family::kNone;
  std::string zone_;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IpAddr addr, std::uint16_t port) : addr_(std::move(addr)), port_(port) {}

  template <class Protocol>
  static AddrPort FromEndpoint(const boost::asio::ip::basic_endpoint<Protocol>& ep) {
    return AddrPort(IpAddr::FromAsio(ep.address()), ep.port());
  }
  // "a.b.c.d:port" or "[v6%zone]:port"; the port is decimal, at most 65535.
  static Result<AddrPort> Parse(std::string_view text);

  const IpAddr& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  AddrPort Unmap() const { return AddrPort(addr_.Unmap(), port_); }

  boost::asio::ip::tcp::endpoint ToTcp() const { return {addr_.ToAsio(), port_}; }
  boost::asio::ip::udp::endpoint ToUdp() const { return {addr_.ToAsio(), port_}; }

  // "invalid AddrPort" when the address is unset.
  std::string String() const;

  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;

 private:
  IpAddr addr_;
  std::uint16_t port_ = 0;
};

// An IP address or a domain name, plus a port. A domain that is an IP
// literal is stored as the IP.
class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(IpAddr addr, std::uint16_t port) : addr_(std::move(addr)), port_(port) {}
  explicit SocketAddr(const net::AddrPort& ap) : addr_(ap.Addr()), port_(ap.Port()) {}
  // A host text: an IP literal becomes the IP, anything else the domain.
  static SocketAddr FromHost(std::string_view host, std::uint16_t port);
  // "host:port" split with SplitHostPort.
  static Result<SocketAddr> Parse(std::string_view text);

  const IpAddr& Addr() const { return addr_; }
  const std::string& Fqdn() const { return fqdn_; }
  std::uint16_t Port() const { return port_; }
  void SetPort(std::uint16_t p) { port_ = p; }
  bool IsIP() const { return addr_.IsValid(); }
  bool IsFqdn() const { return !addr_.IsValid() && !fqdn_.empty(); }
  bool IsValid() const { return IsIP() || IsFqdn(); }

  net::AddrPort AddrPort() const { return net::AddrPort(addr_, port_); }
  SocketAddr Unmap() const;
  // The domain, or the IP text; empty when neither is set.
  std::string AddrString() const;
  // AddrString and the port joined with JoinHostPort.
  std::string String() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  IpAddr addr_;
  std::string fqdn_;
  std::uint16_t port_ = 0;
};

// The network-address abstraction. The three optional abilities report
// themselves absent by default; SetRemoteAddr-style consumers probe them.
class Addr {
 public:
  virtual ~Addr() = default;
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;

  // A wrapped address that this one presents under another name, if any.
  virtual std::shared_ptr<const Addr> RawAddr() const { return nullptr; }
  // The address as IP and port, if it has that form.
  virtual std::optional<::bk::net::AddrPort> AddrPort() const { return std::nullopt; }
  // The host part as text (a domain or an IP), if it has one.
  virtual std::optional<std::string> AddrString() const { return std::nullopt; }
};
using AddrPtr = std::shared_ptr<const Addr>;

// TCP and UDP endpoints. The text of an endpoint with an unset IP is
// ":port", as for a wildcard listener.
class IpEndpointAddr : public Addr {
 public:
  explicit IpEndpointAddr(::bk::net::AddrPort ap) : ap_(std::move(ap)) {}
  std::string String() const override;
  std::optional<::bk::net::AddrPort> AddrPort() const override { return ap_; }
  const ::bk::net::AddrPort& Value() const { return ap_; }

 private:
  ::bk::net::AddrPort ap_;
};

class TcpAddr final : public IpEndpointAddr {
 public:
  using IpEndpointAddr::IpEndpointAddr;
  std::string Network() const override { return "tcp"; }
};

class UdpAddr final : public IpEndpointAddr {
 public:
  using IpEndpointAddr::IpEndpointAddr;
  std::string Network() const override { return "udp"; }
};

class UnixAddr final : public Addr {
 public:
  explicit UnixAddr(std::string path, std::string network = "unix")
      : path_(std::move(path)), network_(std::move(network)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return path_; }

 private:
  std::string path_;
  std::string network_;
};

// A SocketAddr presented under a network name. AddrPort carries the port
// even for a domain (with the IP unset); AddrString gives the host text.
class HostAddr final : public Addr {
 public:
  HostAddr(std::string network, SocketAddr sa) : network_(std::move(network)), sa_(std::move(sa)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return sa_.String(); }
  std::optional<::bk::net::AddrPort> AddrPort() const override { return sa_.AddrPort(); }
  std::optional<std::string> AddrString() const override { return sa_.AddrString(); }
  const SocketAddr& Value() const { return sa_; }

 private:
  std::string network_;
  SocketAddr sa_;
};

AddrPtr MakeTcpAddr(AddrPort ap);
AddrPtr MakeUdpAddr(AddrPort ap);

// Splits "host:port" at the last colon; an IPv6 host must be bracketed.
// Errors read "address <text>: missing port in address", "... too many
// colons in address", "... missing ']' in address", "... unexpected '[' in
// address", "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// "host:port", with the host in brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, std::uint16_t port);
// A decimal port of at most 16 bits, digits only.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace bk::net

template <>
struct std::hash<bk::net::IpAddr> {
  std::size_t operator()(const bk::net::IpAddr& a) const noexcept;
};
template <>
struct std::hash<bk::net::AddrPort> {
  std::size_t operator()(const bk::net::AddrPort& a) const noexcept;
};
