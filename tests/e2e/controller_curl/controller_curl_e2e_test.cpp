// The controller against curl: plain HTTP, a unix socket, HTTPS with
// HTTP/1.1 and HTTP/2, and each client-certificate mode.
#include "engine/hub/route/server.h"
#include "engine/hub/route/test_client.h"
#include "engine/hub/route/test_source.h"
#include "engine/ntp/time.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace bk::hub::route {
namespace {

using namespace testing;
using Millis = std::chrono::milliseconds;

// Drives the controller with the curl program and compares exit codes and printed text with what
// each listener should give. Curl and RunTool wrap child processes; the fixture uses RunTool with
// openssl to make one set of test certificates for the whole suite, and a test configures a
// server, asks ServerAddress for the address it got and then calls Curl. The fake source is
// installed afresh for a test, and tests read it directly to see what the server stored or asked.
struct CurlResult {
  int exit = -1;
  std::string out;
};

// Returns exit -1 when curl could not be started or did not end in time, so a check for 0 fails in
// both cases. curl's own limit of 10 seconds is shorter than the wait of 15, so a stalled transfer
// normally ends with curl's exit code. --noproxy "*" keeps proxy settings in the environment from
// diverting the requests.
CurlResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "10", "--noproxy", "*"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = support::Subprocess::Start(argv);
  if (!p) return {};
  auto rc = (*p)->Wait(Millis(15000));
  CurlResult r;
  r.exit = rc ? *rc : -1;
  (*p)->WaitForOutputEnd(Millis(2000));
  r.out = (*p)->Output();
  return r;
}

bool RunTool(const std::vector<std::string>& argv) {
  auto p = support::Subprocess::Start(argv);
  if (!p) return false;
  auto rc = (*p)->Wait(Millis(20000));
  return rc && *rc == 0;
}

class ControllerCurl : public ::testing::Test {
 protected:
  // Runs once, since the certificates serve all tests of the suite. An early return or a failing
  // step leaves ready false, and SetUp then skips the tests instead of failing them.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/bin/curl") || !std::filesystem::exists("/usr/bin/openssl")) return;
    auto d = support::TempDir::Create("ctrl-curl");
    if (!d) return;
    // The static pointer takes over ownership; TearDownTestSuite deletes it.
    dir = d->release();
    auto ossl = [](std::vector<std::string> a) {
      a.insert(a.begin(), "/usr/bin/openssl");
      return RunTool(a);
    };
    auto p = [](const char* n) { return dir->Sub(n); };
    // The && chain stops at the first step that fails, and its order matters: the CA must exist
    // before it signs, and ext.cnf before the server certificate that takes its subject names from
    // it. other.pem is self-signed, so the CA does not vouch for it and it plays the stranger.
    ready = ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                  "-subj", "/CN=test ca", "-keyout", p("ca.key"), "-out", p("ca.pem")}) &&
            ossl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
                  "-keyout", p("server.key"), "-out", p("server.csr")}) &&
            dir->Write("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n") &&
            ossl({"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                  "-CAcreateserial", "-days", "2", "-extfile", p("ext.cnf"), "-out", p("server.pem")}) &&
            ossl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=client",
                  "-keyout", p("client.key"), "-out", p("client.csr")}) &&
            ossl({"x509", "-req", "-in", p("client.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                  "-CAcreateserial", "-days", "2", "-out", p("client.pem")}) &&
            ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                  "-subj", "/CN=stranger", "-keyout", p("other.key"), "-out", p("other.pem")});
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when set-up returned early.
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "curl or openssl missing, or test certificates could not be made";
    src = std::make_shared<FakeSource>();
    SetSource(src);
  }
  void TearDown() override {
    RunAwait(CloseServers());
    SetSource(nullptr);
  }
  // Starts a TLS server in the given client-certificate mode and returns its address. Port 0 lets
  // the system choose, so the real port is known only from ServerAddress. An empty result means
  // there is no TLS listener, which is why callers check it before building a URL.
  std::string StartTLS(const std::string& mode, bool with_ca) {
    Config cfg;
    cfg.TLSAddr = "127.0.0.1:0";
    cfg.Secret = "s3cret";
    cfg.Certificate = dir->Sub("server.pem");
    cfg.PrivateKey = dir->Sub("server.key");
    cfg.ClientAuthType = mode;
    if (with_ca) cfg.ClientAuthCert = dir->Sub("ca.pem");
    RunAwait(ReCreateServerAndWait(cfg));
    return ServerAddress("tls");
  }

  static support::TempDir* dir;
  static bool ready;
  std::shared_ptr<FakeSource> src;
};
support::TempDir* ControllerCurl::dir = nullptr;
bool ControllerCurl::ready = false;

