/*
 * Checks the answering path of the DNS server from query bytes to reply bytes without opening a
 * socket. Queries are packed, given to the server directly and the reply is unpacked again, so the
 * wire format and size limits are exercised too. Behind the service stands a fake upstream, alone
 * or under the fake-IP, hosts and mapping steps, or a resolver without upstreams. The fixture's
 * call counter shows whether a step answered by itself or passed the question on.
 */
#include "engine/dns/server.h"

#include "engine/dns/msg.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;

// Final step standing in for the resolver: many TXT records, a fixed A
// record, or a failure for names starting with "fail".
Handler FakeUpstream(int* calls) {
  // Only the counter's address is captured, so the counter must outlive the handler. A TXT answer
  // holds 20 strings of 100 bytes, over 2000 bytes in all: too big for 512 or 1232, but within
  // 4096. Other types get one public address with TTL 0 and one loopback address.
  return [calls](ContextPtr, const Message& q) -> async::awaitable<Result<Message>> {
    ++*calls;
    const auto& name = q.question[0].name;
    if (name.starts_with("fail")) co_return Fail("upstream down");
    Message r = q.Reply();
    if (q.question[0].qtype == type::kTXT) {
      for (int i = 0; i < 20; ++i) r.answer.push_back(RR::MakeTXT(name, 60, {std::string(100, 'a' + i)}));
    } else {
      r.answer.push_back(RR::MakeA(name, 0, {93, 184, 216, 34}));
      r.answer.push_back(RR::MakeA(name, 30, {127, 0, 0, 1}));
    }
    co_return r;
  };
}

struct ServerTest : ::testing::Test {
  ScopedFakeClock clock;
  asio::io_context io;
  int calls = 0;

  // Answer needs no running listener, so a Server on the stack is enough. It reads wire through a
  // span, which is valid because run returns only after the coroutine has ended. last_size keeps
  // the packed length, which cannot be taken from the unpacked message.
  Message Ask(Server& s, const Message& q, bool udp) {
    std::optional<std::vector<std::uint8_t>> out;
    auto wire = q.Pack().value();
    asio::co_spawn(io, s.Answer(wire, udp), [&](std::exception_ptr e, std::vector<std::uint8_t> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    // The run of an earlier Ask left the context stopped; without restart, run would return at
    // once.
    io.restart();
    io.run();
    EXPECT_TRUE(out);
    if (out) last_size = out->size();
    return Message::Unpack(*out).value();
  }
  std::size_t last_size = 0;
};

TEST_F(ServerTest, EdnsAndTruncationRules) {
  Server s(std::make_shared<Service>(FakeUpstream(&calls)));
  Message q = Message::Query("big.example", type::kTXT, 11);
  Message plain = Ask(s, q, true);
  EXPECT_TRUE(plain.header.truncated);
  EXPECT_LE(last_size, 512u);
  // The query had no OPT record, so the answer must not gain one.
  EXPECT_EQ(plain.Opt(), nullptr);

  Message tcp = Ask(s, q, false);
  EXPECT_FALSE(tcp.header.truncated);
  EXPECT_EQ(tcp.answer.size(), 20u);

  q.SetEdns0(4096, true);
  Message edns = Ask(s, q, true);
  EXPECT_FALSE(edns.header.truncated);
  ASSERT_NE(edns.Opt(), nullptr);
  // This is the size the server advertises, kServerUdpSize, and not the query's 4096, which only
  // sets the limit for cutting.
  EXPECT_EQ(edns.UdpSize(), 1232);
  EXPECT_TRUE(edns.DnssecOk());

  // Now the query allows 1232 bytes, less than the 20 records need, so the answer is cut although
  // EDNS is in use.
  q.SetEdns0(1232, false);
  Message cut = Ask(s, q, true);
  EXPECT_LE(last_size, 1232u);
  EXPECT_TRUE(cut.header.truncated);
  EXPECT_FALSE(cut.DnssecOk());
}

TEST_F(ServerTest, FailuresBecomeServfailWithTheQueryIdAndQuestion) {
  Server s(std::make_shared<Service>(FakeUpstream(&calls)));
  Message q = Message::Query("fail.example", type::kA, 77);
  Message r = Ask(s, q, true);
  EXPECT_EQ(r.header.rcode, rcode::kServerFailure);
  EXPECT_EQ(r.header.id, 77);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].name, "fail.example.");

  // A message without a question still unpacks, then the service refuses it before the handler
  // runs. The reply keeps ID 5.
  Message none;
  none.header.id = 5;
  Message r2 = Ask(s, none, true);
  EXPECT_EQ(r2.header.rcode, rcode::kServerFailure);
  EXPECT_EQ(r2.header.id, 5);
  // A server without a service still replies, so clients get a failure rather than silence.
  s.SetService(nullptr);
  EXPECT_EQ(Ask(s, Message::Query("a.example", type::kA), true).header.rcode, rcode::kServerFailure);
}

