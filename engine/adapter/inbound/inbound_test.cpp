/*
 * Checks target parsing, the record builders, the access lists and the listening sockets. Parsing
 * and building use literal targets and a stub connection with fixed addresses, so no network is
 * involved. The listen test opens real loopback sockets on the default runtime. Because the access
 * lists are process-wide, the filter test puts them back before it ends.
 */
#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen_config.h"

#include "engine/common/async/runtime.h"
#include "engine/common/net/deadline/pipe.h"

#include <gtest/gtest.h>

namespace bk::adapter::inbound {
using net::awaitable;
namespace {

namespace socks5 = transport::socks5;

// Dereferences the parse result unchecked, so text must be a valid literal ip:port.
net::AddrPtr Tcp(std::string_view text) { return net::MakeTcpAddr(*net::AddrPort::Parse(text)); }

// A connection that only reports fixed addresses.
class AddrConn final : public net::Conn {
 public:
  AddrConn(net::AddrPtr local, net::AddrPtr remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  // Read reports end of stream and Write claims full success, which is enough because the builders
  // only ask for addresses.
  awaitable<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Status Close() override { return Ok(); }
  net::AddrPtr LocalAddr() const override { return local_; }
  net::AddrPtr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::Time) override { return Ok(); }
  Status SetWriteDeadline(net::Time) override { return Ok(); }

 private:
  net::AddrPtr local_, remote_;
};

TEST(InboundRecord, SocksTargetsAndHttpHosts) {
  struct Case {
    std::string target;  // host:port as SOCKS form, or HTTP host when http
    bool http;
    std::string host;
    std::string ip;
    std::uint16_t port;
  };
  // Covers trailing dots, mapped IPv4, bracketed IPv6 and the default port 80. A target fills
  // either host or ip, never both, so the other column is empty.
  const Case cases[] = {
      {"example.com.:443", false, "example.com", "", 443},
      {"1.2.3.4:80", false, "", "1.2.3.4", 80},
      {"[::ffff:10.0.0.1]:53", false, "", "10.0.0.1", 53},
      {"[2001:db8::1]:443", true, "", "2001:db8::1", 443},
      {"example.com", true, "example.com", "", 80},
      {"example.com..:8080", true, "example.com", "", 8080},
      {"[::1]", true, "", "::1", 80},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    if (c.http) {
      ParseHTTPAddr(c.target, m);
    } else {
      auto a = socks5::ParseAddr(c.target);
      ASSERT_FALSE(a.empty()) << c.target;
      ParseSocksAddr(a, m);
    }
    EXPECT_EQ(m.Host, c.host) << c.target;
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.ip) << c.target;
    EXPECT_EQ(m.DstPort, c.port) << c.target;
  }
  constant::Metadata bad;
  // The kind byte 9 matches no case in ParseSocksAddr, so the record keeps no destination and
  // isn't valid.
  const std::uint8_t unknown[] = {9, 1, 2, 3};
  ParseSocksAddr(unknown, bad);
  EXPECT_FALSE(bad.Valid());
}

TEST(InboundRecord, BuildersFillAddressesAndLaterAdditionsWin) {
  auto conn = std::make_shared<AddrConn>(Tcp("127.0.0.1:7890"), Tcp("10.0.0.2:5555"));
  auto target = socks5::ParseAddr("example.com:80");
  auto [c, m] = NewSocket(target, conn, constant::Type::SOCKS5,
                          {WithInName("in"), WithSrcAddr(Tcp("10.9.9.9:1")), WithInUser("bob")});
  EXPECT_EQ(c, conn);
  EXPECT_EQ(m->Type, constant::Type::SOCKS5);
  EXPECT_EQ(m->SrcIP.String(), "10.9.9.9");
  EXPECT_EQ(m->SrcPort, 1);
  EXPECT_EQ(m->InIP.String(), "127.0.0.1");
  EXPECT_EQ(m->InPort, 7890);
  EXPECT_EQ(m->InName, "in");
  EXPECT_EQ(m->InUser, "bob");
  // NewSocket leaves the raw addresses unset, unlike NewHTTPS and NewHTTP.
  EXPECT_EQ(m->RawSrcAddr, nullptr);

  auto [c2, m2] = NewHTTPS("[::1]:443", conn, {});
  EXPECT_EQ(m2->Type, constant::Type::HTTPS);
  EXPECT_EQ(m2->DstIP.String(), "::1");
  EXPECT_TRUE(m2->Host.empty());
  EXPECT_EQ(m2->SrcIP.String(), "10.0.0.2");
  ASSERT_NE(m2->RawSrcAddr, nullptr);
  EXPECT_EQ(m2->RawSrcAddr->String(), "10.0.0.2:5555");

  // The returned connection has null addresses, so the inbound port 7890 checked below can only
  // have come from the source connection.
  auto other = std::make_shared<AddrConn>(nullptr, nullptr);
  auto [c3, m3] = NewHTTP(target, conn, other, {});
  EXPECT_EQ(c3, other);
  EXPECT_EQ(m3->Type, constant::Type::HTTP);
  EXPECT_EQ(m3->Host, "example.com");
  EXPECT_EQ(m3->InPort, 7890);
}

// The three lists are global, so each is restored here; the disallowed and skip-auth lists start
// out empty, which is why {} resets them.
TEST(InboundFilter, LanListsAndSkipAuth) {
  auto p = [](std::string_view s) { return *component::cidr::Prefix::Parse(s); };
  auto saved_allowed = AllowedIPs();
  SetAllowedIPs({p("0.0.0.0/0")});
  SetDisAllowedIPs({p("192.168.1.0/24")});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Tcp("192.168.1.5:1")));
  EXPECT_TRUE(IsRemoteAddrDisAllowed(Tcp("10.0.0.2:1")));
  EXPECT_TRUE(IsRemoteAddrDisAllowed(Tcp("[::ffff:10.0.0.2]:1")));
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Tcp("[2001:db8::1]:1")));
  // A Unix socket peer yields no IP, so it is refused just like a null address.
  EXPECT_FALSE(IsRemoteAddrDisAllowed(std::make_shared<net::UnixAddr>("/tmp/x")));
  EXPECT_FALSE(IsRemoteAddrDisAllowed(nullptr));
  SetAllowedIPs(saved_allowed);
  SetDisAllowedIPs({});

  EXPECT_FALSE(SkipAuthRemoteAddr(Tcp("127.0.0.1:1")));
  SetSkipAuthPrefixes({p("127.0.0.0/8")});
  EXPECT_TRUE(SkipAuthRemoteAddr(Tcp("127.0.0.1:1")));
  EXPECT_TRUE(SkipAuthRemoteAddr(Tcp("[::ffff:127.0.0.1]:1")));
  EXPECT_FALSE(SkipAuthRemoteAddr(Tcp("10.0.0.1:1")));
  SetSkipAuthPrefixes({});
}