TEST_F(ControllerCurl, PlainTcpAndUnixSocket) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.UnixAddr = dir->Sub("run/api.sock");
  cfg.Secret = "s3cret";
  RunAwait(ReCreateServerAndWait(cfg));
  auto addr = ServerAddress("plain");
  auto r = Curl({"-H", "Authorization: Bearer s3cret", "http://" + addr + "/version"});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(r.out, "{\"ivex\":true,\"version\":\"1.19.34\"}\n");
  // No Authorization header this time. The body is discarded and -w prints the status code, so the
  // output is exactly "401".
  r = Curl({"-o", "/dev/null", "-w", "%{http_code}", "http://" + addr + "/version"});
  EXPECT_EQ(r.out, "401");
  // The connection goes to the socket file; the host in the URL serves only to form the request.
  r = Curl({"--unix-socket", cfg.UnixAddr, "-H", "Authorization: Bearer s3cret", "-X", "PUT", "--data",
            "{\"x\":1}", "http://localhost/storage/k"});
  EXPECT_EQ(r.exit, 0) << r.out;
  // Looks in the source itself, so the PUT is checked independently of the GET that follows.
  EXPECT_EQ(src->storage.at("k"), "{\"x\":1}");
  r = Curl({"--unix-socket", cfg.UnixAddr, "-H", "Authorization: Bearer s3cret", "http://localhost/storage/k"});
  EXPECT_EQ(r.out, "{\"x\":1}");
}

TEST_F(ControllerCurl, Http2AndHttp11OverTls) {
  auto addr = StartTLS("", false);
  ASSERT_FALSE(addr.empty());
  auto url = "https://" + addr + "/configs";
  auto auth = std::vector<std::string>{"--cacert", dir->Sub("ca.pem"), "-H", "Authorization: Bearer s3cret"};
  auto args = auth;
  args.insert(args.end(), {"--http2", "-w", "\n%{http_version} %{http_code}", url});
  auto r = Curl(args);
  EXPECT_EQ(r.exit, 0) << r.out;
  // The first newline ends the JSON body and the second comes from the -w format, which then
  // prints the protocol version and status, "2 200".
  EXPECT_EQ(r.out, "{\"port\":7890,\"mode\":\"rule\"}\n\n2 200");
  args = auth;
  args.insert(args.end(), {"--http1.1", "-w", "\n%{http_version} %{http_code}", url});
  r = Curl(args);
  EXPECT_EQ(r.out, "{\"port\":7890,\"mode\":\"rule\"}\n\n1.1 200");
  // A body and an error over HTTP/2.
  args = auth;
  // A relative path gets a 400 whose JSON message must arrive whole over HTTP/2.
  args.insert(args.end(), {"--http2", "-X", "PUT", "--data", "{\"path\":\"rel.yaml\"}", "-w", " %{http_code}", url});
  r = Curl(args);
  EXPECT_EQ(r.out, "{\"message\":\"path is not a absolute path\"}\n 400");
}

TEST_F(ControllerCurl, ClientAuthenticationModes) {
  // The failure text prints these as numbers: None is 0, Good is 1 and Stranger is 2.
  enum Cert { None, Good, Stranger };
  // One row is a server mode, whether the CA file is configured, the certificate curl presents and
  // whether the request should succeed. For example, "require-any" with Stranger succeeds because
  // a certificate must be given but is not verified, while "verify-if-given" with Stranger fails
  // although None passes.
  struct Case {
    std::string mode;
    bool with_ca;
    Cert cert;
    bool ok;
  } cases[] = {
      {"", false, None, true},
      {"request", false, None, true},
      {"request", false, Stranger, true},
      {"require-any", false, None, false},
      {"require-any", false, Stranger, true},
      {"verify-if-given", true, None, true},
      {"verify-if-given", true, Good, true},
      {"verify-if-given", true, Stranger, false},
      {"require-and-verify", true, None, false},
      {"require-and-verify", true, Good, true},
      {"require-and-verify", true, Stranger, false},
      // A CA without a mode means require-and-verify.
      {"", true, None, false},
      {"", true, Good, true},
  };
  for (const auto& c : cases) {
    // The server is created anew for each row, so the address has to be fetched again.
    auto addr = StartTLS(c.mode, c.with_ca);
    ASSERT_FALSE(addr.empty()) << c.mode;
    std::vector<std::string> args = {"--cacert", dir->Sub("ca.pem"), "--http2", "-H", "Authorization: Bearer s3cret"};
    if (c.cert == Good) args.insert(args.end(), {"--cert", dir->Sub("client.pem"), "--key", dir->Sub("client.key")});
    if (c.cert == Stranger) args.insert(args.end(), {"--cert", dir->Sub("other.pem"), "--key", dir->Sub("other.key")});
    args.push_back("https://" + addr + "/");
    auto r = Curl(args);
    std::string what = "mode '" + c.mode + "' ca " + std::to_string(c.with_ca) + " cert " + std::to_string(c.cert);
    if (c.ok) {
      EXPECT_EQ(r.exit, 0) << what << ": " << r.out;
      EXPECT_EQ(r.out, "{\"hello\":\"kovrin\"}\n") << what;
    } else {
      // Any non-zero exit will do. In TLS 1.3 the client can finish its side of the handshake
      // before the server refuses its certificate, so curl may report the refusal at different
      // stages.
      EXPECT_NE(r.exit, 0) << what << ": " << r.out;
    }
  }
}

