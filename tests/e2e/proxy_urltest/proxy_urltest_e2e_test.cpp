// Latency tests of the Proxy record through DIRECT, the HTTP outbound
// (tinyproxy) and the SOCKS5 outbound (dante) to nginx on loopback.
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/common/net/test_util.h"
#include "engine/component/ca/ca.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace bk {
namespace {

using net::testing::RunCo;

// With keepalive_requests 1, nginx closes the connection after a single answer on /once, which the
// unified delay test needs. The access log has no format named, so nginx uses its combined one,
// where the request line stands in quotes.
const std::string kNginxConf = support::NginxConf(
    "    location = /generate_204 { return 204; }\n"
    "    location = /moved { return 302 /elsewhere; }\n"
    "    location = /once { keepalive_requests 1; return 204; }\n",
    "access_log {dir}/access.log;");

// Each test starts its own nginx, so the access log holds only that test's requests and Hits can
// compare exact numbers.
class ProxyUrlTestE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the peers drop privileges and need root";
    auto spec = support::NginxPeer();
    spec.files["nginx.conf"] = kNginxConf;
    auto p = support::Peer::Start(spec);
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = std::move(*p);
  }
  // The unified delay is a global setting, so it is switched off even after tests that never
  // turned it on.
  void TearDown() override { adapter::SetUnifiedDelay(false); }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(nginx_->Port()) + path; }
  // The opening quote before HEAD and the space after the path pin the match to the whole request
  // target: "/once" would not count a request for "/once2", nor a GET of the same path.
  int Hits(const std::string& path) {
    std::ifstream in(nginx_->Dir() + "/access.log");
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.find("\"HEAD " + path + " ") != std::string::npos) ++n;
    return n;
  }

  // 204 and a redirect pass; an unexpected status fails only the URL; the
  // JSON carries both URLs.
  void ExpectTests(const std::shared_ptr<adapter::Proxy>& p) {
    // The range holds the single status 204. It is used first on a URL that meets it and later on
    // one that answers 302.
    auto want204 = utils::NewUnsignedRanges<std::uint16_t>("204").value();
    auto r = RunCo(io_, p->URLTest(Context::Background(), Url("/generate_204"), want204));
    ASSERT_TRUE(r) << r.error().Message();
    // A delay of 0 stands for a failed test in the history, so a success has to report at least 1.
    EXPECT_GE(*r, 1);
    EXPECT_TRUE(p->AliveForTestUrl(Url("/generate_204")));
    EXPECT_EQ(p->LastDelayForTestUrl(Url("/generate_204")), *r);

    // An empty range accepts any status. The 302 itself counts as the answer, so this URL is alive
    // for now.
    r = RunCo(io_, p->URLTest(Context::Background(), Url("/moved"), {}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(p->AliveForTestUrl(Url("/moved")));

    // The same 302 now misses the wanted 204. The call still returns a delay, because the proxy
    // did carry the request, but the URL is marked dead while the proxy as a whole stays alive.
    r = RunCo(io_, p->URLTest(Context::Background(), Url("/moved"), want204));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(p->AliveForTestUrl(Url("/moved")));
    EXPECT_TRUE(p->Alive());

    auto j = nlohmann::json::parse(p->MarshalJSON().value());
    EXPECT_EQ(j["alive"], true);
    EXPECT_EQ(j["name"], p->Name());
    // Three tests ran, one on /generate_204 and two on /moved. The common history therefore has 3
    // entries and the one for /moved has 2, the second with delay 0 for the unexpected status.
    EXPECT_EQ(j["history"].size(), 3u);
    EXPECT_EQ(j["extra"][Url("/generate_204")]["alive"], true);
    EXPECT_EQ(j["extra"][Url("/moved")]["alive"], false);
    EXPECT_EQ(j["extra"][Url("/moved")]["history"].size(), 2u);
    EXPECT_EQ(j["extra"][Url("/moved")]["history"][1]["delay"], 0);
  }

  boost::asio::io_context io_;
  std::unique_ptr<support::Peer> nginx_;
};

// DIRECT needs no second peer, so this is the base case for the shared checks.
TEST_F(ProxyUrlTestE2E, Direct) {
  auto p = adapter::NewProxy(outbound::NewDirect());
  ExpectTests(p);
  auto j = nlohmann::json::parse(p->MarshalJSON().value());
  EXPECT_EQ(j["type"], "Direct");
  EXPECT_EQ(j["udp"], true);
}

TEST_F(ProxyUrlTestE2E, HttpOutboundThroughTinyproxy) {
  // The peer is held by a local declared before the proxy, so tinyproxy keeps running until the
  // checks are over.
  auto peer = support::Peer::Start(support::TinyproxyPeer());
  ASSERT_TRUE(peer) << peer.error().Message();
  outbound::HttpOption o;
  o.Name = "web-proxy";
  o.Server = "127.0.0.1";
  o.Port = (*peer)->Port();
  auto p = adapter::NewProxy(outbound::NewHttp(o).value());
  ExpectTests(p);
  EXPECT_EQ(nlohmann::json::parse(p->MarshalJSON().value())["type"], "Http");
}

TEST_F(ProxyUrlTestE2E, Socks5OutboundThroughDante) {
  auto peer = support::Peer::Start(support::DantePeer());
  ASSERT_TRUE(peer) << peer.error().Message();
  // Only name, server and port are set; every other option keeps its default, so the SOCKS5 login
  // is not exercised here.
  outbound::Socks5Option o;
  o.Name = "socks";
  o.Server = "127.0.0.1";
  o.Port = (*peer)->Port();
  auto p = adapter::NewProxy(outbound::NewSocks5(o).value());
  ExpectTests(p);
  EXPECT_EQ(nlohmann::json::parse(p->MarshalJSON().value())["type"], "Socks5");
}

TEST_F(ProxyUrlTestE2E, UnifiedDelaySendsTwoRequests) {
  auto p = adapter::NewProxy(outbound::NewDirect());
  adapter::SetUnifiedDelay(true);
  auto r = RunCo(io_, p->URLTest(Context::Background(), Url("/generate_204"), {}));
  ASSERT_TRUE(r) << r.error().Message();
  // One URLTest call sends two HEAD requests in unified mode, and both reach the log.
  EXPECT_EQ(Hits("/generate_204"), 2);
  // nginx closes after the first answer: the test still succeeds.
  r = RunCo(io_, p->URLTest(Context::Background(), Url("/once"), {}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(p->AliveForTestUrl(Url("/once")));
  // Only the first request was answered and logged. The missing second answer does not turn the
  // result into a failure.
  EXPECT_EQ(Hits("/once"), 1);
}

TEST_F(ProxyUrlTestE2E, ClosedPortFailsAndIsRecorded) {
  auto p = adapter::NewProxy(outbound::NewDirect());
  // The port is noted while nginx runs and used after it stopped, so the connection goes to a port
  // where nginx no longer listens.
  auto port = nginx_->Port();
  nginx_->Stop();
  auto url = "http://127.0.0.1:" + std::to_string(port) + "/generate_204";
  auto r = RunCo(io_, p->URLTest(Context::Background(), url, {}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(p->Alive());
  EXPECT_FALSE(p->AliveForTestUrl(url));
  // The failed dial is written to the history too, as an entry with delay 0.
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);
}

// nginx serving HTTPS with a certificate for 127.0.0.1 from a CA made here.
TEST_F(ProxyUrlTestE2E, HttpsThroughDirect) {
  auto pki = support::TempDir::Create("urltest-pki").value();
  const std::string d = pki->str();
  auto run = [](std::vector<std::string> argv) { return support::RunChecked(argv, support::Millis(30000)); };
  ASSERT_TRUE(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "30", "-subj", "/CN=URL Test CA"}));
  ASSERT_TRUE(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                   d + "/site.key", "-out", d + "/site.csr", "-subj", "/CN=127.0.0.1"}));
  // The URL names an IP address, so the certificate needs a matching IP entry in subjectAltName;
  // the CN alone would not do. The extensions are given in a file at signing time because "openssl
  // x509 -req" does not copy them from the request by default.
  std::ofstream(d + "/site.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
  ASSERT_TRUE(run({"openssl", "x509", "-req", "-in", d + "/site.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                   "-CAcreateserial", "-out", d + "/site.pem", "-days", "10", "-extfile", d + "/site.ext"}));
  auto spec = support::NginxPeer();
  std::string conf = kNginxConf;
  // The text "listen {hostport};" is 18 characters long. The replacement keeps the {hostport}
  // placeholder for the peer to fill in. If the text were not in the configuration, replace would
  // throw, so a changed template cannot go unnoticed.
  conf.replace(conf.find("listen {hostport};"), 18,
               "listen {hostport} ssl; ssl_certificate " + d + "/site.pem; ssl_certificate_key " + d + "/site.key;");
  spec.files["nginx.conf"] = conf;
  auto tls = support::Peer::Start(spec);
  ASSERT_TRUE(tls) << tls.error().Message();
  const std::string url = "https://127.0.0.1:" + std::to_string((*tls)->Port()) + "/generate_204";
  auto p = adapter::NewProxy(outbound::NewDirect());

  // Not trusted yet: a failure, recorded.
  auto r = RunCo(io_, p->URLTest(Context::Background(), url, {}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(p->AliveForTestUrl(url));

  // The CA is added only after the first attempt has failed, so the second result differs because
  // of the trust store and nothing else.
  ca::ResetCertificate();
  std::ifstream in(d + "/ca.pem");
  std::stringstream ca;
  ca << in.rdbuf();
  ASSERT_TRUE(ca::AddCertificate(ca.str()));
  adapter::SetUnifiedDelay(true);
  r = RunCo(io_, p->URLTest(Context::Background(), url, utils::NewUnsignedRanges<std::uint16_t>("204").value()));
  // The reset comes before the assertions, because a failed ASSERT leaves the function and would
  // keep the test CA trusted for later tests.
  ca::ResetCertificate();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(p->AliveForTestUrl(url));
  EXPECT_EQ(p->LastDelayForTestUrl(url), *r);
  // Both requests of the unified test went over the one TLS connection.
  std::ifstream log((*tls)->Dir() + "/access.log");
  // Every line of the log is counted. The attempt without the CA ended before any HTTP request was
  // sent, so only the two requests of the unified test are there.
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
}

}  // namespace
}  // namespace bk
