// The HTTP and SOCKS5 outbounds against real proxies on loopback:
// tinyproxy (open and with BasicAuth), squid asking for authentication,
// and dante-server (no auth and users; UDP ASSOCIATE to dnsmasq).
#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/common/net/test_util.h"
#include "engine/component/ca/ca.h"
#include "tests/support/peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace bk {
namespace {

namespace asio = boost::asio;
using net::awaitable;
using net::testing::RunCo;

// The fixed seed gives the same bytes in every run. They cover the full byte range, NUL and line
// breaks included, so a proxy path that treats the body as text would be noticed.
std::string RandomBody(std::size_t n) {
  std::mt19937 rng(11);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

awaitable<std::string> ReadToEnd(net::Conn& c) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    auto r = co_await c.Read(buf);
    // The only way out of the loop is a failed read, and end of stream has to arrive as one. What
    // was read so far is returned whatever the error was, so callers must compare the content.
    if (!r) co_return out;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

// Runs task until it finishes, while background tasks (the association's
// control-connection reader) go on.
template <class T>
T RunUntil(asio::io_context& io, awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // Rethrown from the handler, the exception leaves run_one and reaches the test instead of
    // being lost in the loop.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  // Returns to the test once out is set and leaves other handlers queued. Running the context
  // until it is out of work would hang on a background reader that is still waiting.
  while (!out && io.run_one()) {
  }
  return std::move(*out);
}
inline void RunUntil(asio::io_context& io, awaitable<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.restart();
  while (!done && io.run_one()) {
  }
}

// A destination is given either by name, with a default address, or by address, with an empty
// host. The tests use both forms because a proxy protocol encodes them differently.
constant::MetadataPtr Dest(const std::string& host, const net::IpAddr& ip, std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}




class OutboundProxiesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so nginx_ can be used there without a check.
    if (geteuid() != 0) GTEST_SKIP() << "the peers drop privileges and need root";
    auto spec = support::NginxPeer();
    spec.files["www/big.bin"] = body_;
    auto p = support::Peer::Start(spec);
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = std::move(*p);
  }

  // GET /big.bin through an outbound; the body must arrive intact.
  void ExpectFetch(outbound::ProxyAdapter& out, const std::string& host) {
    // An empty host means the destination is sent as the address 127.0.0.1. Otherwise only the
    // name is given and no address goes with it.
    auto conn = RunCo(io_, out.DialContext(Context::Background(),
                                           Dest(host, host.empty() ? net::IpAddr::V4(127, 0, 0, 1) : net::IpAddr(),
                                                nginx_->Port())));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->Chains(), (constant::Chain{out.Name()}));
    // The lambda captures by reference and is a temporary, and its coroutine reads the captures
    // through it. This works because RunCo finishes the coroutine within the same full expression;
    // storing the awaitable for later would leave it with dangling captures.
    std::string resp = RunCo(io_, [&]() -> awaitable<std::string> {
      // HTTP/1.0 without keep-alive makes nginx close after the body, which is what lets ReadToEnd
      // finish.
      std::string req = "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n";
      if (!co_await net::WriteAll(**conn, net::testing::Bytes(req))) co_return "";
      co_return co_await ReadToEnd(**conn);
    }());
    (void)(*conn)->Close();
    auto at = resp.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << resp.substr(0, 200);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200")) << resp.substr(0, 100);
    // Compared inside EXPECT_TRUE so that a mismatch prints only the size and not two mebibytes of
    // random bytes. The body starts 4 bytes after at, behind the blank line that ends the headers.
    EXPECT_TRUE(resp.substr(at + 4) == body_) << "body of " << resp.size() - at - 4 << " bytes";
  }

  asio::io_context io_;
  // 2 << 20 is 2097152 bytes, at least 128 reads of ReadToEnd's 16384-byte buffer, so the transfer
  // cannot pass in a single read. The initializer runs before SetUp, which hands the body to
  // nginx.
  const std::string body_ = RandomBody(2 << 20);
  std::unique_ptr<support::Peer> nginx_;
};

