// Groups over real proxies: tinyproxy and dante, each behind a forwarder
// that delays every new connection, in front of nginx on loopback.
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outboundgroup/load_balance.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/common/net/test_util.h"
#include "tests/support/peer.h"

#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <set>
#include <thread>

namespace bk {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::testing::RunCo;

// Four group kinds are built over the same two members, and each test checks which member carries
// the traffic. SetUp registers the proxies with the forwarders' ports, Group parses a group over
// that table, TestAll runs its health check and Fetch sends one request through it. A test steers
// the outcome with SetDelay or by stopping a peer, then reads Now or the Accepted counts. Delays
// are set before TestAll, because that is when they are measured.
const std::string kNginxConf = support::NginxConf(
    "    location = /generate_204 { return 204; }\n",
    "access_log off;");

// Accepts on loopback, waits the current delay, then relays to target.
class DelayForwarder {
 public:
  // Port 0 lets the kernel choose a port. Accept is queued before the thread starts, so that
  // io_.run() finds work and does not return at once.
  explicit DelayForwarder(std::uint16_t target) : target_(target), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread must be joined before the members go: it runs on io_, and destroying a joinable
  // std::thread ends the process.
  ~DelayForwarder() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Serve reads the value once as it starts, so a change affects only connections served
  // afterwards.
  void SetDelay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }
  // Counted at the accept, before the delay and the onward connect, so health checks and failed
  // relays count too. Tests therefore compare differences, not totals.
  int Accepted() const { return accepted_.load(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto s = co_await acceptor_.async_accept(asio::use_awaitable);
      ++accepted_;
      // Each connection gets its own coroutine, so one that is waiting out its delay does not hold
      // up the next accept.
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket in) {
    // The TCP connect has already succeeded for the client by now; the delay shows up as a late
    // first answer from the proxy.
    asio::steady_timer t(io_, std::chrono::milliseconds(delay_ms_.load()));
    co_await t.async_wait(asio::use_awaitable);
    // Both directions share both sockets and end at different times, so shared ownership keeps
    // each socket open until the last Pipe is done.
    auto out = std::make_shared<tcp::socket>(io_);
    auto shared_in = std::make_shared<tcp::socket>(std::move(in));
    boost::system::error_code ec;
    co_await out->async_connect({asio::ip::address_v4::loopback(), target_},
                                asio::redirect_error(asio::use_awaitable, ec));
    // Returning drops both sockets, which closes the client's connection.
    if (ec) co_return;
    asio::co_spawn(io_, Pipe(shared_in, out), asio::detached);
    co_await Pipe(out, shared_in);
  }
  static asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[8192];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // Only the sending side is shut down: the end of data is passed on while the opposite
    // direction can still deliver its bytes.
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::uint16_t target_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Atomic because the test's thread sets the delay and reads the count while the forwarder's
  // thread does the opposite.
  std::atomic<int> delay_ms_{0};
  std::atomic<int> accepted_{0};
};

structure::Value Y(const std::string& text) { return structure::FromYaml(YAML::Load(text)).value(); }

class GroupsMembersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the peers drop privileges and need root";
    auto spec = support::NginxPeer();
    // Replaces the peer's config with one that has the /generate_204 location, the target of both
    // the health checks and Fetch.
    spec.files["nginx.conf"] = kNginxConf;
    auto n = support::Peer::Start(spec);
    ASSERT_TRUE(n) << n.error().Message();
    nginx_ = std::move(*n);
    auto t = support::Peer::Start(support::TinyproxyPeer());
    ASSERT_TRUE(t) << t.error().Message();
    tiny_ = std::move(*t);
    auto d = support::Peer::Start(support::DantePeer());
    ASSERT_TRUE(d) << d.error().Message();
    dante_ = std::move(*d);
    toTiny_ = std::make_unique<DelayForwarder>(tiny_->Port());
    toDante_ = std::make_unique<DelayForwarder>(dante_->Port());

