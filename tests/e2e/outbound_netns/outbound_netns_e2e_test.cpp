// The dialer's socket options in namespaces the test makes: a client with
// two veth links to two servers that share one address, so the server that
// answers shows which way a connection left (interface binding, routing
// mark, dual-stack racing).
#include "engine/common/net/test_util.h"
#include "engine/component/dialer/dialer.h"
#include "tests/support/netns.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace bk {
namespace {

namespace asio = boost::asio;
using net::awaitable;

// Both servers hold this address on their loopback device, so the address alone does not decide
// who answers; the client's choice of link does.
constexpr const char* kShared = "10.9.9.9";
constexpr const char* kShared6 = "fd00:99::9";

class DialerNetnsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::CanCreateNamespaces()) GTEST_SKIP() << "needs network namespaces";
    client_ = support::NetNamespace::Create().value();
    for (int i = 0; i < 2; ++i) {
      servers_[i] = support::NetNamespace::Create().value();
      std::string c = "c" + std::to_string(i), s = "s" + std::to_string(i);
      std::string net = "10." + std::to_string(i + 1) + ".0.";
      // One command makes both ends and puts the peer end straight into the server's namespace, so
      // that namespace must exist first.
      Must(*client_, {"ip", "link", "add", c, "type", "veth", "peer", "name", s, "netns", servers_[i]->Name()});
      Must(*client_, {"ip", "addr", "add", net + "1/24", "dev", c});
      Must(*client_, {"ip", "link", "set", c, "up"});
      Must(*servers_[i], {"ip", "addr", "add", net + "2/24", "dev", s});
      Must(*servers_[i], {"ip", "addr", "add", std::string(kShared) + "/32", "dev", "lo"});
      Must(*servers_[i], {"ip", "link", "set", s, "up"});
      // nodad makes the address usable at once. Otherwise it stays tentative while duplicate
      // address detection runs, and connections made right after SetUp could fail.
      Must(*servers_[i], {"ip", "-6", "addr", "add", "fd00:" + std::to_string(i + 1) + "::2/64", "dev", s, "nodad"});
      Must(*client_, {"ip", "-6", "addr", "add", "fd00:" + std::to_string(i + 1) + "::1/64", "dev", c, "nodad"});
      Must(*servers_[i], {"ip", "-6", "addr", "add", std::string(kShared6) + "/128", "dev", "lo"});
      Must(*servers_[i], {"ip", "-6", "route", "add", "default", "via", "fd00:" + std::to_string(i + 1) + "::1"});
      // Each server answers with its own number.
      auto l = servers_[i]->RunIn([&] {
        // A socket belongs to the namespace it was created in. The listeners are therefore opened
        // inside RunIn, while their accept loops can later be run from anywhere, including from
        // inside the client's namespace.
        auto v4 = net::TcpListener::Listen(io_.get_executor(), net::AddrPort(net::IpAddr::Parse(kShared).value(), 80)).value();
        auto v6 = net::TcpListener::Listen(io_.get_executor(), net::AddrPort(net::IpAddr::Parse(kShared6).value(), 80)).value();
        return std::pair{v4, v6};
      });
      ASSERT_TRUE(l) << l.error().Message();
      for (auto& lis : {l->first, l->second}) {
        listeners_.push_back(lis);
        asio::co_spawn(io_, Serve(lis, static_cast<char>('0' + i)), asio::detached);
      }
    }
    // The main route leaves by c0; c1 has a worse route of its own.
    Must(*client_, {"ip", "route", "add", std::string(kShared) + "/32", "via", "10.1.0.2", "dev", "c0"});
    // The metric lets this route stand beside the one through c0, which has the default metric and
    // wins for an unbound socket. A socket bound to c1 can use only routes through c1, so it needs
    // this one.
    Must(*client_, {"ip", "route", "add", std::string(kShared) + "/32", "via", "10.2.0.2", "dev", "c1", "metric", "200"});
    Must(*client_, {"ip", "route", "add", std::string(kShared) + "/32", "via", "10.2.0.2", "dev", "c1", "table", "100"});
    // Mark 7 selects table 100, whose only route leaves by c1 to server 1. Another mark, such as
    // 8, matches no added rule and follows the main table to server 0.
    Must(*client_, {"ip", "rule", "add", "fwmark", "7", "table", "100"});
    // The IPv6 shared address is routed only through c1, while unmarked, unbound IPv4 leaves by
    // c0. A dual-stack dial thus shows its family: "1" means IPv6 and "0" means IPv4.
    Must(*client_, {"ip", "-6", "route", "add", std::string(kShared6) + "/128", "via", "fd00:2::2", "dev", "c1"});
  }
  void TearDown() override {
    for (auto& l : listeners_) (void)l->Close();
    // The mark and the interface name are process-wide settings, so they are cleared here too,
    // even when a test stopped before its own reset.
    dialer::SetGlobalRoutingMark(0);
    dialer::SetGlobalInterfaceName("");
  }

  static void Must(const support::NetNamespace& ns, const std::vector<std::string>& argv) {
    // A failed ASSERT returns from Must alone. The test is marked failed, but the caller goes on
    // with its next command.
    auto r = ns.RunChecked(argv);
    ASSERT_TRUE(r) << r.error().Message();
  }

  static awaitable<void> Serve(std::shared_ptr<net::TcpListener> l, char id) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      std::array<std::byte, 1> b{std::byte(id)};
      (void)co_await net::WriteAll(**c, b);
      (void)(*c)->Close();
    }
  }

  // Dials from inside the client namespace; returns the answering server
  // ('0' or '1') or the error text.
  std::string Which(const std::string& address, std::vector<dialer::Option> opts) {
    // The loop itself has to run inside the namespace, since the dialer opens its socket while the
    // coroutine is being run, not when it is created.
    auto r = client_->RunIn([&] {
      return RunUntil([&]() -> awaitable<std::string> {
        auto c = co_await dialer::DialContext(Context::Background(), "tcp", address, opts);
        if (!c) co_return "error: " + c.error().Message();
        std::array<std::byte, 1> b{};
        auto n = co_await net::ReadFull(**c, b);
        (void)(*c)->Close();
        if (!n) co_return "read error: " + n.error().Message();
        co_return std::string(1, static_cast<char>(b[0]));
      }());
    });
    return r ? *r : "netns: " + r.error().Message();
  }

  // The servers' accept loops never end: run until the one task is done.
  std::string RunUntil(awaitable<std::string> task) {
    std::optional<std::string> out;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, std::string v) {
      out = e ? std::string("exception") : std::move(v);
    });
    // An io_context that ran out of work stays stopped until restarted, and a test calls this
    // several times on the same one.
    io_.restart();
    // Handles one event at a time and stops as soon as out is set. The accept loops stay pending
    // on io_ and go on in the next call.
    while (!out && io_.run_one()) {
    }
    return *out;
  }

  // Declared first so that it is destroyed last, after the listeners that were made on its
  // executor.
  asio::io_context io_;
  std::unique_ptr<support::NetNamespace> client_;
  std::unique_ptr<support::NetNamespace> servers_[2];
  std::vector<std::shared_ptr<net::TcpListener>> listeners_;
};

