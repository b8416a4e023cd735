/*
 * Checks what callers of the direct, reject and rematch outbounds depend on. The direct cases use
 * real sockets on the local host: they feed a connection's own source address back into the
 * outbound that opened it and expect a refusal. The reject cases move time by hand with a fake
 * clock, and the rematch cases look at what a dial wrote into the metadata. RunCo drives one
 * coroutine at a time to its result on the test's io_context.
 */
#include "engine/adapter/outbound/direct.h"

#include "engine/common/clock/clock.h"
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/test_util.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace bk::outbound {
namespace {

using net::testing::RunCo;

// Leaves the source fields unset; tests fill in SrcIP and SrcPort when the loop check should have
// something to match.
MetadataPtr To(net::AddrPort ap) {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = ap.Addr();
  m->DstPort = ap.Port();
  return m;
}

TEST(Direct, RefusesAConnectionThatComesBackAndForgetsItOnClose) {
  boost::asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
  auto target = *l->Addr()->AddrPort();
  auto direct = NewDirect();
  auto ctx = Context::Background();

  auto out = RunCo(io, direct->DialContext(ctx, To(target)));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ((*out)->Chains(), (constant::Chain{"DIRECT"}));
  auto in = RunCo(io, l->Accept()).value();
  // The accepted connection, dispatched to the same outbound again.
  auto looped = To(target);
  // The peer address the listener sees is the local address of out, so using it as the source
  // makes this look like the outbound's own connection coming back.
  auto src = *in->RemoteAddr()->AddrPort();
  looped->SrcIP = src.Addr();
  looped->SrcPort = src.Port();
  auto refused = RunCo(io, direct->DialContext(ctx, looped));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(loopback::ErrReject()));
  EXPECT_EQ(refused.error().Message(), "reject loopback connection to: " + target.String());
  // Another direct outbound does not know this connection.
  auto other = RunCo(io, NewCompatible()->DialContext(ctx, looped));
  EXPECT_TRUE(other) << other.error().Message();
  if (other) (void)(*other)->Close();

  (void)(*out)->Close();
  // The same metadata passes now because closing out removed its entry; a record that outlived the
  // close would refuse a later connection that reuses the port.
  auto again = RunCo(io, direct->DialContext(ctx, looped));
  EXPECT_TRUE(again) << again.error().Message();
  if (again) (void)(*again)->Close();
  (void)in->Close();
  (void)l->Close();
}

TEST(Direct, UdpThroughASocketAndLoopRefusalByPort) {
  boost::asio::io_context io;
  auto server = net::packet::UdpConn::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
  auto target = *server->LocalAddr()->AddrPort();
  auto direct = NewDirect();
  auto ctx = Context::Background();
  auto pc = RunCo(io, direct->ListenPacketContext(ctx, To(target)));
  ASSERT_TRUE(pc) << pc.error().Message();
  std::uint16_t localPort = 0;
  RunCo(io, [&]() -> net::awaitable<void> {
    auto w = co_await (*pc)->WriteTo(net::testing::Bytes("ping"), net::MakeUdpAddr(target));
    EXPECT_TRUE(w);
    std::array<std::byte, 16> b{};
    auto r = co_await server->ReadFrom(b);
    EXPECT_TRUE(r);
    // Taken from the datagram as the server receives it, so the checks below use the port the
    // outbound really sends from.
    localPort = r->addr->AddrPort()->Port();
    EXPECT_TRUE(co_await server->WriteTo(std::span(b.data(), r->n), r->addr));
    auto back = co_await (*pc)->ReadFrom(b);
    EXPECT_TRUE(back);
    EXPECT_EQ(back->n, 4u);
  }());

  auto fromLoopback = To(target);
  fromLoopback->NetWork = constant::NetWork::UDP;
  fromLoopback->SrcIP = net::IpAddr::V4(127, 0, 0, 1);
  fromLoopback->SrcPort = localPort;
  auto refused = RunCo(io, direct->ListenPacketContext(ctx, fromLoopback));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(loopback::ErrReject()));
  // The same port on an address that is not local must pass: another host can use that port too,
  // so the number alone does not prove a loop.
  auto fromOutside = To(target);
  fromOutside->SrcIP = net::IpAddr::V4(192, 0, 2, 77);
  fromOutside->SrcPort = localPort;
  auto ok = RunCo(io, direct->ListenPacketContext(ctx, fromOutside));
  EXPECT_TRUE(ok);
  if (ok) (void)(*ok)->Close();
  (void)(*pc)->Close();
  (void)server->Close();
}

