/*
 * Pins down two parts of the SOCKS5 outbound: the bytes serializesSocksAddr makes from a
 * destination, and the settings NewSocks5 carries into the finished adapter. No connection is
 * opened.
 */
#include "engine/adapter/outbound/socks5.h"

#include <gtest/gtest.h>

namespace bk::outbound {
namespace {

TEST(Socks5Outbound, DestinationForms) {
  // The expected bytes are address type, address, then the port high byte first, so 443 ends in 1,
  // 0xBB. The mapped address stays in the 16-byte form, and a destination with neither host nor IP
  // becomes a zero-length name.
  struct Case {
    std::string host;
    const char* ip;
    std::uint16_t port;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"h", nullptr, 80, {3, 1, 'h', 0, 80}},
      {"", "192.0.2.1", 443, {1, 0xC0, 0, 2, 1, 1, 0xBB}},
      {"", "::ffff:192.0.2.1", 1,
       {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xC0, 0, 2, 1, 0, 1}},
      {"", nullptr, 53, {3, 0, 0, 53}},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    if (c.ip) m.DstIP = net::IpAddr::Parse(c.ip).value();
    m.DstPort = c.port;
    EXPECT_EQ(serializesSocksAddr(m).value(), c.want) << c.host << (c.ip ? c.ip : "");
  }
  // 255 name bytes plus type, length and two port bytes make 259.
  constant::Metadata longHost;
  longHost.Host = std::string(255, 'a');
  EXPECT_EQ(serializesSocksAddr(longHost).value().size(), 259u);
  longHost.Host.push_back('a');
  EXPECT_FALSE(serializesSocksAddr(longHost));
}

TEST(Socks5Outbound, Settings) {
  Socks5Option o;
  o.Name = "s";
  o.Server = "2001:db8::9";
  o.Port = 1080;
  EXPECT_EQ(NewSocks5(o).value()->Addr(), "[2001:db8::9]:1080");
  EXPECT_FALSE(NewSocks5(o).value()->SupportUDP());
  o.UDP = true;
  o.Basic.DialerProxy = "other";
  auto s = NewSocks5(o).value();
  EXPECT_TRUE(s->SupportUDP());
  EXPECT_EQ(s->ProxyInfo().DialerProxy, "other");
  EXPECT_EQ(s->Type(), constant::AdapterType::Socks5);
}

}  // namespace
}  // namespace bk::outbound
