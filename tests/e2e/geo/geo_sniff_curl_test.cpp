// Sniffing a real client: curl connects by IP (--resolve) through a small
// loopback proxy that sniffs the connection and applies a rule that
// rejects a.test. With sniffing on the rule sees the name and curl is
// refused; with sniffing off the request reaches openssl s_server.
#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/component/sniffer/dispatcher.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace bk {
namespace {

using support::Millis;
namespace asio = boost::asio;
namespace sn = component::sniffer;

// Shows that a domain rule can act on a connection made by IP once the name is sniffed from its
// TLS handshake. The fixture makes a certificate and starts openssl s_server, and CurlThroughProxy
// puts a one-connection proxy in front of it and returns curl's status code. The proxy coroutine
// runs on the test thread while curl is run from a second one. The same request is made with
// sniffing off and on, so the dispatcher's setting is the only intended difference.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SniffCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"curl", "openssl"}) {
      // "command -v" is a shell builtin, so it has to be run through sh. A skip here leaves SetUp
      // and the test body is not run.
      if (support::RunCommand({"sh", "-c", std::string("command -v ") + t}).value().exit_code != 0) {
        GTEST_SKIP() << t << " not installed";
      }
    }
    auto d = support::TempDir::Create("geo-sniff");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
    auto cert = support::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                     "-nodes", "-keyout", dir_->Sub("key.pem"), "-out", dir_->Sub("cert.pem"), "-days",
                                     "1", "-subj", "/CN=a.test"});
    ASSERT_TRUE(cert && cert->exit_code == 0);
    support::PeerSpec tls;
    tls.name = "openssl s_server";
    tls.argv = {"openssl", "s_server", "-accept", "{port}", "-www", "-cert", "{dir}/cert.pem", "-key", "{dir}/key.pem"};
    // The {dir} in the arguments is the peer's own directory, so the generated files are passed on
    // by content to be placed there.
    tls.files["cert.pem"] = ReadFile(dir_->Sub("cert.pem"));
    tls.files["key.pem"] = ReadFile(dir_->Sub("key.pem"));
    auto peer = support::Peer::Start(tls);
    ASSERT_TRUE(peer) << peer.error().Message();
    server_ = std::move(*peer);
  }

  // curl's HTTP status through the proxy ("000" when refused).
  std::string CurlThroughProxy(bool sniffing) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back below for the sniffer range, the
    // metadata and curl's URL.
    auto listener = net::TcpListener::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(listener);
    const std::uint16_t port = (*listener)->Addr()->AddrPort()->Port();

    sn::Config cfg;
    cfg.Enable = sniffing;
    cfg.ParsePureIp = true;
    // TLS sniffing is limited to the listener's port, so the DstPort set on the metadata below
    // must be that same port to fall in the range.
    cfg.Sniffers[constant::sniffer::Type::TLS] = sn::SnifferConfig{false, {utils::Range<std::uint16_t>(port, port)}};
    auto dispatcher = sn::NewDispatcher(cfg).first;
    const net::AddrPort upstream(net::IpAddr::V4(127, 0, 0, 1), server_->Port());

    // The lambda itself is passed, not its result, so co_spawn keeps the closure alive for as long
    // as the coroutine uses its captures.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await (*listener)->Accept();
          if (!conn) co_return;
          // The sniffer and the relay use the same wrapper, so handshake bytes read ahead for
          // sniffing are still there to be sent upstream.
          auto buffered = net::BufferedConn::New(*conn);
          // Only address and port are filled in, as for a client that dialled an IP. A host name
          // can then come only from the sniffer.
          auto m = std::make_shared<constant::Metadata>();
          m->DstIP = net::IpAddr::V4(127, 0, 0, 1);
          m->DstPort = port;
          if (dispatcher->Enable()) co_await dispatcher->TCPSniff(buffered, m);
          // The rule list: DOMAIN,a.test,REJECT then everything direct.
          if (m->RuleHost() == "a.test") {
            (void)buffered->Close();
            co_return;
          }
          auto up = co_await net::DialTcp(upstream);
          if (!up) co_return;
          co_await net::Relay(buffered, *up);
        },
        asio::detached);

    std::string code;
    std::atomic<bool> done{false};
    std::thread client([&] {
      // --resolve pins a.test to loopback without a DNS lookup, while the URL still puts the name
      // in the handshake. -k accepts the self-signed certificate, and curl's limit of 5 seconds
      // ends before the 8 allowed for the command.
      auto r = support::RunCommand({"curl", "-sk", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}",
                                    "--resolve", fmt::format("a.test:{}:127.0.0.1", port),
                                    fmt::format("https://a.test:{}/", port)},
                                   Millis(8000));
      code = r ? r->output : "error";
      // Set after code is written; the test thread reads code only after the join.
      done = true;
    });
    // Serve until curl is done, then drop what is left.
    while (!done) io.run_for(std::chrono::milliseconds(20));
    client.join();
    (void)(*listener)->Close();
    // Gives handlers woken by the close a moment to run before the locals they refer to go away.
    io.run_for(std::chrono::milliseconds(50));
    return code;
  }

  std::unique_ptr<support::TempDir> dir_;
  std::unique_ptr<support::Peer> server_;
};

TEST_F(SniffCurlTest, RejectRuleSeesTheSniffedName) {
  // With sniffing off the rule sees no name, and s_server's status page comes back with 200.
  EXPECT_EQ(CurlThroughProxy(false), "200");
  EXPECT_EQ(CurlThroughProxy(true), "000");
}

}  // namespace
}  // namespace bk
