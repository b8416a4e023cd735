// The standard TLS client against openssl s_server with a test CA: trusted
// roots, name checks, expiry by the engine clock, pins, client certificates.
#include "engine/component/ca/tls_client.h"

#include "engine/common/clock/clock.h"
#include "engine/common/net/test_util.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace bk::ca {
namespace {

using net::testing::RunCo;

// A missing file reads as an empty string, so after a failed openssl step the matching PEM member
// is empty.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A test CA, a server certificate for "server.test" valid for a year, and
// a client certificate, made with the openssl tool.
struct Pki {
  // The servers are started with paths into this directory, so it has to last as long as they run.
  std::unique_ptr<support::TempDir> dir;
  std::string Path(const char* f) const { return dir->str() + "/" + f; }
  std::string caPem, serverPem, clientPem, clientKey;

  static Pki Make() {
    Pki p;
    p.dir = support::TempDir::Create("ca").value();
    auto run = [&](std::vector<std::string> argv) {
      auto r = support::RunChecked(argv, support::Millis(30000));
      EXPECT_TRUE(r) << r.error().Message();
    };
    std::string d = p.dir->str();
    // With -nodes the key is written unencrypted and openssl asks for no pass phrase.
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         d + "/ca.key", "-out", d + "/ca.pem", "-days", "30", "-subj", "/CN=Test CA"});
    for (std::string who : {"server", "client"}) {
      run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           d + "/" + who + ".key", "-out", d + "/" + who + ".csr", "-subj", "/CN=" + who + ".test"});
      // The name check goes by the subjectAltName, not the CN. The extensions are given to the
      // signing step in a file because "openssl x509 -req" does not take them from the request by
      // itself.
      std::ofstream(d + "/" + who + ".ext")
          << (who == "server" ? "subjectAltName=DNS:server.test\nextendedKeyUsage=serverAuth\n"
                              : "extendedKeyUsage=clientAuth\n");
      // Both leaf certificates last 10 days, within the CA's 30. The fake clocks in the tests
      // stand 40 and 400 days ahead, past the end of either.
      run({"openssl", "x509", "-req", "-in", d + "/" + who + ".csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-out", d + "/" + who + ".pem", "-days", "10", "-extfile", d + "/" + who + ".ext"});
    }
    p.caPem = ReadFile(d + "/ca.pem");
    p.serverPem = ReadFile(d + "/server.pem");
    p.clientPem = ReadFile(d + "/client.pem");
    p.clientKey = ReadFile(d + "/client.key");
    return p;
  }
};

// The fingerprint covers the DER bytes, not the PEM text. Given a null pointer, i2d_X509 allocates
// the buffer itself and returns its length, so the buffer has to be released with OPENSSL_free.
std::string DerFingerprintOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  auto fp = CalculateFingerprint(std::span(der, static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  X509_free(x);
  return fp;
}

// The certificates are made once for the suite, as each set takes several openssl runs, while io_
// is new for every test. Trusted roots are shared by the whole process, so each test resets them
// before it relies on them.
class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(Pki::Make()); }
  static void TearDownTestSuite() { delete pki_; }

  std::unique_ptr<support::Peer> Server(bool requireClientCert) {
    support::PeerSpec spec;
    spec.name = "openssl s_server";
    // With -www the server answers a GET with a status page, whose first line "HTTP/1.0 200 ok" is
    // what the tests compare.
    spec.argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", pki_->Path("server.pem"), "-key",
                 pki_->Path("server.key"), "-www", "-quiet"};
    if (requireClientCert) {
      // The capital -Verify makes a client certificate mandatory, where -verify would only ask for
      // one; 1 is the allowed chain depth.
      for (std::string a : {"-Verify", "1", "-CAfile"}) spec.argv.push_back(a);
      spec.argv.push_back(pki_->Path("ca.pem"));
    }
    spec.ready = support::PeerSpec::Ready::kTcpAccept;
    auto p = support::Peer::Start(spec);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  // Handshake and one GET; returns the error or the status line.
  Result<std::string> Get(const support::Peer& s, const Option& o) {
    // A bad option returns here, before any connection. The configuration is built anew on each
    // call, so roots added between two calls count for the second.
    BK_TRY(auto cfg, GetTLSConfig(o));
    return RunCo(io_, [&]() -> net::awaitable<Result<std::string>> {
      auto tcp = co_await net::DialTcp(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), s.Port()));
      if (!tcp) co_return Fail(tcp.error());
      auto t = co_await Client(Context::Background(), cfg, *tcp);
      if (!t) co_return Fail(t.error());
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      BK_CO_CHECK(co_await net::WriteAll(**t, net::testing::Bytes(req)));
      // One read of up to 64 bytes is enough for the 15 characters of the expected status line. If
      // no line end is found, substr keeps all that was read.
      std::array<std::byte, 64> b{};
      auto n = co_await (*t)->Read(b);
      (void)(*t)->Close();
      if (!n) co_return Fail(n.error());
      std::string head(reinterpret_cast<const char*>(b.data()), *n);
      co_return head.substr(0, head.find("\r\n"));
    }());
  }

  static Pki* pki_;
  boost::asio::io_context io_;
};
Pki* TlsClientTest::pki_ = nullptr;

