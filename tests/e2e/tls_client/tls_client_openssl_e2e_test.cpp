// The engine's TLS 1.3 client against openssl s_server on loopback: every
// suite and group, a forced HelloRetryRequest, the browser preset, trust
// checks, and secrets that agree with what the server derived.
#include "engine/transport/tls/client.h"
#include "engine/transport/tls/fingerprint.h"

#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/test_util.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tls {
namespace {

using net::testing::RunCo;

// A file that cannot be opened gives an empty string, which lets ExpectSameSecrets poll for a key
// log that does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A test CA with an ECDSA P-256 and an RSA server certificate for
// "server.test".
struct Pki {
  std::unique_ptr<support::TempDir> dir;
  std::string Path(const std::string& f) const { return dir->str() + "/" + f; }

  // Makes a self-signed CA, then for each key type a signing request and a certificate issued by
  // that CA. The results are ca.pem, ec.pem and rsa.pem with .key files beside them; tests pick a
  // pair by its "ec" or "rsa" stem. A failed command is recorded as a test failure but does not
  // stop the remaining ones.
  static Pki Make() {
    Pki p;
    p.dir = support::TempDir::Create("tls").value();
    auto run = [&](std::vector<std::string> argv) {
      auto r = support::RunChecked(argv, support::Millis(30000));
      EXPECT_TRUE(r) << r.error().Message();
    };
    std::string d = p.dir->str();
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         d + "/ca.key", "-out", d + "/ca.pem", "-days", "30", "-subj", "/CN=Test CA"});
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(d + "/server.ext") << "subjectAltName=DNS:server.test\nextendedKeyUsage=serverAuth\n";
    for (std::string kind : {"ec", "rsa"}) {
      std::vector<std::string> key = kind == "ec" ? std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}
                                                  : std::vector<std::string>{"-newkey", "rsa:2048"};
      std::vector<std::string> req = {"openssl", "req"};
      req.insert(req.end(), key.begin(), key.end());
      for (std::string a : std::vector<std::string>{"-nodes", "-keyout", d + "/" + kind + ".key", "-out",
                                                    d + "/" + kind + ".csr", "-subj", "/CN=server.test"})
        req.push_back(a);
      run(req);
      // The request carries only the subject, so the DNS name that clients check comes from the
      // extension file. -CAcreateserial makes the CA's serial file if there is none yet.
      run({"openssl", "x509", "-req", "-in", d + "/" + kind + ".csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-out", d + "/" + kind + ".pem", "-days", "10", "-extfile", d + "/server.ext"});
    }
    return p;
  }
};

