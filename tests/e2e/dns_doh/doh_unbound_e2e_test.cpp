// DNS over HTTPS against unbound's HTTPS port, which speaks HTTP/2 only:
// ALPN picks h2, and sequential queries share one TLS connection.
#include "engine/dns/doh_client.h"
#include "engine/dns/transform.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;

// Counts dials before passing them on, so a failed attempt counts as well. The tests use the count
// to tell a reused connection from a new one.
class CountingDialer : public DnsDialer {
 public:
  async::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                     std::string address) override {
    ++dials;
    co_return co_await plain->DialContext(ctx, network, address);
  }
  DnsDialerPtr plain = NewPlainDnsDialer();
  std::atomic<int> dials{0};
};

struct DohUnboundTest : ::testing::Test {
  // Gives work left by the test up to 100 ms to wind down while the server and the certificate
  // files still exist; the members are destroyed after this body.
  ~DohUnboundTest() override { io.run_for(100ms); }
  std::unique_ptr<support::TempDir> certs = support::TempDir::Create("doh").value();
  std::unique_ptr<support::Peer> unbound;
  void SetUp() override {
    // Makes a self-signed P-256 certificate with an unencrypted key, valid for two days. No
    // authority vouches for it, so clients must either skip verification or refuse it.
    auto gen = support::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", certs->Sub("key.pem"), "-out",
                                    certs->Sub("cert.pem"), "-subj", "/CN=dns.test", "-days", "2"});
    ASSERT_TRUE(gen) << gen.error().Message();
    support::PeerSpec spec;
    spec.name = "unbound";
    spec.argv = {"/usr/sbin/unbound", "-d", "-c", "{dir}/unbound.conf"};
    // The text is filled in twice. fmt::format puts the key and certificate paths into the single
    // braces and turns {{port}} and {{dir}} into {port} and {dir}, which are left for the peer to
    // replace. The two local-data lines differ in the last byte, so an answer shows which name was
    // asked.
    spec.files["unbound.conf"] = fmt::format(R"(server:
  interface: 127.0.0.1@{{port}}
  https-port: {{port}}
  http-endpoint: "/dns-query"
  tls-service-key: "{}"
  tls-service-pem: "{}"
  do-daemonize: no
  use-syslog: no
  logfile: ""
  username: ""
  chroot: ""
  directory: "{{dir}}"
  pidfile: ""
  do-ip6: no
  do-udp: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  num-threads: 1
  local-zone: "example.test." static
  local-data: "a.example.test. 300 IN A 192.0.2.1"
  local-data: "b.example.test. 300 IN A 192.0.2.2"
remote-control:
  control-enable: no
)",
                                             certs->Sub("key.pem"), certs->Sub("cert.pem"));
    auto p = support::Peer::Start(std::move(spec));
    ASSERT_TRUE(p) << p.error().Message();
    unbound = std::move(*p);
  }
  asio::io_context io;
  Result<Message> Ask(DnsClient& c, const std::string& name, std::uint16_t id) {
    // A run that ended for lack of work leaves the context stopped, and later runs would return at
    // once without this.
    io.restart();
    std::optional<Result<Message>> out;
    Message q = Message::Query(name, type::kA, id);
    asio::co_spawn(io, c.ExchangeContext(Context::Background(), q), [&](std::exception_ptr e, Result<Message> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    // Up to 1000 slices of 10 ms, ten seconds in all, since the background context sets no
    // deadline. The slices end the wait soon after the answer; a connection kept open can hold
    // work in the context, and one long run would then last its full time.
    for (int i = 0; i < 1000 && !out; ++i) io.run_for(10ms);
    if (!out) return Fail("no answer in time");
    return std::move(*out);
  }
  std::string Url() const { return fmt::format("https://127.0.0.1:{}/dns-query", unbound->Port()); }
};

TEST_F(DohUnboundTest, Http2QueriesShareOneConnection) {
  auto dialer = std::make_shared<CountingDialer>();
  auto c = std::make_shared<DohClient>(Url(), dialer, false,
                                       std::map<std::string, std::string>{{"skip-cert-verify", "true"}});
  for (std::uint16_t i = 1; i <= 3; ++i) {
    // Odd rounds ask for a and even ones for b: round 2 sends id 1002 for b and must get an
    // address ending in 2.
    auto r = Ask(*c, i % 2 ? "a.example.test" : "b.example.test", static_cast<std::uint16_t>(1000 + i));
    ASSERT_TRUE(r) << r.error().Message() << "\n" << unbound->Output();
    EXPECT_EQ(r->header.id, 1000 + i);
    ASSERT_EQ(r->answer.size(), 1u);
    EXPECT_EQ(std::get<rdata::A>(r->answer[0].data).addr[3], i % 2 ? 1 : 2);
  }
  // Three queries over one dial show that the connection was reused. After the reset the next
  // query has to dial again, which makes two.
  EXPECT_EQ(dialer->dials, 1);
  c->ResetConnection();
  ASSERT_TRUE(Ask(*c, "a.example.test", 7));
  EXPECT_EQ(dialer->dials, 2);
}

TEST_F(DohUnboundTest, ParallelQueriesAllGetTheirAnswers) {
  auto c = std::make_shared<DohClient>(Url(), NewPlainDnsDialer(), false,
                                       std::map<std::string, std::string>{{"skip-cert-verify", "true"}});
  io.restart();
  std::vector<Message> qs;
  for (std::uint16_t i = 0; i < 6; ++i) qs.push_back(Message::Query(i % 2 ? "a.example.test" : "b.example.test", type::kA, 500 + i));
  std::vector<std::optional<Result<Message>>> out(qs.size());
  // All six queries are started before the context runs, so they are in flight together. The index
  // is captured by value because each completion comes after the loop has moved on.
  for (std::size_t i = 0; i < qs.size(); ++i)
    asio::co_spawn(io, c->ExchangeContext(Context::Background(), qs[i]), [&, i](std::exception_ptr e, Result<Message> r) {
      if (e) std::rethrow_exception(e);
      out[i] = std::move(r);
    });
  // Stops once every slot is filled or after about ten seconds; a slot still empty then fails the
  // check below.
  for (int n = 0; n < 1000 && std::any_of(out.begin(), out.end(), [](auto& o) { return !o; }); ++n) io.run_for(10ms);
  for (std::size_t i = 0; i < qs.size(); ++i) {
    ASSERT_TRUE(out[i]) << i;
    ASSERT_TRUE(*out[i]) << out[i]->error().Message();
    // Answers may come in any order, so the id and the last address byte together prove that each
    // slot got its own: slot 0 expects id 500 and an address ending in 2.
    EXPECT_EQ((*out[i])->header.id, 500 + i);
    EXPECT_EQ(std::get<rdata::A>((*out[i])->answer.at(0).data).addr[3], i % 2 ? 1 : 2);
  }
}

TEST_F(DohUnboundTest, BuiltByTransformAndVerifiesCertificates) {
  NameServer ns;
  ns.Net = "https";
  ns.Addr = Url();
  // The first query succeeds against the self-signed certificate, which shows that Transform hands
  // the parameters on to the client it builds.
  ns.Params = {{"skip-cert-verify", "true"}};
  auto clients = Transform({ns}, NewPlainDnsDialer());
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]->Address(), Url());
  ASSERT_TRUE(Ask(*clients[0], "a.example.test", 1));

  // The self-signed certificate is refused when verification is on.
  auto strict = std::make_shared<DohClient>(Url(), NewPlainDnsDialer(), false, std::map<std::string, std::string>{});
  auto r = Ask(*strict, "a.example.test", 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("requesting " + Url() + "?dns=")) << r.error().Message();
  // The text must mention the certificate, so that a server that is down or a wrong path cannot
  // pass for a refused certificate.
  EXPECT_NE(r.error().Message().find("certificate"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace bk::dns