TEST_F(TlsClientTest, RootsNamesAndTheEngineClock) {
  auto s = Server(false);
  ASSERT_TRUE(s);
  ResetCertificate();
  Option o;
  o.ServerName = "server.test";
  // The test CA is not trusted yet.
  EXPECT_FALSE(Get(*s, o));
  ASSERT_TRUE(AddCertificate(pki_->caPem));
  auto ok = Get(*s, o);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "HTTP/1.0 200 ok");

  Option wrongName = o;
  // The CA is trusted by now, so the name is the only thing left to fail on.
  wrongName.ServerName = "other.test";
  auto bad = Get(*s, wrongName);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("x509"), std::string::npos) << bad.error().Message();
  // The certificate is checked for another name than the one sent.
  Option byName = wrongName;
  // s_server presents the same certificate whatever name the client sends, so only the name used
  // for the check changes the result.
  byName.NameCertVerify = "server.test";
  EXPECT_TRUE(Get(*s, byName));

  {
    ScopedFakeClock clock;
    // 24 * 40 hours is 40 days, beyond the leaf's 10. The fake clock ends with this block, so the
    // check after it runs on real time again.
    clock->SetWall(std::chrono::system_clock::now() + std::chrono::hours(24 * 40));
    auto expired = Get(*s, o);
    ASSERT_FALSE(expired);
    EXPECT_NE(expired.error().Message().find("expired"), std::string::npos) << expired.error().Message();
  }
  Option skip = wrongName;
  skip.InsecureSkipVerify = true;
  EXPECT_TRUE(Get(*s, skip));
  ResetCertificate();
}

TEST_F(TlsClientTest, Pins) {
  auto s = Server(false);
  ASSERT_TRUE(s);
  // Without any added root the pin alone has to carry the connection.
  ResetCertificate();
  Option leaf;
  leaf.ServerName = "nobody.test";
  std::string fp = DerFingerprintOf(pki_->serverPem);
  std::string colons;
  // Puts a colon between byte pairs but not before the first: "ab12cd" becomes "ab:12:cd".
  // Together with the spaces added below, this checks that a pin is matched whatever its
  // separators and padding.
  for (std::size_t i = 0; i < fp.size(); i += 2) colons += (i ? ":" : "") + fp.substr(i, 2);
  leaf.Fingerprint = "  " + colons + " ";
  // A leaf pin needs no trusted root, name or validity.
  {
    ScopedFakeClock clock;
    clock->SetWall(std::chrono::system_clock::now() + std::chrono::hours(24 * 400));
    auto r = Get(*s, leaf);
    EXPECT_TRUE(r) << r.error().Message();
  }
  Option ca = leaf;
  ca.Fingerprint = DerFingerprintOf(pki_->caPem);
  // s_server sends only its leaf: a pin on the CA finds no match.
  EXPECT_EQ(Get(*s, ca).error().Message(), "certificate fingerprints do not match");
}

TEST_F(TlsClientTest, ClientCertificate) {
  auto s = Server(true);
  ASSERT_TRUE(s);
  ResetCertificate();
  ASSERT_TRUE(AddCertificate(pki_->caPem));
  Option o;
  o.ServerName = "server.test";
  auto without = Get(*s, o);
  // In TLS 1.3 the client may finish its handshake before the server turns down the missing
  // certificate, so the refusal can show in the handshake or in the read. Either passes; only a
  // 200 reply fails the test.
  EXPECT_FALSE(without && without->starts_with("HTTP/1.0 200"));
  o.Certificate = pki_->clientPem;
  o.PrivateKey = pki_->clientKey;
  auto with = Get(*s, o);
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(*with, "HTTP/1.0 200 ok");
  Option mismatched = o;
  // The certificate stays valid, so the key is what makes GetTLSConfig fail, without a server
  // being involved.
  mismatched.PrivateKey = "garbage";
  EXPECT_FALSE(GetTLSConfig(mismatched));
  ResetCertificate();
}

}  // namespace
}  // namespace bk::ca