// Reads just the first certificate in the file and makes it the only root. The store holds its own
// reference, so x is freed here.
ca::CertPool PoolOf(const std::string& pemPath) {
  ca::CertPool pool(X509_STORE_new(), ca::StoreDeleter{});
  FILE* f = fopen(pemPath.c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  X509_STORE_add_cert(pool.get(), x);
  X509_free(x);
  return pool;
}

// What one Get saw: the first line of the reply, the client's connection state, and the key log
// lines the client wrote.
struct Outcome {
  std::string statusLine;
  ConnectionState state;
  std::vector<std::string> keyLog;
};

class TlsClientOpensslTest : public ::testing::Test {
 protected:
  // The key pairs take several openssl runs, one of them an RSA key generation, so they are made
  // once and shared. Tests only read these files, which keeps them independent of each other.
  static void SetUpTestSuite() { pki_ = new Pki(Pki::Make()); }
  static void TearDownTestSuite() { delete pki_; }

  // Starts s_server with the chosen certificate; extra options follow the common ones. With -www
  // it answers a GET with a status page, and its key log lands where ExpectSameSecrets looks for
  // it. Returns null when the start fails, so callers must assert before using the result.
  std::unique_ptr<support::Peer> Server(std::vector<std::string> extra, const std::string& cert = "ec") {
    support::PeerSpec spec;
    spec.name = "openssl s_server";
    spec.argv = {"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", pki_->Path(cert + ".pem"), "-key",
                 pki_->Path(cert + ".key"), "-tls1_3", "-www", "-quiet", "-keylogfile", "{dir}/keys.log"};
    spec.argv.insert(spec.argv.end(), extra.begin(), extra.end());
    auto p = support::Peer::Start(spec);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  Config Trusting() {
    Config c;
    c.ServerName = "server.test";
    c.RootCAs = PoolOf(pki_->Path("ca.pem"));
    return c;
  }

  // Handshake and one GET; the status line, the state and our key log.
  Result<Outcome> Get(const support::Peer& s, Config cfg, const ClientHelloSpec* spec = nullptr) {
    // The writer shares ownership of the lines, so copies of the config can outlive this call. cfg
    // is itself a copy, so the caller's config keeps its own writer.
    auto lines = std::make_shared<std::vector<std::string>>();
    cfg.KeyLogWriter = [lines](const std::string& l) { lines->push_back(l); };
    auto out = RunCo(io_, [&]() -> net::awaitable<Result<Outcome>> {
      auto tcp = co_await net::DialTcp(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), s.Port()));
      if (!tcp) co_return Fail(tcp.error());
      auto t = co_await Client(*tcp, cfg, spec);
      if (!t) co_return Fail(t.error());
      // An HTTP/1.0 request without keep-alive makes the server close after the reply, which is
      // what ends the read loop below.
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      BK_CO_CHECK(co_await net::WriteAll(**t, net::testing::Bytes(req)));
      std::string got;
      std::array<std::byte, 4096> b{};
      for (;;) {
        auto n = co_await (*t)->Read(b);
        if (!n) {
          // Only an orderly end counts as success. An alert sent after the client has finished its
          // handshake shows up here as an error and becomes the result of Get.
          if (n.error().Is(ErrEOF())) break;
          co_return Fail(n.error());
        }
        got.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      Outcome o;
      // Without a line break find returns npos and substr keeps the whole text, so a malformed or
      // empty reply appears in the failed comparison.
      o.statusLine = got.substr(0, got.find("\r\n"));
      o.state = (*t)->State();
      (void)(*t)->Close();
      co_return o;
    }());
    // Copied only after the coroutine has ended, when the writer has collected the lines of the
    // whole connection. On failure the log is dropped.
    if (out) out->keyLog = *lines;
    return out;
  }

  // Every secret we logged appears in the server's own key log.
  static void ExpectSameSecrets(const support::Peer& s, const Outcome& o) { ExpectSameSecrets(s.Dir(), o); }
  // The server is another process and may write its log later than our reply arrives, so this
  // polls up to 50 times with 20 ms pauses, about one second. The name searched for does not match
  // the handshake secret's label, so an early, partial log does not end the wait.
  static void ExpectSameSecrets(const std::string& dir, const Outcome& o) {
    std::string serverLog;
    for (int i = 0; i < 50 && serverLog.find("SERVER_TRAFFIC_SECRET_0") == std::string::npos; ++i) {
      serverLog = ReadFile(dir + "/keys.log");
      if (serverLog.find("SERVER_TRAFFIC_SECRET_0") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This assertion leaves only the helper, not the test that called it. Five lines fit a
    // handshake without early data: two handshake secrets, two application secrets and the
    // exporter secret.
    ASSERT_EQ(o.keyLog.size(), 5u);
    // The whole line is searched for, so label, client random and secret must all agree; a
    // matching secret under another label would fail.
    for (auto& line : o.keyLog) EXPECT_NE(serverLog.find(line), std::string::npos) << line << "\n" << serverLog;
  }

  static Pki* pki_;
  boost::asio::io_context io_;
};
Pki* TlsClientOpensslTest::pki_ = nullptr;

// cipher and groups are the names given to the server's command line, suite and group the codes
// expected in the client's state. They must be kept in step by hand. cert is a file stem made by
// Pki::Make.
struct SuiteCase {
  const char* cipher;
  const char* groups;
  uint16_t suite;
  uint16_t group;
  const char* cert;
};

TEST_F(TlsClientOpensslTest, EverySuiteAndGroupWithMatchingSecrets) {
  const SuiteCase cases[] = {
      {"TLS_AES_128_GCM_SHA256", "X25519", kAes128GcmSha256, kGroupX25519, "ec"},
      {"TLS_AES_256_GCM_SHA384", "X25519", kAes256GcmSha384, kGroupX25519, "ec"},
      {"TLS_CHACHA20_POLY1305_SHA256", "X25519", kChaCha20Poly1305Sha256, kGroupX25519, "rsa"},
      {"TLS_AES_128_GCM_SHA256", "P-256", kAes128GcmSha256, kGroupP256, "rsa"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " " + c.groups);
    Config cfg = Trusting();
    // A new server for each case restricts it to one suite and one group, so the client cannot
    // pass by settling on another.
    auto s = Server({"-ciphersuites", c.cipher, "-groups", c.groups}, c.cert);
    ASSERT_TRUE(s);
    // P-256 is offered but gets no share in the first hello: a retry.
    auto o = Get(*s, cfg);
    ASSERT_TRUE(o) << o.error().Message() << "\n" << s->Output();
    EXPECT_EQ(o->statusLine, "HTTP/1.0 200 ok");
    EXPECT_EQ(o->state.CipherSuite, c.suite);
    EXPECT_EQ(o->state.Group, c.group);
    // Only an X25519 share is in the first hello, so the three X25519 cases expect false and the
    // P-256 case expects true.
    EXPECT_EQ(o->state.HelloRetried, c.group != kGroupX25519);
    ExpectSameSecrets(*s, *o);
  }
}

TEST_F(TlsClientOpensslTest, HelloRetryRequestForP384) {
  // The server accepts P-384 alone, for which the first hello has no share, so the handshake can
  // complete only through a second hello.
  auto s = Server({"-groups", "P-384"});
  ASSERT_TRUE(s);
  auto o = Get(*s, Trusting());
  ASSERT_TRUE(o) << o.error().Message() << "\n" << s->Output();
  EXPECT_TRUE(o->state.HelloRetried);
  EXPECT_EQ(o->state.Group, kGroupP384);
  ExpectSameSecrets(*s, *o);
}

TEST_F(TlsClientOpensslTest, ChromePresetCompletes) {
  auto s = Server({});
  ASSERT_TRUE(s);
  // Get takes the spec by pointer, so it has to stay alive until Get returns.
  auto spec = SpecFor(GetFingerprint("chrome").first).value();
  auto o = Get(*s, Trusting(), &spec);
  ASSERT_TRUE(o) << o.error().Message() << "\n" << s->Output();
  EXPECT_EQ(o->statusLine, "HTTP/1.0 200 ok");
  // OpenSSL 3.0 does not know the hybrid group and takes the X25519 share.
  EXPECT_EQ(o->state.Group, kGroupX25519);
  EXPECT_FALSE(o->state.HelloRetried);
}

TEST_F(TlsClientOpensslTest, TrustIsChecked) {
  auto s = Server({});
  ASSERT_TRUE(s);
  Config untrusted = Trusting();
  // An empty pool has no issuer for the server's certificate, although the name would match.
  untrusted.RootCAs = ca::CertPool(X509_STORE_new(), ca::StoreDeleter{});
  EXPECT_FALSE(Get(*s, untrusted));

  Config wrongName = Trusting();
  wrongName.ServerName = "other.test";
  EXPECT_FALSE(Get(*s, wrongName));
  // ServerName is still other.test; the certificate is now checked against this name instead, so
  // the same config succeeds.
  wrongName.NameCertVerify = "server.test";
  EXPECT_TRUE(Get(*s, wrongName));

  // Keeps the empty pool that failed above, which shows that success comes from the flag alone.
  Config skip = untrusted;
  skip.InsecureSkipVerify = true;
  EXPECT_TRUE(Get(*s, skip));

  // With no name and no flag the client reports a configuration error; the exact text tells this
  // apart from a failed certificate check.
  Config noName;
  auto r = Get(*s, noName);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tls: either ServerName or InsecureSkipVerify must be specified");
}

TEST_F(TlsClientOpensslTest, ServerDemandingAClientCertificate) {
  // We answer the request with an empty certificate list; the server
  // refuses with certificate_required and the read reports it.
  auto s = Server({"-Verify", "1", "-CAfile", pki_->Path("ca.pem")});
  ASSERT_TRUE(s);
  // In TLS 1.3 the client finishes its handshake before the server has judged the client's
  // certificate, so the refusal arrives later, during the request.
  auto o = Get(*s, Trusting());
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "tls: remote error: alert 116") << s->Output();
}

TEST_F(TlsClientOpensslTest, GnutlsServer) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3", kAes128GcmSha256},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+CHACHA20-POLY1305", kChaCha20Poly1305Sha256},
  };
  // The second priority string removes all ciphers and adds back ChaCha20 alone, which forces that
  // suite; the first leaves gnutls its normal choice.
  for (auto& [priority, suite] : cases) {
    SCOPED_TRACE(priority);
    support::PeerSpec spec;
    spec.name = "gnutls-serv";
    spec.argv = {"gnutls-serv", "--http", "-p", "{port}", "--x509certfile", pki_->Path("ec.pem"), "--x509keyfile",
                 pki_->Path("ec.key"), std::string("--priority=") + priority};
    // gnutls-serv is told where to log through its environment. A directory for each case keeps
    // the secrets of one run from being mixed with the next.
    auto logDir = support::TempDir::Create("tls").value();
    spec.env = {"SSLKEYLOGFILE=" + logDir->Sub("keys.log")};
    auto s = support::Peer::Start(spec);
    ASSERT_TRUE(s) << s.error().Message();
    auto o = Get(**s, Trusting());
    ASSERT_TRUE(o) << o.error().Message() << "\n" << (*s)->Output();
    // "HTTP/1.0 200 OK" is 15 characters long; anything after it on the line is ignored.
    EXPECT_EQ(o->statusLine.substr(0, 15), "HTTP/1.0 200 OK");
    EXPECT_EQ(o->state.CipherSuite, suite);
    ExpectSameSecrets(logDir->str(), *o);
  }
}

