// The REALITY client pointed at a plain nginx HTTP/2 site: the dial fails,
// and the site sees one browser-like GET on that connection, which closes
// a few seconds later.
#include "engine/transport/tls/reality.h"

#include "engine/common/clock/clock.h"
#include "engine/common/crypto/x25519.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/test_util.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tls {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Notes when the fallback closes the connection it was handed.
class WatchedConn : public net::testing::OpaqueConn {
 public:
  using OpaqueConn::OpaqueConn;
  std::atomic<bool> closed{false};
  Status Close() override {
    closed = true;
    return OpaqueConn::Close();
  }
};

TEST(RealityNginx, PlainSiteFailsAndGetsABrowserVisit) {
  auto dir = support::TempDir::Create("reality").value();
  std::string d = dir->str();
  auto run = [&](std::vector<std::string> argv) {
    auto r = support::RunChecked(argv, support::Millis(30000));
    ASSERT_TRUE(r) << r.error().Message();
  };
  std::ofstream(d + "/ext") << "subjectAltName=DNS:site.test\n";
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       d + "/site.key", "-out", d + "/site.pem", "-days", "2", "-subj", "/CN=site.test", "-addext",
       "subjectAltName=DNS:site.test"});

  auto spec = support::NginxPeer("the real site\n");
  spec.files["nginx.conf"] = support::NginxConf(
      "", "log_format ua '$request|$http_user_agent|$cookie_padding';\n  access_log {dir}/access.log ua;");
  auto& conf = spec.files["nginx.conf"];
  auto at = conf.find("listen {hostport};");
  ASSERT_NE(at, std::string::npos);
  conf.replace(at, std::string("listen {hostport};").size(),
               "listen {hostport} ssl http2;\n    ssl_protocols TLSv1.3;\n    ssl_certificate " + d +
                   "/site.pem;\n    ssl_certificate_key " + d + "/site.key;");
  auto peer = support::Peer::Start(spec);
  ASSERT_TRUE(peer) << peer.error().Message();

  ca::CertPool roots(X509_STORE_new(), ca::StoreDeleter{});
  {
    FILE* f = fopen((d + "/site.pem").c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    X509_STORE_add_cert(roots.get(), x);
    X509_free(x);
  }
  // A clock at the real time, so the certificate is valid, that the test
  // moves past the fallback's pause. It lives for the process: the
  // fallback task may still hold it.
  static FakeClock* clock = new FakeClock(std::chrono::system_clock::now());
  SetDefaultClock(clock);

  RealityConfig rc;
  rc.PublicKey = crypto::X25519::PublicFromPrivate(crypto::X25519::GeneratePrivateKey().value()).value();
  boost::asio::io_context io;
  std::shared_ptr<WatchedConn> watched;
  // Run by hand: the fallback keeps the io_context busy after the dial.
  std::optional<Result<ConnPtr>> r;
  boost::asio::co_spawn(io, [&]() -> net::awaitable<Result<ConnPtr>> {
    auto tcp = co_await net::DialTcp(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), (*peer)->Port()));
    if (!tcp) co_return Fail(tcp.error());
    watched = std::make_shared<WatchedConn>(*tcp);
    co_return co_await GetRealityConn(Context::Background(), watched, "site.test", rc, GetFingerprint("chrome").first,
                                      roots);
  }, [&](std::exception_ptr, Result<ConnPtr> v) { r = std::move(v); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!r && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(r.has_value()) << "dial did not finish";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Message(), "REALITY authentication failed");

  // Let the fallback talk to nginx until it waits, bounded in real time.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (clock->Sleepers() == 0 && !watched->closed && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(clock->Sleepers(), 1u) << (*peer)->Output();
  EXPECT_FALSE(watched->closed);
  clock->Advance(std::chrono::seconds(4));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(watched->closed) << "closed before five seconds";
  clock->Advance(std::chrono::seconds(11));
  until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!watched->closed && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(watched->closed);
  SetDefaultClock(nullptr);

  (*peer)->Stop();
  std::string log = ReadFile((*peer)->Dir() + "/access.log");
  EXPECT_NE(log.find("GET / HTTP/2.0|Chrome|000000000000000000000000000000"), std::string::npos) << log << (*peer)->Output();
}

}  // namespace
}  // namespace bk::tls
