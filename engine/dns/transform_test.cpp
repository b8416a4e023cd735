/*
 * Checks how nameserver records become clients and how the option wrappers change queries and
 * responses. Recorder stands in for an upstream: it counts calls and stores the last query, so a
 * test can tell a local answer from a forwarded one and see what the wrappers sent. Ask runs a
 * single exchange to its end on a fresh event loop.
 */
#include "engine/dns/transform.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

// Short nameserver records leave the remaining fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;

// Records the query it got and answers with an A, an AAAA and an HTTPS record.
class Recorder : public DnsClient {
 public:
  std::string Address() const override { return "rec://"; }
  async::awaitable<Result<Message>> ExchangeContext(ContextPtr, const Message& q) override {
    ++calls;
    last = q;
    Message r = q.Reply();
    r.answer.push_back(RR::MakeA("a.", 1, {1, 2, 3, 4}));
    r.extra.push_back(RR::MakeAAAA("a.", 1, {}));
    r.extra.push_back(RR{"a.", type::kHTTPS, kClassINET, 1, rdata::SVCB{1, ".", {}}});
    co_return r;
  }
  int calls = 0;
  Message last;
};

// The result sits in an optional until the handler has run; an exception from the coroutine leaves
// through run() before the optional is read.
Result<Message> Ask(DnsClient& c, const Message& q) {
  asio::io_context io;
  std::optional<Result<Message>> out;
  asio::co_spawn(io, c.ExchangeContext(Context::Background(), q), [&](std::exception_ptr e, Result<Message> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

// Apart from the last entry the clients are only inspected, not queried, so no server has to
// exist. The quic entry is still in the list at its own position and fails only when asked.
TEST(TransformTest, PicksTheClientKindByNet) {
  auto d = NewPlainDnsDialer();
  auto cs = Transform({{"tcp", "1.1.1.1:53"}, {"", "1.1.1.1:53"}, {"udp", "[2001:db8::53]:53"}, {"tls", "1.1.1.1:853"},
                       {"rcode", "refused"}, {"tailscale", "ts"}, {"system", ""}, {"quic", "x:853"}},
                      d, "/nonexistent/resolv.conf");
  ASSERT_EQ(cs.size(), 8u);
  EXPECT_EQ(cs[0]->Address(), "tcp://1.1.1.1:53");
  EXPECT_EQ(cs[1]->Address(), "udp://1.1.1.1:53");
  EXPECT_EQ(cs[2]->Address(), "udp://[2001:db8::53]:53");
  EXPECT_EQ(cs[3]->Address(), "tls://1.1.1.1:853");
  EXPECT_TRUE(cs[4]->IsFixedRcode());
  EXPECT_EQ(cs[5]->Address(), "tailscale://ts");
  EXPECT_EQ(cs[6]->Address(), "system()");
  auto q = Ask(*cs[7], Message::Query("a.", type::kA));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "quic nameservers are not available in this build");
}

TEST(TransformTest, DisabledTypesAreAnsweredLocallyAndStripped) {
  auto rec = std::make_shared<Recorder>();
  // Only two of the four options take effect: AAAA and type 65, which is HTTPS. "abc" is not a
  // number and "True" is not the exact text "true", so A queries still go upstream.
  auto c = RewrapClient(rec, {{"disable-ipv6", "true"}, {"disable-qtype-65", "true"}, {"disable-qtype-abc", "true"},
                              {"disable-ipv4", "True"}});
  auto empty = Ask(*c, Message::Query("a.", type::kAAAA, 4)).value();
  EXPECT_EQ(rec->calls, 0);
  EXPECT_TRUE(empty.answer.empty());
  // The local answer must carry the ID of the query, or the asker could not match it.
  EXPECT_EQ(empty.header.id, 4);
  auto a = Ask(*c, Message::Query("a.", type::kA)).value();
  EXPECT_EQ(rec->calls, 1);
  EXPECT_EQ(a.answer.size(), 1u);
  EXPECT_TRUE(a.extra.empty());  // AAAA and HTTPS records removed
  // Getting the same pointer back shows that no wrapper was added: "yes" is not "true", and 12345
  // is a type without a known name.
  EXPECT_EQ(WrapClientWithDisableTypes(rec, {{"disable-qtype-65", "yes"}}), rec);
  EXPECT_EQ(WrapClientWithDisableTypes(rec, {{"disable-qtype-12345", "true"}}), rec);
}

TEST(TransformTest, ClientSubnetIsAddedToACopy) {
  auto rec = std::make_shared<Recorder>();
  struct Case {
    std::string ecs;
    std::uint16_t family;
    std::uint8_t bits;
  } cases[] = {{"1.2.3.4", 1, 32}, {"2001:db8::1", 2, 128}, {"1.2.3.0/24", 1, 24}};
  for (const auto& c : cases) {
    auto w = RewrapClient(rec, {{"ecs", c.ecs}});
    // A different pointer means the ecs text was accepted; a rejected one would return rec itself,
    // as "foo" does below.
    ASSERT_NE(w, rec) << c.ecs;
    Message q = Message::Query("a.", type::kA);
    ASSERT_TRUE(Ask(*w, q));
    EXPECT_EQ(q.Opt(), nullptr);  // the caller's query is unchanged
    const RR* opt = rec->last.Opt();
    ASSERT_NE(opt, nullptr);
    const auto& o = std::get<rdata::OPT>(opt->data);
    ASSERT_EQ(o.options.size(), 1u);
    auto s = UnpackClientSubnet(o.options[0]).value();
    EXPECT_EQ(s.family, c.family);
    EXPECT_EQ(s.source_prefix, c.bits);
  }
  EXPECT_EQ(RewrapClient(rec, {{"ecs", "foo"}}), rec);

  // An existing option stays unless overriding.
  Message q = Message::Query("a.", type::kA);
  q.SetEdns0(1232, false);
  q.Opt()->data = rdata::OPT{{PackClientSubnet({1, 8, 0, {10, 0, 0, 0}})}};
  EXPECT_FALSE(SetEdns0Subnet(q, net::IpAddr::Parse("1.2.3.4").value(), 32, false));
  EXPECT_TRUE(SetEdns0Subnet(q, net::IpAddr::Parse("1.2.3.4").value(), 32, true));
  auto s = UnpackClientSubnet(std::get<rdata::OPT>(q.Opt()->data).options.at(0)).value();
  // The prefix length went from 8 to 32 and the old option was replaced.
  EXPECT_EQ(s.source_prefix, 32);

  // Wrapping twice gives the same layers as once.
  auto once = RewrapClient(rec, {{"ecs", "1.2.3.4"}, {"disable-ipv6", "true"}});
  // The two wrappers and the recorder make a depth of 3; without unwrapping first, the second call
  // would make it 5.
  auto twice = RewrapClient(once, {{"ecs", "1.2.3.4"}, {"disable-ipv6", "true"}});
  int depth = 0;
  for (DnsClientPtr c = twice; c; c = c->Unwrap()) ++depth;
  EXPECT_EQ(depth, 3);
}

TEST(TransformTest, NameServerEquality) {
  // The records differ only in "ecs", which a wrapper reads, so the transport counts as the same.
  // PreferH3 and "skip-cert-verify" below concern the connection itself and break both kinds of
  // equality or the transport one.
  NameServer a{"udp", "1.1.1.1:53", "", {{"ecs", "1.2.3.4"}}};
  NameServer b{"udp", "1.1.1.1:53", "", {{"ecs", "5.6.7.8"}}};
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(a.TransportEqual(b));
  NameServer h3 = a;
  h3.PreferH3 = true;
  EXPECT_FALSE(a.Equal(h3));
  EXPECT_FALSE(a.TransportEqual(h3));
  NameServer other = a;
  other.Params["skip-cert-verify"] = "true";
  EXPECT_FALSE(a.TransportEqual(other));
}

}  // namespace
}  // namespace bk::dns