// Only IP networks are examined: "unix" lets a name through that "tcp" refuses. An empty host is
// also returned unchanged, for the bind step to interpret.
TEST(InboundListen, PreResolveMapsLocalhostAndRefusesNames) {
  EXPECT_EQ(*PreResolve("tcp", "localhost:7890"), "127.0.0.1:7890");
  EXPECT_EQ(*PreResolve("tcp6", "localhost:7890"), "[::1]:7890");
  EXPECT_EQ(*PreResolve("tcp", ":7890"), ":7890");
  EXPECT_EQ(*PreResolve("unix", "example.com:1"), "example.com:1");
  auto bad = PreResolve("tcp", "example.com:7890");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid network address: example.com:7890");
}

TEST(InboundListen, ListensOnLoopbackWithAndWithoutMark) {
  auto& rt = async::Runtime::Default();
  auto work = []() -> awaitable<std::pair<std::string, bool>> {
    ListenConfig lc;
    // Port 0 lets the kernel pick a free port, so parallel runs don't collide. It also means only
    // the host part of the address can be checked.
    auto l = co_await lc.Listen(Context::Background(), "tcp", "localhost:0");
    // The error text travels in the address slot, so a failed listen shows its cause in the
    // assertion output.
    if (!l) co_return std::pair{l.error().Message(), false};
    std::string addr = (*l)->Addr()->String();
    (void)(*l)->Close();
    auto u = co_await lc.ListenPacket(Context::Background(), "udp", "127.0.0.1:0");
    bool udp_ok = u.has_value();
    if (u) (void)(*u)->Close();
    co_return std::pair{addr, udp_ok};
  };
  auto f = boost::asio::co_spawn(rt.NextExecutor(), std::move(work), boost::asio::use_future);
  // Blocks the test thread until the coroutine has finished on the runtime.
  auto [addr, udp_ok] = f.get();
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_TRUE(udp_ok);

  if (::geteuid() != 0) return;
  // Marks need CAP_NET_ADMIN; as root they succeed, so only check that a
  // marked listen works at all.
  auto marked = []() -> awaitable<bool> {
    // A nonzero mark takes the setsockopt path that the default configuration skips.
    ListenConfig lc(0x2d0);
    auto l = co_await lc.Listen(Context::Background(), "tcp", "127.0.0.1:0");
    if (l) (void)(*l)->Close();
    co_return l.has_value();
  };
  EXPECT_TRUE(boost::asio::co_spawn(rt.NextExecutor(), std::move(marked), boost::asio::use_future).get());
}

}  // namespace
}  // namespace bk::adapter::inbound