TEST_F(DialerNetnsE2E, InterfaceBindingAndRoutingMark) {
  std::string to = std::string(kShared) + ":80";
  EXPECT_EQ(Which(to, {}), "0");
  EXPECT_EQ(Which(to, {dialer::WithInterface("c1")}), "1");
  EXPECT_EQ(Which(to, {dialer::WithRoutingMark(7)}), "1");
  EXPECT_EQ(Which(to, {dialer::WithRoutingMark(8)}), "0");
  dialer::SetGlobalInterfaceName("c1");
  EXPECT_EQ(Which(to, {}), "1");
  // The option given to a single dial wins over the global interface name, which is still c1 at
  // this point.
  EXPECT_EQ(Which(to, {dialer::WithInterface("c0")}), "0");
  dialer::SetGlobalInterfaceName("");
  dialer::SetGlobalRoutingMark(7);
  EXPECT_EQ(Which(to, {}), "1");
  dialer::SetGlobalRoutingMark(0);
  // An interface that does not exist must fail the dial; falling back to the main route would
  // return "0" here.
  EXPECT_TRUE(Which(to, {dialer::WithInterface("nosuch0")}).starts_with("error: ")) << Which(to, {dialer::WithInterface("nosuch0")});
}

// Answers one name with both shared addresses: IPv4 reaches server 0,
// IPv6 server 1.
class BothFamilies final : public dialer::Resolver {
 public:
  awaitable<Result<std::vector<net::IpAddr>>> LookupIP(ContextPtr, std::string, dialer::Family f) override {
    std::vector<net::IpAddr> out;
    // Family 4 gives only the IPv4 address and 6 only the IPv6 one; any other value gives both,
    // IPv4 first.
    if (f != 6) out.push_back(net::IpAddr::Parse(kShared).value());
    if (f != 4) out.push_back(net::IpAddr::Parse(kShared6).value());
    co_return out;
  }
};

TEST_F(DialerNetnsE2E, DualStackRaceWithOneFamilyDropped) {
  auto r = std::make_shared<BothFamilies>();
  EXPECT_EQ(Which("both.test:80", {dialer::WithResolver(r), dialer::WithPreferIPv6()}), "1");
  EXPECT_EQ(Which("both.test:80", {dialer::WithResolver(r), dialer::WithPreferIPv4()}), "0");
  EXPECT_EQ(Which("both.test:80", {dialer::WithResolver(r), dialer::WithOnlySingleStack(false)}), "1");
  // IPv6 SYNs vanish: the preferred family never answers, IPv4 wins at the
  // fallback tick.
  Must(*client_, {"nft", "add table inet drop6; add chain inet drop6 out { type filter hook output priority 0; }; "
                         "add rule inet drop6 out ip6 daddr fd00:99::9 drop"});
  // The same options gave "1" before the drop rule, so the change to "0" is the fallback at work.
  // A dropped packet brings no refusal, which leaves the dialer to give up waiting by itself.
  EXPECT_EQ(Which("both.test:80", {dialer::WithResolver(r), dialer::WithPreferIPv6()}), "0");
  dialer::SetConcurrentDial(true);
  EXPECT_EQ(Which("both.test:80", {dialer::WithResolver(r)}), "0");
  dialer::SetConcurrentDial(false);
}