    outbound::HttpOption h;
    h.Name = "tiny";
    h.Server = "127.0.0.1";
    h.Port = toTiny_->Port();
    proxies_["tiny"] = adapter::NewProxy(outbound::NewHttp(h).value());
    outbound::Socks5Option s;
    s.Name = "dante";
    s.Server = "127.0.0.1";
    s.Port = toDante_->Port();
    proxies_["dante"] = adapter::NewProxy(outbound::NewSocks5(s).value());
    proxies_["COMPATIBLE"] = adapter::NewProxy(outbound::NewCompatible());
    url_ = "http://127.0.0.1:" + std::to_string(nginx_->Port()) + "/generate_204";
  }

  // The counter keeps group names apart, for example g1-url-test and g2-fallback. The extra text
  // is spliced in before the closing brace, so it has to start with a comma, as in ", tolerance:
  // 100". ADD_FAILURE is used because the ASSERT macros need a function that returns void.
  std::shared_ptr<outboundgroup::GroupBase> Group(const std::string& kind, const std::string& members,
                                                  const std::string& extra = "") {
    auto g = outboundgroup::ParseProxyGroup(
        Y(fmt::format("{{name: g{}-{}, type: {}, proxies: [{}], url: '{}'{}}}", ++groups_, kind, kind, members, url_,
                      extra)),
        proxies_, providers_, {}, {});
    if (!g) {
      ADD_FAILURE() << g.error().Message();
      return nullptr;
    }
    return *g;
  }

  // The result is dropped on purpose; what matters is the state the check leaves behind, which the
  // tests read through the group.
  void TestAll(outboundgroup::GroupBase& g) {
    auto r = RunCo(io_, g.URLTest(Context::Background(), url_, {}));
    (void)r;
  }

  // One request through the group; the answer must be nginx's 204.
  void Fetch(outboundgroup::GroupBase& g, const std::string& host = "") {
    auto m = std::make_shared<constant::Metadata>();
    // With a host the target goes through the group as a name and DstIP stays unset; without one
    // it is the address 127.0.0.1.
    m->Host = host;
    if (host.empty()) m->DstIP = net::IpAddr::V4(127, 0, 0, 1);
    m->DstPort = nginx_->Port();
    if (!host.empty()) m->Host = host;
    auto c = RunCo(io_, g.DialContext(Context::Background(), m));
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ((*c)->Chains().back(), g.Name()) << "the group comes after its member";
    // The lambda is a temporary that holds the coroutine's captures. That is enough, because RunCo
    // returns the finished result within the same full expression.
    std::string resp = RunCo(io_, [&]() -> constant::awaitable<std::string> {
      // nginx answers even a 1.0 request with an HTTP/1.1 status line, which is what the check
      // below looks for.
      std::string req = "GET /generate_204 HTTP/1.0\r\nHost: localhost\r\n\r\n";
      if (!co_await net::WriteAll(**c, net::testing::Bytes(req))) co_return "";
      std::byte buf[512];
      auto n = co_await (*c)->Read(buf);
      if (!n) co_return "";
      co_return std::string(reinterpret_cast<char*>(buf), *n);
    }());
    (void)(*c)->Close();
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 204")) << resp;
  }

  asio::io_context io_;
  std::unique_ptr<support::Peer> nginx_, tiny_, dante_;
  // Declared after the peers, so the forwarders stop before the proxies they connect to.
  std::unique_ptr<DelayForwarder> toTiny_, toDante_;
  outboundgroup::ProxyTable proxies_;
  outboundgroup::ProviderTable providers_;
  std::string url_;
  int groups_ = 0;
};