TEST_F(OutboundProxiesE2E, HttpThroughTinyproxy) {
  // An empty err means the fetch must succeed. The last two cases differ on purpose: wrong
  // credentials surface the proxy's status code, while missing ones give the outbound's own
  // message.
  struct Case {
    std::string basicAuth, user, pass, err;
  } cases[] = {{"", "", "", ""},
               {"alice s3cret", "alice", "s3cret", ""},
               {"alice s3cret", "alice", "wrong", "can not connect remote err code: 401"},
               {"alice s3cret", "", "", "HTTP need auth"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.basicAuth + " / " + c.user + ":" + c.pass);
    // Each case gets its own proxy, because the accepted credentials are part of how tinyproxy is
    // started.
    auto peer = support::Peer::Start(support::TinyproxyPeer(c.basicAuth));
    ASSERT_TRUE(peer) << peer.error().Message();
    outbound::HttpOption o;
    o.Name = "web-proxy";
    o.Server = "127.0.0.1";
    o.Port = (*peer)->Port();
    o.UserName = c.user;
    o.Password = c.pass;
    auto h = outbound::NewHttp(o).value();
    if (c.err.empty()) {
      ExpectFetch(*h, "localhost");
      ExpectFetch(*h, "");
    } else {
      auto r = RunCo(io_, h->DialContext(Context::Background(), Dest("localhost", {}, nginx_->Port())));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err) << (*peer)->Output();
    }
  }
}

TEST_F(OutboundProxiesE2E, HttpNeedAuthFromSquid) {
  // Produces the hashed password for the file that squid's basic_ncsa_auth helper reads.
  auto hash = support::RunChecked({"openssl", "passwd", "-apr1", "s3cret"});
  ASSERT_TRUE(hash) << hash.error().Message();
  support::PeerSpec spec;
  spec.name = "squid";
  // -N keeps squid in the foreground, so the process that was started is the one that serves and
  // gets stopped.
  spec.argv = {"squid", "-N", "-f", "{dir}/squid.conf"};
  spec.files["passwd"] = "alice:" + *hash;
  spec.files["squid.conf"] = R"(http_port 127.0.0.1:{port}
pid_filename {dir}/squid.pid
cache_log stdio:{dir}/cache.log
access_log none
cache deny all
coredump_dir {dir}
shutdown_lifetime 0 seconds
auth_param basic program /usr/lib/squid/basic_ncsa_auth {dir}/passwd
acl authed proxy_auth REQUIRED
http_access allow authed
http_access deny all
)";
  spec.start_timeout = support::Millis(20000);
  auto peer = support::Peer::Start(spec);
  ASSERT_TRUE(peer) << peer.error().Message();
  // No user name or password is set, so squid's demand for authentication cannot be met and the
  // dial has to fail.
  outbound::HttpOption o;
  o.Name = "squid";
  o.Server = "127.0.0.1";
  o.Port = (*peer)->Port();
  auto h = outbound::NewHttp(o).value();
  auto r = RunCo(io_, h->DialContext(Context::Background(), Dest("localhost", {}, nginx_->Port())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "HTTP need auth");
}