TEST_F(ControllerCurl, ClientCertificatesAreJudgedByTheEngineClock) {
  auto addr = StartTLS("require-and-verify", true);
  ASSERT_FALSE(addr.empty());
  std::vector<std::string> args = {"--cacert", dir->Sub("ca.pem"), "-H", "Authorization: Bearer s3cret",
                                   "--cert", dir->Sub("client.pem"), "--key", dir->Sub("client.key"),
                                   "https://" + addr + "/"};
  // The control case: with no offset the same arguments succeed, so the later failure comes from
  // the clock.
  EXPECT_EQ(Curl(args).exit, 0);
  // The client certificate is valid for two days; ten days on it is not.
  ntp::SetOffset(std::chrono::hours(24 * 10));
  // The offset applies inside this process, where the server runs. curl is a separate program on
  // the system clock and still accepts the server certificate, so the refusal is the server's.
  auto r = Curl(args);
  // Reset before the check, because the offset is process-wide and would otherwise carry over to
  // later tests.
  ntp::SetOffset(std::chrono::nanoseconds(0));
  EXPECT_NE(r.exit, 0) << r.out;
}

TEST_F(ControllerCurl, CurlResolvesThroughTheDohEndpoint) {
  src->exchange = [](const dnsmsg::Message& q) -> Result<dnsmsg::Message> {
    auto m = q.Reply();
    m.header.response = true;
    m.header.recursion_available = true;
    if (!q.question.empty() && q.question[0].name == "api.example.test." && q.question[0].qtype == dnsmsg::type::kA)
      m.answer.push_back(dnsmsg::RR::MakeA("api.example.test.", 60, {127, 0, 0, 1}));
    return m;
  };
  // Both listeners are needed: TLS carries the DNS query and the plain one takes the request that
  // follows. No secret is set, so curl sends no Authorization header.
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Certificate = dir->Sub("server.pem");
  cfg.PrivateKey = dir->Sub("server.key");
  cfg.DohServer = "/dns-query";
  RunAwait(ReCreateServerAndWait(cfg));
  auto plain = ServerAddress("plain");
  auto port = plain.substr(plain.rfind(':') + 1);
  // --doh-insecure turns off certificate checks for the DoH server, and --ipv4 limits curl to IPv4
  // addresses, the kind the source can answer with.
  auto r = Curl({"--doh-url", "https://" + ServerAddress("tls") + "/dns-query", "--doh-insecure", "--ipv4",
                 "http://api.example.test:" + port + "/"});
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(r.out, "{\"hello\":\"kovrin\"}\n");
  // Shows that the name was resolved through the endpoint and not by the system resolver.
  EXPECT_EQ(src->lastQuery.question.at(0).name, "api.example.test.");
}

TEST_F(ControllerCurl, EchKeyIsRefused) {
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Certificate = dir->Sub("server.pem");
  cfg.PrivateKey = dir->Sub("server.key");
  cfg.EchKey = "-----BEGIN ECH KEYS-----\nAAAA\n-----END ECH KEYS-----\n";
  RunAwait(ReCreateServerAndWait(cfg));
  // An empty address means that no TLS listener came up, so the key leads to a refusal and not to
  // a server that ignores it.
  EXPECT_EQ(ServerAddress("tls"), "");
}

}  // namespace
}  // namespace bk::hub::route
