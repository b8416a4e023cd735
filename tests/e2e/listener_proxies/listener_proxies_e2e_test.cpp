// curl through our HTTP, SOCKS and mixed listeners to nginx on loopback,
// with and without users.
#include "engine/adapter/inbound/listen_config.h"
#include "engine/listener/http/server.h"
#include "engine/listener/mixed/mixed.h"
#include "engine/listener/socks/server.h"
#include "engine/listener/testing/fake_tunnel.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

namespace bk::listener {
namespace {

namespace asio = boost::asio;
using testing::FakeTunnel;

// One parameterised test runs a table of curl calls against a listener of each kind. StartServer
// is called twice per kind, once with a store without an authenticator and once with the user u:p,
// and each case picks its server through the users flag. The mixed kind has to pass both the HTTP
// and the SOCKS cases on a single port. Both servers share one FakeTunnel, which is asked at the
// end which streams arrived.
enum class Kind { kHttp, kSocks, kMixed };

// Closing in the destructor also covers an ASSERT that leaves the test early. Null pointers are
// skipped.
struct Server {
  http::ListenerPtr tcp;
  socks::UDPListenerPtr udp;
  std::uint16_t port = 0;
  ~Server() {
    if (tcp) (void)tcp->Close();
    if (udp) (void)udp->Close();
  }
};

// Waits for the listener to open and returns null if that fails, which the caller's ASSERT_TRUE
// catches.
std::unique_ptr<Server> StartServer(Kind kind, std::shared_ptr<FakeTunnel> tunnel, auth::AuthStorePtr store) {
  auto work = [kind, tunnel, store]() -> net::awaitable<Result<http::ListenerPtr>> {
    // Both configs live in the coroutine's frame, so they stay valid while a factory is being
    // awaited.
    adapter::inbound::ListenConfig lc;
    config::AuthServer cfg;
    cfg.Listen = "127.0.0.1:0";
    cfg.AuthStore = store;
    switch (kind) {
      case Kind::kHttp:
        co_return co_await http::NewWithConfig(lc, cfg, tunnel, {});
      case Kind::kSocks:
        co_return co_await socks::NewWithConfig(lc, cfg, tunnel, {});
      case Kind::kMixed:
        co_return co_await mixed::NewWithConfig(lc, cfg, tunnel, {});
    }
    // Reached only by a value outside the enum; it gives that path a result too.
    co_return Fail("unknown kind");
  };
  auto l = asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(work), asio::use_future).get();
  if (!l) return nullptr;
  auto s = std::make_unique<Server>();
  s->tcp = *l;
  // Port 0 was requested, so the port in use is taken from the listener's address.
  s->port = net::AddrPort::Parse(s->tcp->Address())->Port();
  return s;
}

struct CurlCase {
  std::string name;
  std::vector<std::string> args;  // proxy arguments; {p} is the port
  bool users;                     // server has the user u:p
  std::string want;               // body, or the status code with -w
};

class ListenerCurlE2E : public ::testing::TestWithParam<Kind> {};

TEST_P(ListenerCurlE2E, CurlThroughListenerToNginx) {
  auto nginx = support::Peer::Start(support::NginxPeer("hello from nginx\n"));
  ASSERT_TRUE(nginx) << nginx.error().Message();
  const auto url = fmt::format("http://localhost:{}/", (*nginx)->Port());
  // Plain SOCKS4 can carry only an IPv4 address, so its case uses this URL; socks4a and socks5h
  // hand the name to the listener.
  const auto ip_url = fmt::format("http://127.0.0.1:{}/", (*nginx)->Port());
  const std::string body = "hello from nginx\n";

  std::vector<CurlCase> cases;
  const bool http_side = GetParam() != Kind::kSocks;
  const bool socks_side = GetParam() != Kind::kHttp;
  if (http_side) {
    cases.push_back({"http plain", {"-x", "http://127.0.0.1:{p}", url}, false, body});
    // With -p curl opens a CONNECT tunnel even for an http URL, which it would otherwise send as a
    // plain proxy request.
    cases.push_back({"http connect", {"-p", "-x", "http://127.0.0.1:{p}", url}, false, body});
    cases.push_back({"http user", {"-x", "http://u:p@127.0.0.1:{p}", url}, true, body});
    cases.push_back({"http connect user", {"-p", "-x", "http://u:p@127.0.0.1:{p}", url}, true, body});
    // Missing credentials are answered with 407 and wrong ones with 403; the body is thrown away
    // so that only the code is left to compare.
    cases.push_back({"http none", {"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://127.0.0.1:{p}", url}, true,
                     "407"});
    cases.push_back({"http wrong", {"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://u:x@127.0.0.1:{p}", url},
                     true, "403"});
  }
  if (socks_side) {
    cases.push_back({"socks4", {"--socks4", "127.0.0.1:{p}", ip_url}, false, body});
    cases.push_back({"socks4a", {"--socks4a", "127.0.0.1:{p}", url}, false, body});
    cases.push_back({"socks5h", {"--socks5-hostname", "127.0.0.1:{p}", url}, false, body});
    cases.push_back({"socks5h user", {"--socks5-hostname", "u:p@127.0.0.1:{p}", url}, true, body});
    // A refused SOCKS handshake leaves no HTTP status to print, so curl's output is empty.
    cases.push_back({"socks5h wrong", {"--socks5-hostname", "u:x@127.0.0.1:{p}", url}, true, ""});
    cases.push_back({"socks5h none", {"--socks5-hostname", "127.0.0.1:{p}", url}, true, ""});
  }

  auto tunnel = std::make_shared<FakeTunnel>();
  auto open_store = auth::NewAuthStore();
  auto user_store = auth::NewAuthStore(component::auth::NewAuthenticator({{"u", "p"}}));
  auto open_server = StartServer(GetParam(), tunnel, open_store);
  auto user_server = StartServer(GetParam(), tunnel, user_store);
  ASSERT_TRUE(open_server && user_server);

  for (const auto& c : cases) {
    std::vector<std::string> argv = {"curl", "-s", "-m", "5"};
    auto port = std::to_string(c.users ? user_server->port : open_server->port);
    for (auto a : c.args) {
      if (auto at = a.find("{p}"); at != std::string::npos) a.replace(at, 3, port);
      argv.push_back(a);
    }
    auto r = support::RunCommand(argv);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->output, c.want) << c.name << " exit " << r->exit_code;
    // Empty output alone could also come from a successful empty answer, so the exit code has to
    // show the failure.
    if (c.want.empty()) {
      EXPECT_NE(r->exit_code, 0) << c.name;
    }
  }
  // Every stream reached the dispatcher with the server's default name.
  const std::string name = GetParam() == Kind::kHttp ? "DEFAULT-HTTP"
                           : GetParam() == Kind::kSocks ? "DEFAULT-SOCKS"
                                                        : "DEFAULT-MIXED";
  auto seen = tunnel->Tcp();
  // The loop below would pass on an empty list, so the list is checked first.
  EXPECT_FALSE(seen.empty());
  for (const auto& m : seen) EXPECT_EQ(m->InName, name);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListenerCurlE2E, ::testing::Values(Kind::kHttp, Kind::kSocks, Kind::kMixed),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these suffixes,
                           // and they must differ from each other.
                           return std::string(info.param == Kind::kHttp    ? "Http"
                                              : info.param == Kind::kSocks ? "Socks"
                                                                           : "Mixed");
                         });

}  // namespace
}  // namespace bk::listener
