// A client certificate given as files, presented to openssl s_server that
// demands one; rewriting the files with another pair changes what the next
// handshake presents.
#include "engine/component/ca/tls_client.h"

#include "engine/common/net/test_util.h"
#include "engine/constant/path.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace bk::ca {
namespace {

using net::testing::RunCo;

// A file that cannot be opened gives an empty string, not an error, so a missing PEM shows up
// later, where its content is used.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::trunc);
  f << content;
}

class KeyPairReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = support::TempDir::Create("keypair-e2e").value();
    // The home directory is process-wide, so the old one is kept for TearDown to put back. The
    // test needs its own because it names one file relative to it.
    oldHome_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_->str());
    std::string d = dir_->str();
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         d + "/ca.key", "-out", d + "/ca.pem", "-days", "30", "-subj", "/CN=Test CA"});
    issue("server", "subjectAltName=DNS:server.test\nextendedKeyUsage=serverAuth\n");
    issue("alice", "extendedKeyUsage=clientAuth\n");
    issue("bob", "extendedKeyUsage=clientAuth\n");
    ResetCertificate();
    ASSERT_TRUE(AddCertificate(ReadFile(d + "/ca.pem")));

    support::PeerSpec spec;
    spec.name = "openssl s_server";
    // With the capital -Verify the handshake needs a client certificate; lower-case -verify would
    // only ask for one. -www makes the server answer a GET with a status page about the
    // connection, which is what Presented searches.
    spec.argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", d + "/server.pem", "-key",
                 d + "/server.key", "-Verify", "1", "-CAfile", d + "/ca.pem", "-www", "-quiet"};
    spec.ready = support::PeerSpec::Ready::kTcpAccept;
    auto p = support::Peer::Start(spec);
    ASSERT_TRUE(p) << p.error().Message();
    server_ = std::move(*p);
  }
  void TearDown() override {
    server_.reset();
    ResetCertificate();
    constant::SetHomeDir(oldHome_);
  }

  void run(std::vector<std::string> argv) {
    auto r = support::RunChecked(argv, support::Millis(30000));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Makes a key and a request, then has the test CA sign it. The extensions are given in a file at
  // signing time because openssl x509 does not copy them from the request by default. The subject
  // is a lone CN: issue("alice", ...) gives CN=alice.test.
  void issue(const std::string& who, const std::string& ext) {
    std::string d = dir_->str();
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         d + "/" + who + ".key", "-out", d + "/" + who + ".csr", "-subj", "/CN=" + who + ".test"});
    WriteFile(d + "/" + who + ".ext", ext);
    run({"openssl", "x509", "-req", "-in", d + "/" + who + ".csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/" + who + ".pem", "-days", "10", "-extfile", d + "/" + who + ".ext"});
  }

  // One handshake and GET; the whole page s_server sends back, which
  // describes the client certificate it received.
  Result<std::string> Get(const ClientConfigPtr& cfg) { return RunCo(io_, Fetch(server_->Port(), cfg)); }
  static net::awaitable<Result<std::string>> Fetch(std::uint16_t port, ClientConfigPtr cfg) {
    auto tcp = co_await net::DialTcp(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), port));
    if (!tcp) co_return Fail(tcp.error());
    auto t = co_await Client(Context::Background(), cfg, *tcp);
    if (!t) co_return Fail(t.error());
    // An HTTP/1.0 request without keep-alive lets the server close after the page, and that close
    // is what ends the read loop below.
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    BK_CO_CHECK(co_await net::WriteAll(**t, net::testing::Bytes(req)));
    std::string page;
    std::array<std::byte, 4096> b{};
    for (;;) {
      auto n = co_await (*t)->Read(b);
      // A read error ends the page just as end of stream does. Under TLS 1.3 a server can reject
      // the client certificate after the client's side of the handshake is done, so that case may
      // come back as a short or empty page; callers have to check the text, not just the result.
      if (!n || *n == 0) break;
      page.append(reinterpret_cast<const char*>(b.data()), *n);
    }
    (void)(*t)->Close();
    co_return page;
  }

  // The pair the loader serves changes on its watcher's task; wait for it
  // (bounded) instead of guessing the settling delay.
  static bool WaitForChange(const ClientConfigPtr& cfg, const CertificatePtr& old) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      // Any value other than old counts as a change. Which pair was loaded is shown only by the
      // next handshake.
      if (cfg->keyPair->Current() != old) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static bool Presented(const std::string& page, const std::string& cn) {
    return page.find("Client certificate") != std::string::npos &&
           page.find("Subject: CN=" + cn) != std::string::npos;
  }

  std::unique_ptr<support::TempDir> dir_;
  std::string oldHome_;
  std::unique_ptr<support::Peer> server_;
  boost::asio::io_context io_;
};

TEST_F(KeyPairReloadTest, FilePairIsPresentedAndReplacedByARewrite) {
  std::string d = dir_->str();
  WriteFile(d + "/client.pem", ReadFile(d + "/alice.pem"));
  WriteFile(d + "/client.key", ReadFile(d + "/alice.key"));

  Option o;
  o.ServerName = "server.test";
  // A relative path is taken under the home directory.
  o.Certificate = "client.pem";
  o.PrivateKey = d + "/client.key";
  auto cfg = GetTLSConfig(o);
  ASSERT_TRUE(cfg) << cfg.error().Message();

  auto first = Get(*cfg);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->starts_with("HTTP/1.0 200 ok")) << *first;
  EXPECT_TRUE(Presented(*first, "alice.test")) << *first;

  // Taken before the rewrite: read afterwards, it could already be the new pair, and WaitForChange
  // would then run into its ten-second limit.
  auto alice = (*cfg)->keyPair->Current();
  WriteFile(d + "/client.pem", ReadFile(d + "/bob.pem"));
  WriteFile(d + "/client.key", ReadFile(d + "/bob.key"));
  ASSERT_TRUE(WaitForChange(*cfg, alice)) << "the rewritten pair was never loaded";
  // The same config object is used again, so a different certificate here can only come from the
  // reload, not from building a new config.
  auto second = Get(*cfg);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(Presented(*second, "bob.test")) << *second;
  EXPECT_FALSE(Presented(*second, "alice.test"));
}

}  // namespace
}  // namespace bk::ca