TEST(Reject, StreamsEndAndDatagramsAreSwallowed) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  auto ctx = Context::Background();
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 443;

  auto c = RunCo(io, NewReject()->DialContext(ctx, m)).value();
  std::array<std::byte, 8> b{};
  // The dial itself succeeds and the refusal shows up only here, as EOF on both reading and
  // writing.
  EXPECT_TRUE(RunCo(io, c->Read(b)).error().Is(ErrEOF()));
  EXPECT_TRUE(RunCo(io, c->Write(b)).error().Is(ErrEOF()));

  auto drop = RunCo(io, NewRejectDrop()->DialContext(ctx, m)).value();
  // Stays empty while the read is pending, which tells a held read from one that has ended.
  std::optional<Status> done;
  buf::Buffer buffer = buf::Buffer::Pooled(64);
  boost::asio::co_spawn(io, drop->ReadBuffer(buffer), [&](std::exception_ptr, Status s) { done = s; });
  // An io_context that ran out of work stays stopped until restart; poll then runs the read up to
  // its wait without blocking.
  io.restart();
  io.poll();
  // After 59 seconds the read must still be pending; the one second added below makes 60 and ends
  // it with EOF.
  clock->Advance(std::chrono::seconds(59));
  io.poll();
  EXPECT_FALSE(done);
  clock->Advance(std::chrono::seconds(1));
  io.restart();
  io.run();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->error().Is(ErrEOF()));

  for (auto r : {NewReject(), NewRejectDrop()}) {
    // Made anew for each outbound because ListenPacketContext writes to it: metadata with only a
    // host comes back with the unspecified address in DstIP.
    auto um = std::make_shared<constant::Metadata>();
    um->Host = "example.com";
    auto pc = RunCo(io, r->ListenPacketContext(ctx, um)).value();
    EXPECT_EQ(um->DstIP, net::IpAddr::V4(0, 0, 0, 0));
    EXPECT_EQ(RunCo(io, pc->WriteTo(b, net::MakeUdpAddr(net::AddrPort(net::IpAddr::V4(1, 1, 1, 1), 53)))).value(), 8u);
    EXPECT_TRUE(RunCo(io, pc->ReadFrom(b)).error().Is(ErrEOF()));
  }
}

TEST(Rematch, MarksTheMetadataAndNeedsATarget) {
  RematchOption none;
  none.Name = "again";
  EXPECT_EQ(NewRematch(none).error().Message(),
            "rematch again requires at least one of target-rematch-name or target-sub-rule");

  boost::asio::io_context io;
  RematchOption sub;
  sub.Name = "sub";
  sub.TargetSubRule = "";
  auto r = NewRematch(sub).value();
  auto m = std::make_shared<constant::Metadata>();
  m->SpecialRules = "before";
  // Only TargetSubRule has a value in this option, so SpecialRules is replaced while this field
  // must survive the dial.
  m->RematchName = "keep";
  auto c = RunCo(io, r->DialContext(Context::Background(), m));
  ASSERT_TRUE(c);
  EXPECT_EQ(m->SpecialRules, "");
  EXPECT_EQ(m->RematchName, "keep");
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"sub"}));

  RematchOption named;
  named.Name = "n";
  named.TargetRematchName = "second";
  auto m2 = std::make_shared<constant::Metadata>();
  ASSERT_TRUE(RunCo(io, NewRematch(named).value()->ListenPacketContext(Context::Background(), m2)));
  EXPECT_EQ(m2->RematchName, "second");
}

}  // namespace
}  // namespace bk::outbound