TEST_F(ServerTest, FakeIpAndMappingSteps) {
  auto pool = std::shared_ptr<fakeip::Pool>(fakeip::Pool::New(fakeip::Prefix::Parse("198.18.0.1/16").value(), 100).value());
  auto mapping = std::make_shared<MappingCache>();
  struct Skip : constant::DomainMatcher {
    bool MatchDomain(const std::string& h) const override { return h == "real.example"; }
  };
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Host.push_back(std::make_shared<Skip>());
  // The fake-IP step comes first and answers A queries itself, so the mapping step and the
  // upstream see only what it lets through.
  Handler h = Compose({WithFakeIP(skipper, pool, nullptr, 1), WithMapping(mapping)}, FakeUpstream(&calls));
  Server s(std::make_shared<Service>(h));

  Message a = Ask(s, Message::Query("fake.example", type::kA, 1), true);
  ASSERT_EQ(a.answer.size(), 1u);
  EXPECT_EQ(a.answer[0].String(), "fake.example.\t1\tIN\tA\t198.18.0.4");
  EXPECT_TRUE(a.header.authoritative && a.header.recursion_available);
  // Asking again gives the same fake address: the pool remembers the name instead of handing out a
  // new one.
  EXPECT_EQ(Ask(s, Message::Query("fake.example", type::kA, 2), true).answer[0].String(), a.answer[0].String());
  // AAAA and HTTPS questions get an empty answer without reaching the upstream, where a real
  // record could lead the client around the fake address. Other types such as MX are passed on, as
  // the counter shows below.
  EXPECT_TRUE(Ask(s, Message::Query("fake.example", type::kAAAA), true).answer.empty());
  EXPECT_TRUE(Ask(s, Message::Query("fake.example", type::kHTTPS), true).answer.empty());
  EXPECT_EQ(calls, 0);
  Ask(s, Message::Query("fake.example", type::kMX), true);
  EXPECT_EQ(calls, 1);

  // Skipped: the real answer, its global unicast addresses mapped to the name.
  Message real = Ask(s, Message::Query("real.example", type::kA), true);
  EXPECT_EQ(real.answer.size(), 2u);
  auto mapped = mapping->GetWithExpire("93.184.216.34");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->first, "real.example");
  EXPECT_EQ(mapped->second, clock->Now() + 1s);  // TTL 0 maps for one second
  // The loopback address was in the same answer, but it is not global unicast and so leaves no
  // mapping.
  EXPECT_FALSE(mapping->GetWithExpire("127.0.0.1"));
}

TEST_F(ServerTest, HostsStepAnswersAddressesAndAliases) {
  auto hosts = std::make_shared<resolver::Hosts>();
  ASSERT_TRUE(hosts->Insert("nas.lan", resolver::NewHostValue({"192.168.1.2"}).value()));
  // A value that is a name and not an address makes the entry an alias.
  ASSERT_TRUE(hosts->Insert("alias.lan", resolver::NewHostValue({"up.example"}).value()));
  auto mapping = std::make_shared<MappingCache>();
  Server s(std::make_shared<Service>(Compose({WithHosts(hosts, nullptr, mapping)}, FakeUpstream(&calls))));

  Message a = Ask(s, Message::Query("nas.lan", type::kA, 1), true);
  ASSERT_EQ(a.answer.size(), 1u);
  EXPECT_EQ(a.answer[0].String(), "nas.lan.\t10\tIN\tA\t192.168.1.2");
  EXPECT_TRUE(a.header.authoritative && a.header.recursion_available);
  EXPECT_EQ(mapping->GetWithExpire("192.168.1.2")->first, "nas.lan");
  // The name is in the table but has no IPv6 address, so the answer is empty and the question is
  // not sent upstream.
  EXPECT_TRUE(Ask(s, Message::Query("nas.lan", type::kAAAA), true).answer.empty());
  EXPECT_EQ(calls, 0);

  // The alias is resolved upstream under its target, behind a CNAME.
  Message via = Ask(s, Message::Query("alias.lan", type::kA, 9), true);
  EXPECT_EQ(calls, 1);
  // The upstream was asked for up.example, yet the reply has to carry the client's own ID and
  // question, or the client would not accept it.
  EXPECT_EQ(via.header.id, 9);
  EXPECT_EQ(via.question.at(0).name, "alias.lan.");
  ASSERT_GE(via.answer.size(), 2u);
  EXPECT_EQ(via.answer[0].String(), "alias.lan.\t10\tIN\tCNAME\tup.example.");
  EXPECT_EQ(via.answer[1].name, "up.example.");
  // A CNAME question is answered with the alias record alone, without the target's addresses.
  Message cname = Ask(s, Message::Query("alias.lan", type::kCNAME), true);
  ASSERT_EQ(cname.answer.size(), 1u);
  EXPECT_EQ(cname.answer[0].String(), "alias.lan.\t10\tIN\tCNAME\tup.example.");
}

TEST_F(ServerTest, ResolverStepAnswersEmptyAAAAWhenIpv6IsOff) {
  // The resolver has no upstreams, so the successful empty reply comes from the step itself.
  Server s(std::make_shared<Service>(WithResolver(false, Resolver::New({}))));
  Message r = Ask(s, Message::Query("a.example", type::kAAAA, 3), true);
  EXPECT_EQ(r.header.rcode, rcode::kSuccess);
  EXPECT_TRUE(r.answer.empty());
  EXPECT_TRUE(r.header.authoritative);
}

}  // namespace
}  // namespace bk::dns