TEST_F(OutboundProxiesE2E, Socks5ThroughDante) {
  auto open = support::Peer::Start(support::DantePeer());
  ASSERT_TRUE(open) << open.error().Message();
  outbound::Socks5Option o;
  o.Name = "socks";
  o.Server = "127.0.0.1";
  o.Port = (*open)->Port();
  o.UDP = true;
  auto s = outbound::NewSocks5(o).value();
  ExpectFetch(*s, "");
  ExpectFetch(*s, "localhost");

  // A refused CONNECT (nothing listens on port 1) is the server's error.
  auto refused = RunCo(io_, s->DialContext(Context::Background(), Dest("", net::IpAddr::V4(127, 0, 0, 1), 1)));
  ASSERT_FALSE(refused);
  // The error type matters here: it shows that the SOCKS server replied with a failure, as opposed
  // to the connection to the server itself going wrong.
  EXPECT_NE(refused.error().template As<transport::socks5::SocksError>(), nullptr) << refused.error().Message();

  // UDP ASSOCIATE carrying a DNS query to dnsmasq.
  support::PeerSpec dnsSpec;
  dnsSpec.name = "dnsmasq";
  dnsSpec.argv = {"dnsmasq", "-k", "-p", "{port}", "--listen-address=127.0.0.1", "--bind-interfaces",
                  "--no-resolv", "--no-hosts", "--address=/test.example/10.1.2.3", "--user=root",
                  "--pid-file={dir}/dnsmasq.pid", "--log-facility=-"};
  // The log is sent to the process's own output, where the peer helper waits for the word
  // "started" before the test goes on.
  dnsSpec.ready = support::PeerSpec::Ready::kOutputContains;
  dnsSpec.ready_text = "started";
  auto dns = support::Peer::Start(dnsSpec);
  ASSERT_TRUE(dns) << dns.error().Message();
  const net::AddrPort dnsAddr(net::IpAddr::V4(127, 0, 0, 1), (*dns)->Port());
  auto pc = RunUntil(io_, s->ListenPacketContext(Context::Background(), Dest("", dnsAddr.Addr(), dnsAddr.Port())));
  ASSERT_TRUE(pc) << pc.error().Message();
  std::vector<std::uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 't', 'e', 's', 't',
                                     7,    'e',  'x',  'a',  'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
  RunUntil(io_, [&]() -> awaitable<void> {
    // Datagrams may be lost: a few tries, each with its own wait.
    std::vector<std::byte> in(2048);
    // Starts out as a failure so that the loop is entered; the first successful read ends it.
    Result<net::PacketRead> got = Fail("no try");
    for (int attempt = 0; attempt < 5 && !got; ++attempt) {
      auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(query)), net::MakeUdpAddr(dnsAddr));
      EXPECT_EQ(w.value_or(0), query.size());
      // The deadline is an absolute time and has to be set again for each try. Five tries of two
      // seconds bound the whole wait to about ten seconds.
      EXPECT_TRUE((*pc)->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(2)));
      got = co_await (*pc)->ReadFrom(in);
    }
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    // ASSERT macros contain a plain return, which a coroutine does not allow. The check is
    // therefore an EXPECT followed by co_return.
    if (!got) co_return;
    // The sender must be dnsmasq's own address and not the relay's, so the address carried in the
    // SOCKS datagram header has to be the one reported.
    EXPECT_EQ(got->addr->String(), dnsAddr.String());
    EXPECT_GE(got->n, 4u);
    // The subtraction got->n - 4 is unsigned; with a reply of 2 bytes it would wrap to a huge
    // index.
    if (got->n < 4) co_return;
    EXPECT_EQ(in[0], std::byte{0x12});
    EXPECT_EQ(in[1], std::byte{0x34});
    EXPECT_EQ(std::to_integer<int>(in[got->n - 4]), 10);
    EXPECT_EQ(std::to_integer<int>(in[got->n - 1]), 3);
  }());
  (void)(*pc)->Close();

  // The server going away ends the association: the next read fails.
  auto pc2 = RunUntil(io_, s->ListenPacketContext(Context::Background(), Dest("", dnsAddr.Addr(), dnsAddr.Port())));
  ASSERT_TRUE(pc2) << pc2.error().Message();
  (*open)->Stop();
  RunUntil(io_, [&]() -> awaitable<void> {
    EXPECT_TRUE((*pc2)->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10)));
    std::vector<std::byte> in(512);
    auto got = co_await (*pc2)->ReadFrom(in);
    EXPECT_FALSE(got);
    if (!got) {
      // The read must fail because the control connection closed. Running into the ten-second
      // deadline would also be an error, but would mean the closed association went unnoticed.
      EXPECT_FALSE(got.error().IsTimeout()) << got.error().Message();
    }
  }());
}

TEST_F(OutboundProxiesE2E, Socks5UsersAgainstDante) {
  auto spec = support::DanteUsersPeer("alice", "s3cret");
  ASSERT_TRUE(spec) << spec.error().Message();
  // One server is enough for all the cases, since only the client's credentials change between
  // them.
  auto dante = support::Peer::Start(*spec);
  ASSERT_TRUE(dante) << dante.error().Message();
  // The texts tell a rejected login from a client that had no credentials to offer when the server
  // asked for them.
  struct Case {
    std::string user, pass, err;
  } cases[] = {{"alice", "s3cret", ""}, {"alice", "wrong", "rejected username/password"}, {"", "", "SOCKS need auth"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.pass);
    outbound::Socks5Option o;
    o.Name = "socks-users";
    o.Server = "127.0.0.1";
    o.Port = (*dante)->Port();
    o.UserName = c.user;
    o.Password = c.pass;
    auto s = outbound::NewSocks5(o).value();
    if (c.err.empty()) {
      ExpectFetch(*s, "");
    } else {
      auto r = RunCo(io_, s->DialContext(Context::Background(), Dest("", net::IpAddr::V4(127, 0, 0, 1), nginx_->Port())));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// nginx terminating TLS in front of a proxy, with a certificate for
// "proxy.test" from a CA made here.
struct TlsFront {
  // Holds the certificate and key that nginx reads by path. Declared before nginx so that it is
  // destroyed after it.
  std::unique_ptr<support::TempDir> pki;
  std::string caPem;
  std::unique_ptr<support::Peer> nginx;

  // Builds the whole chain for one backend port and returns at the first step that fails. Whatever
  // was created so far is released with f.
  static Result<TlsFront> Start(std::uint16_t backend) {
    TlsFront f;
    BK_TRY(f.pki, support::TempDir::Create("outbound-pki"));
    std::string d = f.pki->str();
    auto run = [](std::vector<std::string> argv) { return support::RunChecked(argv, support::Millis(30000)); };
    BK_TRY(auto a, run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "30", "-subj", "/CN=Proxy Test CA"}));
    BK_TRY(auto b, run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                        d + "/proxy.key", "-out", d + "/proxy.csr", "-subj", "/CN=proxy.test"}));
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // openssl reads it.
    std::ofstream(d + "/proxy.ext") << "subjectAltName=DNS:proxy.test\nextendedKeyUsage=serverAuth\n";
    BK_TRY(auto c, run({"openssl", "x509", "-req", "-in", d + "/proxy.csr", "-CA", d + "/ca.pem", "-CAkey",
                        d + "/ca.key", "-CAcreateserial", "-out", d + "/proxy.pem", "-days", "10", "-extfile",
                        d + "/proxy.ext"}));
    (void)a, (void)b, (void)c;
    std::ifstream in(d + "/ca.pem");
    std::stringstream ss;
    ss << in.rdbuf();
    f.caPem = ss.str();
    support::PeerSpec spec;
    spec.name = "nginx-stream";
    spec.argv = {"nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf", "-e", "stderr"};
    // The stream module removes the TLS layer and passes the bytes on unparsed, so the same front
    // works for an HTTP proxy and a SOCKS server. The parts in braces are filled in when the peer
    // starts, while the certificate paths and the backend port are spliced in here.
    spec.files["nginx.conf"] = "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                               "daemon off;\nmaster_process off;\nworker_processes 1;\npid {dir}/nginx.pid;\n"
                               "error_log stderr notice;\nevents { worker_connections 64; }\n"
                               "stream { server { listen {host}:{port} ssl; ssl_certificate " + d + "/proxy.pem; "
                               "ssl_certificate_key " + d + "/proxy.key; proxy_pass 127.0.0.1:" +
                               std::to_string(backend) + "; } }\n";
    BK_TRY(f.nginx, support::Peer::Start(spec));
    return f;
  }
};

