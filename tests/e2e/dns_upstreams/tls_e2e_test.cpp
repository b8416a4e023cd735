// DNS over TLS against unbound's TLS port: pooled connections are reused,
// so sequential queries share one TLS handshake.
#include "engine/dns/tls_client.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace bk::dns {
namespace {

namespace asio = boost::asio;
using namespace dnsmsg;
using namespace std::chrono_literals;

// Counts the connections a TlsClient opens to a real unbound, to tell pooled reuse from a new dial
// per query. The counting dialer passes each call on to a plain dialer, and the fixture supplies a
// self-signed certificate, the unbound process and one event loop. Ask drives that loop for one
// query at a time, so connections left idle by one query are still usable by the next.
class CountingDialer : public DnsDialer {
 public:
  async::awaitable<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                                     std::string address) override {
    // Counted before the attempt, so a dial that fails is included.
    ++dials;
    co_return co_await plain->DialContext(ctx, network, address);
  }
  DnsDialerPtr plain = NewPlainDnsDialer();
  std::atomic<int> dials{0};
};

struct TlsTest : ::testing::Test {
  // The body runs before any member is destroyed, so handlers the clients left on the loop get up
  // to 100 ms while io and unbound still exist.
  ~TlsTest() override { io.run_for(100ms); }
  // Held for the life of the fixture because unbound's configuration names the key and certificate
  // by their paths in it.
  std::unique_ptr<support::TempDir> certs = support::TempDir::Create("dot").value();
  std::unique_ptr<support::Peer> unbound;
  void SetUp() override {
    // The certificate is self-signed, so a client that verifies has no trusted issuer for it; the
    // last test relies on that.
    auto gen = support::RunCommand({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", certs->Sub("key.pem"), "-out",
                                    certs->Sub("cert.pem"), "-subj", "/CN=dns.test", "-days", "2"});
    ASSERT_TRUE(gen) << gen.error().Message();
    support::PeerSpec spec;
    spec.name = "unbound";
    spec.argv = {"/usr/sbin/unbound", "-d", "-c", "{dir}/unbound.conf"};
    // The text goes through fmt::format first: {} takes the key and certificate paths in that
    // order, while {{port}} and {{dir}} come out as {port} and {dir} for Peer to fill in.
    spec.files["unbound.conf"] = fmt::format(R"(server:
  interface: 127.0.0.1@{{port}}
  tls-port: {{port}}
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
remote-control:
  control-enable: no
)",
                                             certs->Sub("key.pem"), certs->Sub("cert.pem"));
    auto p = support::Peer::Start(std::move(spec));
    ASSERT_TRUE(p) << p.error().Message();
    unbound = std::move(*p);
  }
  // One loop for all queries: pooled connections belong to it.
  asio::io_context io;
  Result<Message> Ask(TlsClient& c, std::uint16_t id) {
    // A loop that ran out of work in the previous call stays stopped, and run_for would return at
    // once without this.
    io.restart();
    std::optional<Result<Message>> out;
    Message q = Message::Query("a.example.test", type::kA, id);  // must outlive the task
    asio::co_spawn(io, c.ExchangeContext(Context::Background(), q),
                   [&](std::exception_ptr e, Result<Message> r) {
                     // Rethrown inside a handler, the exception leaves run_for below and reaches
                     // the test.
                     if (e) std::rethrow_exception(e);
                     out = std::move(r);
                   });
    io.run_for(10s);
    if (!out) return Fail("no answer in time");
    return std::move(*out);
  }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", unbound->Port()); }
};

TEST_F(TlsTest, SequentialQueriesShareOneHandshake) {
  auto dialer = std::make_shared<CountingDialer>();
  auto c = std::make_shared<TlsClient>(Addr(), dialer, std::map<std::string, std::string>{{"skip-cert-verify", "true"}});
  EXPECT_EQ(c->Address(), "tls://" + Addr());
  for (std::uint16_t i = 1; i <= 3; ++i) {
    auto r = Ask(*c, i);
    ASSERT_TRUE(r) << r.error().Message() << "\n" << unbound->Output();
    EXPECT_EQ(r->header.id, i);
    ASSERT_EQ(r->answer.size(), 1u);
  }
  // Three queries and one dial: the second and third used the connection the first had opened.
  EXPECT_EQ(dialer->dials, 1);
  // The connection is back in the pool after the last reply, which gives the reset below something
  // to drop.
  EXPECT_EQ(c->IdleConns(), 1u);
  c->ResetConnection();
  EXPECT_EQ(c->IdleConns(), 0u);
  ASSERT_TRUE(Ask(*c, 4));
  // With the pool emptied, the fourth query had to dial again.
  EXPECT_EQ(dialer->dials, 2);
}

TEST_F(TlsTest, DisableReuseDialsPerQueryAndVerifiesCertificates) {
  auto dialer = std::make_shared<CountingDialer>();
  auto c = std::make_shared<TlsClient>(
      Addr(), dialer, std::map<std::string, std::string>{{"skip-cert-verify", "true"}, {"disable-reuse", "true"}});
  ASSERT_TRUE(Ask(*c, 1));
  ASSERT_TRUE(Ask(*c, 2));
  // Checked before the strict client is made, because that client shares this dialer and would add
  // to the count.
  EXPECT_EQ(dialer->dials, 2);
  // With reuse disabled, finished connections must not be left in the pool.
  EXPECT_EQ(c->IdleConns(), 0u);

  // Without skipping verification the self-signed certificate is refused.
  auto strict = std::make_shared<TlsClient>(Addr(), dialer, std::map<std::string, std::string>{});
  EXPECT_FALSE(Ask(*strict, 3));
}

}  // namespace
}  // namespace bk::dns
