/*
 * Checks address filling from request text, connection tracing over a TCP pair, and the transport
 * closer against types that have all, one or none of its methods.
 */
#include "engine/common/httputils/httputils.h"

#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>

namespace bk::httputils {
namespace {

TEST(HttpUtils, SetAddrFromRequest) {
  NetAddr a;
  // The IPv4-mapped host comes back as plain IPv4 because it is unmapped before it is stored.
  SetAddrFromRequest(a, "[::ffff:10.0.0.1]:443", nullptr);
  ASSERT_TRUE(a.remoteAddr);
  EXPECT_EQ(a.remoteAddr->String(), "10.0.0.1:443");
  EXPECT_EQ(a.remoteAddr->Network(), "tcp");
  auto before = a.remoteAddr;
  SetAddrFromRequest(a, "", nullptr);
  // Comparing pointers shows that the old object was kept, not replaced by an equal one.
  EXPECT_EQ(a.remoteAddr, before);
  SetAddrFromRequest(a, "garbage", nullptr);
  EXPECT_EQ(a.remoteAddr, before);
  SetAddrFromRequest(a, "example.com:80", nullptr);
  // A host name is not resolved: the port is taken and the IP stays invalid.
  EXPECT_EQ(a.remoteAddr->AddrPort()->Port(), 80);
  EXPECT_FALSE(a.remoteAddr->AddrPort()->Addr().IsValid());
  auto local = net::MakeTcpAddr(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 8080));
  SetAddrFromRequest(a, "", local);
  EXPECT_EQ(a.localAddr, local);
}

TEST(HttpUtils, AddrContextTracesTheConnection) {
  boost::asio::io_context io;
  net::testing::RunCo(io, [&]() -> net::awaitable<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    NetAddr addrs;
    auto ctx = NewAddrContext(&addrs, Context::Background());
    TraceGotConn(ctx, *a);
    EXPECT_EQ(addrs.localAddr, a->LocalAddr());
    EXPECT_EQ(addrs.remoteAddr, a->RemoteAddr());
    // Other contexts carry no trace: nothing is stored.
    TraceGotConn(Context::Background(), *b);
    EXPECT_EQ(addrs.remoteAddr, a->RemoteAddr());
  }());
}

TEST(HttpUtils, CloseTransportCallsWhatExists) {
  struct Full {
    std::string calls;
    void CloseIdleConnections() { calls += "i"; }
    void CloseHttp2Connections() { calls += "2"; }
    int Close() {
      calls += "c";
      return 0;
    }
  } f;
  CloseTransport(f);
  // Each method appends its own letter, so the string checks the order of the calls as well as
  // their presence.
  EXPECT_EQ(f.calls, "i2c");
  struct OnlyClose {
    int n = 0;
    void Close() { n++; }
  } o;
  CloseTransport(o);
  EXPECT_EQ(o.n, 1);
  struct Nothing {
  } none;
  CloseTransport(none);
}

}  // namespace
}  // namespace bk::httputils