TEST_F(OutboundProxiesE2E, TlsToBothThroughNginxStream) {
  auto tiny = support::Peer::Start(support::TinyproxyPeer(""));
  ASSERT_TRUE(tiny) << tiny.error().Message();
  auto dante = support::Peer::Start(support::DantePeer());
  ASSERT_TRUE(dante) << dante.error().Message();
  // Each front makes its own CA, so both have to be added below before either of them is trusted.
  auto httpFront = TlsFront::Start((*tiny)->Port());
  ASSERT_TRUE(httpFront) << httpFront.error().Message();
  auto socksFront = TlsFront::Start((*dante)->Port());
  ASSERT_TRUE(socksFront) << socksFront.error().Message();

  outbound::HttpOption h;
  h.Name = "https-proxy";
  h.Server = "127.0.0.1";
  h.Port = httpFront->nginx->Port();
  h.TLS = true;
  // The server is given as an IP address, which the certificate does not contain, so the name to
  // match comes from SNI.
  h.SNI = "proxy.test";
  // Not trusted: the handshake fails and names the server.
  auto untrusted = RunCo(io_, outbound::NewHttp(h).value()->DialContext(Context::Background(),
                                                                        Dest("localhost", {}, nginx_->Port())));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Message().starts_with(outbound::ServerAddr("127.0.0.1", h.Port) + " connect error: "))
      << untrusted.error().Message();

  // This has to come after the untrusted attempt, which relies on the CA not being known yet.
  ca::ResetCertificate();
  ASSERT_TRUE(ca::AddCertificate(httpFront->caPem));
  ASSERT_TRUE(ca::AddCertificate(socksFront->caPem));
  ExpectFetch(*outbound::NewHttp(h).value(), "localhost");

  outbound::Socks5Option so;
  so.Name = "socks-tls";
  so.Server = "127.0.0.1";
  so.Port = socksFront->nginx->Port();
  so.TLS = true;
  // The server name is the server address; the certificate is checked for
  // another name.
  so.NameCertVerify = "proxy.test";
  ExpectFetch(*outbound::NewSocks5(so).value(), "");
  // With the override gone, the name checked is 127.0.0.1. The certificate covers only proxy.test,
  // so the dial fails although its CA is now trusted.
  so.NameCertVerify = "";
  auto wrongName = RunCo(io_, outbound::NewSocks5(so).value()->DialContext(
                                  Context::Background(), Dest("", net::IpAddr::V4(127, 0, 0, 1), nginx_->Port())));
  EXPECT_FALSE(wrongName);
  // The added certificates are process-wide and would otherwise stay trusted in tests that run
  // later.
  ca::ResetCertificate();
}

}  // namespace
}  // namespace bk