TEST_F(TlsClientOpensslTest, NginxWithAlpn) {
  auto spec = support::NginxPeer("hello over tls\n");
  auto& conf = spec.files["nginx.conf"];
  // The listen line is replaced in the text of the stock config. If that text ever changes, the
  // assertion stops the test here instead of starting nginx without TLS.
  auto at = conf.find("listen {hostport};");
  ASSERT_NE(at, std::string::npos);
  conf.replace(at, std::string("listen {hostport};").size(),
               "listen {hostport} ssl http2;\n    ssl_protocols TLSv1.3;\n    ssl_certificate " +
                   pki_->Path("ec.pem") + ";\n    ssl_certificate_key " + pki_->Path("ec.key") + ";");
  auto s = support::Peer::Start(spec);
  ASSERT_TRUE(s) << s.error().Message();

  // The browser preset offers h2 first, and nginx takes it.
  auto chrome = SpecFor(GetFingerprint("chrome").first).value();
  // Ends after the handshake: Get sends plain HTTP/1 text, which would not work on a connection
  // that agreed on h2.
  auto h2 = RunCo(io_, [&]() -> net::awaitable<Result<std::string>> {
    auto tcp = co_await net::DialTcp(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), (*s)->Port()));
    if (!tcp) co_return Fail(tcp.error());
    BK_CO_TRY(auto t, co_await Client(*tcp, Trusting(), &chrome));
    co_return t->State().NegotiatedProtocol;
  }());
  ASSERT_TRUE(h2) << h2.error().Message();
  EXPECT_EQ(*h2, "h2");

  // With the list cut to HTTP/1.1 a plain request works.
  Config cfg = Trusting();
  // Overrides the protocol list of the preset, so the same spec can be used again for a request
  // that Get can speak.
  cfg.NextProtos = {"http/1.1"};
  auto o = Get(**s, cfg, &chrome);
  ASSERT_TRUE(o) << o.error().Message() << "\n" << (*s)->Output();
  // nginx puts HTTP/1.1 in its status line even when the request says HTTP/1.0, and still closes
  // after the reply.
  EXPECT_EQ(o->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(o->state.NegotiatedProtocol, "http/1.1");
}

}  // namespace
}  // namespace bk::tls
