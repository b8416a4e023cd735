/*
 * Covers the shared outbound base: the order and content of dial options, the JSON form, the
 * failing default dials, UDP resolution and the connection wrappers. Plain Base objects are built
 * from Opt, while the direct and reject outbounds supply real adapters and connections without a
 * remote server. Coroutines are driven to completion on a local io_context by RunCo, so the checks
 * read as straight-line code.
 */
#include "engine/adapter/outbound/base.h"

#include "engine/adapter/outbound/direct.h"
#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bk::outbound {
namespace {

using net::testing::RunCo;

BaseOption Opt(std::string name, std::string addr = "") {
  BaseOption o;
  o.Name = std::move(name);
  o.Addr = std::move(addr);
  o.Type = constant::AdapterType::Http;
  return o;
}

TEST(Base, DialOptionsFollowTheSettings) {
  EXPECT_TRUE(std::make_shared<Base>(Opt("plain"))->DialOptions().empty());

  BaseOption all = Opt("all");
  all.Interface = "eth1";
  all.RoutingMark = 42;
  all.Prefer = constant::DNSPrefer::IPv4Only;
  all.TFO = true;
  all.MPTCP = true;
  auto opts = std::make_shared<Base>(all)->DialOptions();
  ASSERT_EQ(opts.size(), 5u);
  // Order: interface, mark, family, TFO, MPTCP.
  dialer::option rec;
  // Each option is applied alone, so a check after it ties the effect to that position in the
  // list.
  opts[0](rec);
  EXPECT_EQ(rec.interfaceName, "eth1");
  opts[1](rec);
  EXPECT_EQ(rec.routingMark, 42);
  opts[2](rec);
  EXPECT_EQ(rec.network, 4);
  opts[3](rec);
  EXPECT_TRUE(rec.tfo);
  opts[4](rec);
  EXPECT_TRUE(rec.mpTcp);

  // Strict modes fill network and preferring modes fill prefer. Unknown text behaves like "dual"
  // and adds no option, and the mixed-case entry shows that letter case does not matter.
  struct Case {
    const char* text;
    int network, prefer;
    std::size_t count;
  } cases[] = {{"IPv6-Prefer", 0, 6, 1}, {"ipv4-prefer", 0, 4, 1}, {"ipv6", 6, 0, 1}, {"dual", 0, 0, 0},
               {"bogus", 0, 0, 0}};
  for (const auto& c : cases) {
    BaseOption o = Opt("v");
    o.Prefer = constant::ParseDNSPrefer(c.text);
    auto list = std::make_shared<Base>(o)->DialOptions();
    EXPECT_EQ(list.size(), c.count) << c.text;
    auto r = dialer::ApplyOptions(list);
    EXPECT_EQ(r.network, c.network) << c.text;
    EXPECT_EQ(r.prefer, c.prefer) << c.text;
  }
}

TEST(Base, JsonDefaultsAndUnsupportedDials) {
  auto d = NewDirect();
  auto j = nlohmann::ordered_json::parse(d->MarshalJSON().value());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "id");
  // The text form of a UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(j["type"], "Direct");
  // Pass replaces its random id with the nil one, while two direct outbounds must differ.
  EXPECT_EQ(nlohmann::json::parse(NewPass()->MarshalJSON().value())["id"], "00000000-0000-0000-0000-000000000000");
  EXPECT_NE(NewDirect()->Id(), d->Id());

  boost::asio::io_context io;
  auto b = std::make_shared<Base>(Opt("b"));
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_EQ(RunCo(io, b->DialContext(Context::Background(), m)).error().Message(), "no support");
  EXPECT_EQ(RunCo(io, b->ListenPacketContext(Context::Background(), m)).error().Message(), "no support");
}

TEST(Base, ResolveUDPKeepsAResolvedDestination) {
  boost::asio::io_context io;
  auto b = std::make_shared<Base>(Opt("b"));
  auto m = std::make_shared<constant::Metadata>();
  // Names under .invalid are reserved and do not resolve, so success shows that no lookup result
  // was needed.
  m->Host = "no-such-host.invalid";
  m->DstIP = net::IpAddr::V4(192, 0, 2, 1);
  EXPECT_TRUE(RunCo(io, b->ResolveUDP(Context::Background(), m)));
  EXPECT_EQ(m->DstIP, net::IpAddr::V4(192, 0, 2, 1));

  auto lit = std::make_shared<constant::Metadata>();
  // An IP literal in its IPv4-mapped form must be stored as the plain IPv4 address.
  lit->Host = "::ffff:10.1.2.3";
  EXPECT_TRUE(RunCo(io, b->ResolveUDP(Context::Background(), lit)));
  EXPECT_EQ(lit->DstIP, net::IpAddr::V4(10, 1, 2, 3));

  // With neither host nor address the lookup fails, and the metadata must stay as it was.
  auto empty = std::make_shared<constant::Metadata>();
  auto r = RunCo(io, b->ResolveUDP(Context::Background(), empty));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("can't resolve ip: ")) << r.error().Message();
  EXPECT_FALSE(empty->DstIP.IsValid());
}

TEST(Conn, ChainsAndRemoteDestination) {
  boost::asio::io_context io;
  BaseOption ao = Opt("a", "proxy.example:8080");
  ao.ProviderName = "p";
  auto a = std::make_shared<Base>(ao);
  auto g = std::make_shared<Base>(Opt("g"));

  auto [x, y] = RunCo(io, net::testing::TcpPair());
  auto c = NewConn(x, *a);
  // NewConn has already recorded a, so g becomes the second entry, with an empty provider next to
  // it.
  c->AppendToChains(*g);
  EXPECT_EQ(c->Chains(), (constant::Chain{"a", "g"}));
  EXPECT_EQ(c->ProviderChains(), (constant::Chain{"p", ""}));
  // The socket's peer takes priority over the adapter's proxy.example.
  EXPECT_EQ(c->RemoteDestination(), "127.0.0.1");
  // Bytes pass through unchanged.
  RunCo(io, [&]() -> net::awaitable<void> {
    EXPECT_TRUE(co_await net::WriteAll(*c, net::testing::Bytes("hi")));
    std::array<std::byte, 2> got{};
    EXPECT_TRUE(co_await net::ReadFull(*y, got));
    EXPECT_EQ(std::memcmp(got.data(), "hi", 2), 0);
  }());

  auto reject = NewReject();
  auto m = std::make_shared<constant::Metadata>();
  auto nop = RunCo(io, a->Base::DialContext(Context::Background(), m));
  EXPECT_FALSE(nop);
  // The reject stream has no remote address, so the host of a's address is reported without its
  // port.
  auto hostOnly = NewConn(RunCo(io, reject->DialContext(Context::Background(), m)).value(), *a);
  EXPECT_EQ(hostOnly->RemoteDestination(), "proxy.example");

  auto p1 = RunCo(io, reject->ListenPacketContext(Context::Background(), m)).value();
  auto p2 = RunCo(io, reject->ListenPacketContext(Context::Background(), m)).value();
  EXPECT_NE(p1->LocalAddr()->String(), p2->LocalAddr()->String());
  EXPECT_EQ(p1->LocalAddr()->Network(), "REJECT");
  EXPECT_EQ(p1->LocalAddr()->RawAddr()->String(), "0.0.0.0:0");
  EXPECT_EQ(p1->RemoteDestination(), "");
  (void)x->Close();
  (void)y->Close();
}

}  // namespace
}  // namespace bk::outbound
