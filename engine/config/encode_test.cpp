/*
 * Decodes a document, encodes the record into a Value and decodes that again, then compares the
 * two records. A setting that the encoder loses or writes in a form the decoder rejects shows up
 * as a difference or a failed decode.
 */
#include "engine/config/raw_config.h"

#include <gtest/gtest.h>

namespace bk::config {
namespace {

using structure::Value;

TEST(EncodeRawConfig, RoundTripsThroughTheDecoder) {
  auto raw = UnmarshalRawConfig(R"(
mixed-port: 7890
mode: global
log-level: debug
tunnels: ["tcp,127.0.0.1:1,1.1.1.1:1"]
tun: {enable: true, stack: system, route-address: [10.0.0.0/8]}
dns: {enable: true, enhanced-mode: fake-ip, nameserver: [1.1.1.1]}
proxies:
  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}
rules: ["MATCH,a"]
)");
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  Value v = EncodeRawConfig(*raw);
  ASSERT_TRUE(v.IsMap());
  EXPECT_EQ(v.Find("port"), nullptr);  // zero and omitted
  EXPECT_EQ(v.Find("mode")->AsString(), "global");
  // The input said "system"; the encoder writes the enum's own spelling, which the second decode
  // must accept too.
  EXPECT_EQ(v.Find("tun")->Find("stack")->AsString(), "System");
  EXPECT_EQ(v.Find("tun")->Find("route-address")->AsList().at(0).AsString(), "10.0.0.0/8");

  // Begins with the defaults, because the encoded value leaves out keys such as port and so
  // supplies nothing for them.
  RawConfig back = DefaultRawConfig();
  ASSERT_TRUE(DecodeRawConfig(v, back).has_value());
  EXPECT_EQ(back.mixed_port, 7890);
  EXPECT_EQ(back.mode.value, TunnelMode::Global);
  EXPECT_EQ(back.log_level.value, log::LogLevel::Debug);
  EXPECT_EQ(back.tunnels, raw->tunnels);
  EXPECT_EQ(back.tun.route_address, raw->tun.route_address);
  EXPECT_EQ(back.dns.enhanced_mode.value, raw->dns.enhanced_mode.value);
  EXPECT_EQ(back.proxies, raw->proxies);
  EXPECT_EQ(back.rules, raw->rules);
}

}  // namespace
}  // namespace bk::config
