// The TUN handler behind a system stack whose device is one end of a
// socketpair: the test writes the client's packets into the other end.
#include "engine/listener/tun/tun_handler.h"

#include "engine/dns/relay.h"
#include "engine/listener/tun/parse.h"
#include "engine/listener/tun/stack/packet.h"
#include "engine/listener/tun/stack/packet_device.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace bk::listener::tun {
namespace {

namespace st = ::bk::tun::stack;
using namespace std::chrono_literals;

st::Endpoint E(const char* ip, uint16_t port) { return {st::IpAddress::Parse(ip), port}; }

// Answers each query with one fixed A record and needs no upstream. The handler reads the first
// question, so a query without one would throw.
dns::ServicePtr FixedService() {
  dns::Handler h = [](ContextPtr, const dns::Message& q) -> async::awaitable<Result<dns::Message>> {
    auto m = q.Reply();
    m.answer.push_back(dnsmsg::RR::MakeA(q.question.at(0).name, 10, {198, 19, 0, 7}));
    co_return m;
  };
  return std::make_shared<const dns::Service>(h);
}

// Wires a real stack and handler to a socketpair: the stack owns one end as its device, and the
// test plays the network on peer_. Queries go in through SendQuery and come back through Answer.
class HijackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ex_ = async::Runtime::Default().NextExecutor();
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries, so each send or recv carries one whole IP packet,
    // as a TUN device does.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    peer_ = sv[1];
    handler::ListenerConfig cfg;
    handler_ = std::make_shared<TunHandler>(handler::ListenerHandler(cfg),
                                            std::vector<net::AddrPort>{*ParseDnsHijack("udp://1.1.1.1:53")},
                                            std::vector<component::cidr::Prefix>{}, std::vector<component::cidr::Prefix>{},
                                            false);
    SystemStackOptions o;
    auto s = SystemStack::Create(ex_, sv[0], false, o, *handler_, *handler_);
    ASSERT_TRUE(s) << s.error().Message();
    stack_ = std::move(*s);
    // The writer exists only once the stack does, and the handler needs its executor before
    // packets arrive, hence the place between Create and Start.
    handler_->SetDevice(ex_, stack_->Writer());
    ASSERT_TRUE(stack_->Start());
    dns::SetDefaultService(FixedService());
  }
  void TearDown() override {
    // The default service is global and would otherwise leak into the next test.
    dns::SetDefaultService(nullptr);
    if (stack_) stack_->Close();
    if (peer_ >= 0) ::close(peer_);
  }

  // A different source port makes a separate UDP flow.
  void SendQuery(std::span<const uint8_t> payload, uint16_t sport = 40000) {
    auto p = st::BuildUdp(E("198.18.0.1", sport), E("1.1.1.1", 53), payload);
    ASSERT_EQ(::send(peer_, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
  }
  // The next UDP answer, within a bounded wait.
  std::optional<std::vector<uint8_t>> Answer(int timeout_ms = 3000) {
    pollfd pfd{peer_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(peer_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    st::IpPacket ip;
    st::UdpDatagram udp;
    if (!st::ParseIp(buf, ip) || !st::ParseUdp(ip, udp)) return std::nullopt;
    // The answer must appear to come from the hijacked address, though nothing was sent there.
    EXPECT_EQ(ip.src.ToString(), "1.1.1.1");
    EXPECT_EQ(udp.src_port, 53);
    return std::vector<uint8_t>(udp.payload.begin(), udp.payload.end());
  }

  async::Executor ex_;
  int peer_ = -1;
  std::shared_ptr<TunHandler> handler_;
  // Declared after handler_, which the stack refers to, so that it is destroyed first.
  std::unique_ptr<SystemStack> stack_;
};

TEST_F(HijackTest, AnswersQueriesDropsMalformedAndFailsWithoutService) {
  auto q = dns::Message::Query("example.test.", 1, 0x1234).Pack();
  ASSERT_TRUE(q);
  SendQuery(*q);
  auto a = Answer();
  ASSERT_TRUE(a);
  auto m = dns::Message::Unpack(*a);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.id, 0x1234);
  ASSERT_EQ(m->answer.size(), 1u);
  EXPECT_EQ(m->answer[0].String().find("198.19.0.7") != std::string::npos, true) << m->answer[0].String();

  // Three bytes are less than the 12-byte DNS header.
  const uint8_t junk[] = {1, 2, 3};
  SendQuery(junk);
  // Silence is the expected result, so the wait is short.
  EXPECT_FALSE(Answer(300)) << "a malformed query got an answer";

  // Without a service the client still gets an answer with its own query id, carrying a server
  // failure, instead of waiting for a timeout.
  dns::SetDefaultService(nullptr);
  auto q2 = dns::Message::Query("example.test.", 1, 0x4321).Pack();
  SendQuery(*q2, 40001);
  a = Answer();
  ASSERT_TRUE(a);
  m = dns::Message::Unpack(*a);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.id, 0x4321);
  EXPECT_EQ(m->header.rcode, dnsmsg::rcode::kServerFailure);
}

class HijackIdleTest : public HijackTest {
 protected:
  // As a member it is built before SetUp and destroyed after TearDown, so the handler's coroutines
  // see the fake clock for their whole life.
  ScopedFakeClock clock_;
};

TEST_F(HijackIdleTest, AHijackedFlowEndsAfterTenIdleSeconds) {
  auto q = dns::Message::Query("example.test.", 1, 7).Pack();
  SendQuery(*q);
  ASSERT_TRUE(Answer());
  EXPECT_EQ(stack_->Stats().udp_flows, 1u);
  // The deadline uses the real clock, as the fake one stands still. Advancing before the watchdog
  // sleeps would start its ten seconds late, and the 11 seconds added below might not wake it.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (clock_->Sleepers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  clock_->Advance(TunHandler::kHijackIdle - 1s);
  // Gives the executor real time to close the flow too early, if it were going to.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stack_->Stats().udp_flows, 1u) << "ended before its idle time";
  clock_->Advance(2s);
  until = std::chrono::steady_clock::now() + 2s;
  while (stack_->Stats().udp_flows != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(stack_->Stats().udp_flows, 0u);
}

}  // namespace
}  // namespace bk::listener::tun