TEST_F(GroupsMembersE2E, UrlTestSwitchesToTheFasterMember) {
  toTiny_->SetDelay(std::chrono::milliseconds(400));
  // The gap of about 400 ms is far above the tolerance of 100, so small timing noise cannot change
  // the pick.
  auto g = Group("url-test", "tiny, dante", ", tolerance: 100");
  TestAll(*g);
  EXPECT_EQ(g->Now(), "dante");
  Fetch(*g);

  toTiny_->SetDelay(std::chrono::milliseconds(0));
  toDante_->SetDelay(std::chrono::milliseconds(400));
  TestAll(*g);
  dynamic_cast<outboundgroup::SelectAble&>(*g).ForceSet("");  // drops the reused pick
  EXPECT_EQ(g->Now(), "tiny");
  Fetch(*g);
}

TEST_F(GroupsMembersE2E, FallbackMovesOnWhenAPeerDies) {
  auto g = Group("fallback", "dante, tiny");
  TestAll(*g);
  EXPECT_EQ(g->Now(), "dante");
  // Taken after TestAll, whose checks open connections of their own; from here on only Fetch can
  // raise the count.
  int tinyBefore = toTiny_->Accepted();
  Fetch(*g);
  EXPECT_EQ(toTiny_->Accepted(), tinyBefore);

  // The forwarder keeps listening, so this member still accepts a connection and fails only when
  // the forwarder's onward connect is refused.
  dante_->Stop();
  TestAll(*g);
  EXPECT_EQ(g->Now(), "tiny");
  Fetch(*g);
  EXPECT_GT(toTiny_->Accepted(), tinyBefore);
}

TEST_F(GroupsMembersE2E, LoadBalanceSpreads) {
  auto rr = Group("load-balance", "tiny, dante", ", strategy: round-robin");
  TestAll(*rr);
  // Baselines come after the health check. Four requests over two members give two each, whichever
  // member is first.
  int t0 = toTiny_->Accepted(), d0 = toDante_->Accepted();
  for (int i = 0; i < 4; ++i) Fetch(*rr);
  EXPECT_EQ(toTiny_->Accepted() - t0, 2);
  EXPECT_EQ(toDante_->Accepted() - d0, 2);

  auto ch = Group("load-balance", "tiny, dante");
  std::set<std::string> used;
  for (int i = 0; i < 32; ++i) {
    constant::Metadata m;
    m.Host = fmt::format("www.site{}.com", i);
    used.insert(ch->Unwrap(m, true)->Name());
    constant::Metadata sibling;
    sibling.Host = fmt::format("img.site{}.com", i);
    EXPECT_EQ(ch->Unwrap(sibling, true)->Name(), ch->Unwrap(m, true)->Name()) << "one registrable domain, one member";
  }
  EXPECT_EQ(used.size(), 2u);
  // A host name is passed, so this request is balanced by name like the picks above.
  Fetch(*ch, "localhost");
}

TEST_F(GroupsMembersE2E, SelectKeepsItsChoice) {
  // The member chosen by hand is made the slower one, so a group that followed the measurements
  // would move to dante.
  toTiny_->SetDelay(std::chrono::milliseconds(300));
  auto g = Group("select", "dante, tiny");
  // The reference cast throws std::bad_cast if the group is not SelectAble.
  ASSERT_TRUE(RunCo(io_, dynamic_cast<outboundgroup::SelectAble&>(*g).Set("tiny")));
  TestAll(*g);
  int t0 = toTiny_->Accepted(), d0 = toDante_->Accepted();
  for (int i = 0; i < 3; ++i) Fetch(*g);
  EXPECT_EQ(g->Now(), "tiny") << "a faster member does not move a select group";
  EXPECT_EQ(toTiny_->Accepted() - t0, 3);
  EXPECT_EQ(toDante_->Accepted() - d0, 0);
  auto json = g->MarshalJSON().value();
  // This compares raw text, so it relies on output without spaces and on "all" keeping the order
  // in which the members were configured.
  EXPECT_NE(json.find(R"("all":["dante","tiny"])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("now":"tiny")"), std::string::npos) << json;
}

}  // namespace
}  // namespace bk
