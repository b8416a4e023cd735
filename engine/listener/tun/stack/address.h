// Compact IP addresses and endpoints for the packet path: cheap to copy,
// compare and hash, convertible to Asio's types at the edges.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace bk::tun::stack {

struct IpAddress {
  uint8_t family = 0;  // 4 or 6; 0 is the empty address
  std::array<uint8_t, 16> bytes{};

  static IpAddress V4(const uint8_t* p) {
    IpAddress a;
    a.family = 4;
    std::memcpy(a.bytes.data(), p, 4);
    return a;
  }
  static IpAddress V6(const uint8_t* p) {
    IpAddress a;
    a.family = 6;
    std::memcpy(a.bytes.data(), p, 16);
    return a;
  }
  static IpAddress FromAsio(const boost::asio::ip::address& a);
  // Parses dotted IPv4 or RFC 4291 IPv6 text; the empty address on failure.
  static IpAddress Parse(const std::string& text);

  bool Is4() const { return family == 4; }
  bool Is6() const { return family == 6; }
  bool Empty() const { return family == 0; }
  std::size_t Size() const { return family == 4 ? 4 : 16; }
  const uint8_t* data() const { return bytes.data(); }
  boost::asio::ip::address ToAsio() const;
  std::string ToString() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct Endpoint {
  IpAddress addr;
  uint16_t port = 0;

  boost::asio::ip::tcp::endpoint ToTcp() const { return {addr.ToAsio(), port}; }
  boost::asio::ip::udp::endpoint ToUdp() const { return {addr.ToAsio(), port}; }
  static Endpoint FromAsio(const boost::asio::ip::address& a, uint16_t port) {
    return {IpAddress::FromAsio(a), port};
  }
  // "1.2.3.4:80" or "[::1]:80".
  std::string ToString() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

inline std::size_t HashBytes(std::size_t h, const void* p, std::size_t n) {
  // FNV-1a: flow keys are short and the table is per stack instance.
  auto* b = static_cast<const uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

inline std::size_t HashEndpoint(std::size_t h, const Endpoint& e) {
  h = HashBytes(h, &e.addr.family, 1);
  h = HashBytes(h, e.addr.bytes.data(), e.addr.Size());
  return HashBytes(h, &e.port, 2);
}

// A flow as the stack sees it: the TUN client (source) and the address it
// talks to (destination).
struct FlowKey {
  Endpoint source;
  Endpoint destination;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const {
    return HashEndpoint(HashEndpoint(14695981039346656037ull, k.source), k.destination);
  }
};

}  // namespace bk::tun::stack
