/*
 * Converts addresses between the packet path's compact form, Asio's type and text. Parsing goes
 * through Asio and then FromAsio, so both routes normalise addresses alike, and printing goes back
 * through ToAsio.
 */
#include "engine/listener/tun/stack/address.h"

#include <fmt/format.h>

namespace bk::tun::stack {

IpAddress IpAddress::FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return V4(b.data());
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    return V4(b.data());
  }
  auto b = v6.to_bytes();
  return V6(b.data());
}

IpAddress IpAddress::Parse(const std::string& text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return {};
  return FromAsio(a);
}

boost::asio::ip::address IpAddress::ToAsio() const {
  if (family == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 4);
    return boost::asio::ip::address_v4(b);
  }
  if (family == 6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 16);
    return boost::asio::ip::address_v6(b);
  }
  return {};
}

std::string IpAddress::ToString() const {
  if (family == 0) return "invalid IP";
  return ToAsio().to_string();
}

std::string Endpoint::ToString() const {
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.ToString(), port);
  return fmt::format("{}:{}", addr.ToString(), port);
}

}  // namespace bk::tun::stack