TEST_F(DialerNetnsE2E, FastOpenSendsDataInTheOpeningSegment) {
  // The value is a bit mask: 1 enables the client side and 2 the server side. The setting is per
  // namespace, hence the loop over the servers as well.
  Must(*client_, {"sysctl", "-q", "-w", "net.ipv4.tcp_fastopen=3"});
  for (auto& s : servers_) Must(*s, {"sysctl", "-q", "-w", "net.ipv4.tcp_fastopen=3"});
  for (auto& l : listeners_) {
    int q = 16;
    ASSERT_EQ(::setsockopt(l->acceptor().native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &q, sizeof q), 0);
  }
  auto active = [&] {
    auto out = client_->RunChecked({"nstat", "-az", "TcpExtTCPFastOpenActive"}).value_or("");
    auto at = out.find("TcpExtTCPFastOpenActive");
    // The counter's name is 23 characters long, so the search for a digit starts right behind it
    // and finds the absolute count. A missing counter gives -1.
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + out.find_first_of("0123456789", at + 23));
  };
  int before = active();
  // The first dial fetches a cookie; the second carries data in its SYN.
  std::vector<dialer::Option> tfo{dialer::WithTFO(true)};
  for (int i = 0; i < 2; ++i) {
    auto got = client_->RunIn([&] {
      return RunUntil([&]() -> awaitable<std::string> {
        auto c = co_await dialer::DialContext(Context::Background(), "tcp", std::string(kShared) + ":80", tfo);
        if (!c) co_return "error: " + c.error().Message();
        std::vector<std::byte> hello(1, std::byte('h'));
        if (!co_await net::WriteAll(**c, hello)) co_return std::string("write error");
        std::array<std::byte, 1> b{};
        auto n = co_await net::ReadFull(**c, b);
        (void)(*c)->Close();
        if (!n) co_return std::string("read error");
        co_return std::string(1, static_cast<char>(b[0]));
      }());
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "0");
  }
  // The answers alone prove nothing about fast open, because an ordinary handshake also yields
  // "0". Only the kernel's counter tells them apart.
  EXPECT_GT(active(), before);
}

TEST_F(DialerNetnsE2E, MultipathTcpSeenBySs) {
  // A multipath listener in server 0 on port 81.
  auto mp = servers_[0]->RunIn([&]() -> Result<std::shared_ptr<net::TcpListener>> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 262 /* IPPROTO_MPTCP */);
    if (fd < 0) return Fail("multipath tcp is not available");
    asio::ip::tcp::acceptor a(io_);
    // The acceptor takes over a descriptor made by hand, because opening it through asio would
    // create a plain TCP socket.
    a.assign(asio::ip::tcp::v4(), fd);
    a.bind(asio::ip::tcp::endpoint(asio::ip::make_address(kShared), 81));
    a.listen();
    return std::make_shared<net::TcpListener>(std::move(a));
  });
  ASSERT_TRUE(mp) << mp.error().Message();
  // There are two layers of failure: the outer result says whether the namespace could be entered,
  // the inner one whether the kernel offers multipath TCP. Only the inner one skips the test.
  if (!*mp) GTEST_SKIP() << mp->error().Message();
  listeners_.push_back(**mp);
  asio::co_spawn(io_, Serve(**mp, 'm'), asio::detached);

  std::vector<dialer::Option> opts{dialer::WithMPTCP(true)};
  net::ConnPtr held;
  auto got = client_->RunIn([&] {
    return RunUntil([&]() -> awaitable<std::string> {
      auto c = co_await dialer::DialContext(Context::Background(), "tcp", std::string(kShared) + ":81", opts);
      if (!c) co_return "error: " + c.error().Message();
      // Keeps the client's end open after the coroutine returns, so that ss still has a socket to
      // list.
      held = *c;
      std::array<std::byte, 1> b{};
      auto n = co_await net::ReadFull(**c, b);
      if (!n) co_return std::string("read error");
      co_return std::string(1, static_cast<char>(b[0]));
    }());
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "m");
  // -M limits the list to multipath sockets, so a plain TCP connection to port 81 would not be
  // found. -a includes states other than established, as the server closes its side right after
  // the byte.
  auto ss = client_->RunChecked({"ss", "-M", "-n", "-a"});
  ASSERT_TRUE(ss) << ss.error().Message();
  EXPECT_NE(ss->find(std::string(kShared) + ":81"), std::string::npos) << *ss;
  (void)held->Close();
}

}  // namespace
}  // namespace bk
