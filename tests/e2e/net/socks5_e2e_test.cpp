// The SOCKS5 handshakes and the relay against real programs on loopback:
// curl through a small server made of the server handshake and the relay,
// and the client handshake against dante-server (CONNECT to nginx, UDP
// ASSOCIATE carrying a DNS query to dnsmasq).
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/test_util.h"
#include "engine/transport/socks5/socks5.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace bk {
namespace {

namespace asio = boost::asio;
namespace socks5 = transport::socks5;
using net::awaitable;

// The generator starts from the same seed on each run, so the body is reproducible. The cast keeps
// the low 8 bits of each number, so NUL, CR and LF bytes turn up too and a relay that mangles
// binary data would fail the comparison.
std::string RandomBody(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A path that cannot be opened gives an empty string, not an error, so the caller's size check is
// what reports a missing download.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A SOCKS5 server: handshake, dial, relay. Runs on its own thread.
class MiniSocksServer {
 public:
  // The listener is bound and the accept loop queued before the thread starts, so Port() is valid
  // once the constructor returns. Port 0 lets the system choose a free port. A null authenticator
  // is allowed and is handed to the handshake as it is.
  explicit MiniSocksServer(component::auth::AuthenticatorPtr auth) : auth_(std::move(auth)) {
    listener_ = net::TcpListener::Listen(io_.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The join must finish before the members are destroyed, because the thread is still inside
  // io_.run() until stop() takes effect. Destroying a thread that is still joinable would also
  // terminate the process.
  ~MiniSocksServer() {
    asio::post(io_, [this] { (void)listener_->Close(); });
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return listener_->Addr()->AddrPort()->Port(); }
  // Atomic because the server's thread increments it while the test thread reads it.
  std::atomic<int> handshake_failures{0};

 private:
  awaitable<void> AcceptLoop() {
    for (;;) {
      auto c = co_await listener_->Accept();
      if (!c) co_return;
      // Each connection gets a coroutine of its own, so a long relay does not hold up the next
      // accept.
      asio::co_spawn(io_, Serve(*c), asio::detached);
    }
  }
  awaitable<void> Serve(net::ConnPtr c) {
    auto req = co_await socks5::ServerHandshake(*c, auth_.get());
    // A valid handshake that asks for something other than CONNECT counts as a failure as well.
    if (!req || req->command != socks5::kCmdConnect) {
      handshake_failures++;
      (void)c->Close();
      co_return;
    }
    auto target = socks5::ToSocketAddr(req->target);
    net::IpAddr ip = target.Addr();
    // A target given by name has no valid IP, and this server does no DNS lookup: localhost is the
    // one name it maps, which is the host Url() uses.
    if (!ip.IsValid() && target.Fqdn() == "localhost") ip = net::IpAddr::V4(127, 0, 0, 1);
    auto out = co_await net::DialTcp(net::AddrPort(ip, target.Port()));
    if (!out) {
      (void)c->Close();
      co_return;
    }
    co_await net::Relay(c, *out);
  }

  asio::io_context io_;
  component::auth::AuthenticatorPtr auth_;
  std::shared_ptr<net::TcpListener> listener_;
  std::thread thread_;
};

// Starts a fresh nginx for each test, serving the random body as /big.bin.
class Socks5E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spec = support::NginxPeer();
    spec.files["www/big.bin"] = body_;
    auto p = support::Peer::Start(spec);
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = std::move(*p);
  }
  std::string Url() const { return "http://localhost:" + std::to_string(nginx_->Port()) + "/big.bin"; }

  // 3 << 20 is 3,145,728 bytes, so ReadToEnd with its 16,384-byte buffer needs at least 192 reads
  // and the transfer cannot pass in a single chunk.
  const std::string body_ = RandomBody(3 << 20);
  std::unique_ptr<support::Peer> nginx_;
};

TEST_F(Socks5E2E, CurlThroughServerHandshakeAndRelay) {
  auto dir = support::TempDir::Create("socks5").value();
  struct Case {
    bool auth;
    std::string user;
    bool ok;
  } cases[] = {{false, "", true}, {true, "alice:s3cret", true}, {true, "alice:wrong", false}};
  for (const auto& c : cases) {
    // A new server for each case starts the failure counter at zero, which is why the rejected
    // login can expect exactly 1.
    MiniSocksServer server(c.auth ? component::auth::NewAuthenticator({{"alice", "s3cret"}}) : nullptr);
    std::string out = dir->str() + "/out.bin";
    // Removes the previous case's download; otherwise a curl run that wrote nothing could still
    // match the expected body.
    std::remove(out.c_str());
    // With --socks5-hostname curl sends the name localhost to the proxy unresolved. Its own 20 s
    // limit is below the 30 s of RunCommand, so curl gives up first and its error text is kept.
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "20", "--socks5-hostname",
                                     "127.0.0.1:" + std::to_string(server.Port()), "-o", out, Url()};
    if (!c.user.empty()) {
      argv.push_back("--proxy-user");
      argv.push_back(c.user);
    }
    auto r = support::RunCommand(argv, support::Millis(30000));
    ASSERT_TRUE(r) << r.error().Message();
    if (c.ok) {
      EXPECT_EQ(r->exit_code, 0) << r->output;
      std::string got = ReadFile(out);
      EXPECT_EQ(got.size(), body_.size());
      EXPECT_TRUE(got == body_);
    } else {
      EXPECT_NE(r->exit_code, 0);
      EXPECT_EQ(server.handshake_failures.load(), 1);
    }
  }
}



// Any read error counts as the end of the stream, so a reset looks the same as a normal close;
// callers have to compare the content to notice a truncated reply.
awaitable<std::string> ReadToEnd(net::Conn& c) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) co_return out;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

TEST_F(Socks5E2E, ClientHandshakeAgainstDante) {
  if (geteuid() != 0) GTEST_SKIP() << "danted needs root for its privileged user";
  auto dante = support::Peer::Start(support::DantePeer());
  ASSERT_TRUE(dante) << dante.error().Message();
  auto dns_spec = support::PeerSpec{};
  dns_spec.name = "dnsmasq";
  // -k keeps dnsmasq in the foreground as the process started here, and the log goes to stderr,
  // where the ready text is looked for. The --address option fixes the answer that the end of this
  // test compares.
  dns_spec.argv = {"dnsmasq", "-k", "-p", "{port}", "--listen-address=127.0.0.1", "--bind-interfaces",
                   "--no-resolv", "--no-hosts", "--address=/test.example/10.1.2.3", "--user=root",
                   "--pid-file={dir}/dnsmasq.pid", "--log-facility=-"};
  dns_spec.ready = support::PeerSpec::Ready::kOutputContains;
  dns_spec.ready_text = "started";
  auto dns = support::Peer::Start(dns_spec);
  ASSERT_TRUE(dns) << dns.error().Message();

  asio::io_context io;
  const net::AddrPort proxy(net::IpAddr::V4(127, 0, 0, 1), (*dante)->Port());
  // The ASSERT macros use a plain return, which a coroutine does not allow, so each check here is
  // an EXPECT followed by co_return.
  net::testing::RunCo(io, [&]() -> awaitable<void> {
    // CONNECT to nginx.
    auto c = co_await net::DialTcp(proxy);
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto target = socks5::ParseAddr("127.0.0.1:" + std::to_string(nginx_->Port()));
    auto bound = co_await socks5::ClientHandshake(**c, target, socks5::kCmdConnect, nullptr);
    EXPECT_TRUE(bound) << (bound ? "" : bound.error().Message());
    if (!bound) co_return;
    // HTTP/1.0 without keep-alive makes nginx close the connection after the body, which is what
    // ends ReadToEnd.
    std::string req = "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n";
    EXPECT_TRUE(co_await net::WriteAll(**c, net::testing::Bytes(req)));
    std::string resp = co_await ReadToEnd(**c);
    auto at = resp.find("\r\n\r\n");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) {
      EXPECT_TRUE(resp.substr(at + 4) == body_);
    }

    // A refused CONNECT (nothing listens on port 1) is an error.
    auto c2 = co_await net::DialTcp(proxy);
    EXPECT_TRUE(c2);
    if (!c2) co_return;
    auto refused = co_await socks5::ClientHandshake(**c2, socks5::ParseAddr("127.0.0.1:1"), socks5::kCmdConnect, nullptr);
    EXPECT_FALSE(refused);
    if (!refused) {
      // The error type shows that the proxy answered with a refusal, as opposed to the connection
      // merely breaking.
      EXPECT_NE(refused.error().As<socks5::SocksError>(), nullptr) << refused.error().Message();
    }

    // UDP ASSOCIATE carrying a DNS query.
    auto ctl = co_await net::DialTcp(proxy);
    EXPECT_TRUE(ctl);
    if (!ctl) co_return;
    // The UDP socket is bound first because its local address goes into the ASSOCIATE request. The
    // association lasts only as long as its TCP connection, so ctl stays open until the reply has
    // been checked.
    auto udp = net::packet::UdpConn::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    auto relay = co_await socks5::ClientHandshake(**ctl, socks5::ParseAddrToSocksAddr(udp->LocalAddr().get()),
                                                  socks5::kCmdUDPAssociate, nullptr);
    EXPECT_TRUE(relay) << (relay ? "" : relay.error().Message());
    if (!relay) co_return;
    // Datagrams go to the address returned in the handshake reply, which need not be the proxy's
    // TCP port.
    auto relay_addr = socks5::ToSocketAddr(*relay);
    std::vector<std::uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 4, 't', 'e', 's', 't',
                                       7,    'e',  'x',  'a',  'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    auto dst = socks5::AddrFromStdAddrPort(net::IpAddr::V4(127, 0, 0, 1), (*dns)->Port());
    auto pkt = socks5::EncodeUDPPacket(dst, query).value();
    EXPECT_TRUE(co_await udp->WriteTo(std::as_bytes(std::span(pkt)), net::MakeUdpAddr(relay_addr.AddrPort())));
    // A lost datagram would otherwise leave ReadFrom waiting forever.
    EXPECT_TRUE(udp->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10)));
    std::vector<std::byte> in(2048);
    auto got = co_await udp->ReadFrom(in);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    if (!got) co_return;
    auto dec = socks5::DecodeUDPPacket(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), got->n));
    EXPECT_TRUE(dec);
    if (!dec) co_return;
    // The header of a relayed reply names the sender, so it must be dnsmasq's address and not the
    // relay's.
    EXPECT_EQ(socks5::String(dec->addr), "127.0.0.1:" + std::to_string((*dns)->Port()));
    auto& p = dec->payload;
    EXPECT_GE(p.size(), 4u);
    // A DNS reply repeats the query's two-byte id, so these bytes tie the answer to this query.
    EXPECT_EQ(p[0], 0x12);
    EXPECT_EQ(p[1], 0x34);
    std::vector<std::uint8_t> tail(p.end() - 4, p.end());
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{10, 1, 2, 3}));
    (void)(*ctl)->Close();
  }());
}

TEST_F(Socks5E2E, ClientHandshakeWithUsersAgainstDante) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  auto spec = support::DanteUsersPeer("bkuser", "s3cret");
  ASSERT_TRUE(spec) << spec.error().Message();
  auto dante = support::Peer::Start(*spec);
  ASSERT_TRUE(dante) << dante.error().Message();
  asio::io_context io;
  const net::AddrPort proxy(net::IpAddr::V4(127, 0, 0, 1), (*dante)->Port());
  net::testing::RunCo(io, [&]() -> awaitable<void> {
    auto target = socks5::ParseAddr("127.0.0.1:" + std::to_string(nginx_->Port()));
    for (bool good : {true, false}) {
      // A SOCKS5 connection carries one handshake, so each password is tried on a new connection.
      auto c = co_await net::DialTcp(proxy);
      EXPECT_TRUE(c);
      if (!c) co_return;
      socks5::ClientCredentials creds{"bkuser", good ? "s3cret" : "wrong"};
      auto bound = co_await socks5::ClientHandshake(**c, target, socks5::kCmdConnect, &creds);
      if (!good) {
        // Checking for this particular error keeps a dropped connection or another refusal from
        // passing as a rejected password.
        EXPECT_TRUE(!bound && bound.error().Is(socks5::ErrRejectedPassword()));
        continue;
      }
      EXPECT_TRUE(bound) << (bound ? "" : bound.error().Message());
      if (!bound) co_return;
      std::string req = "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n";
      EXPECT_TRUE(co_await net::WriteAll(**c, net::testing::Bytes(req)));
      std::string resp = co_await ReadToEnd(**c);
      auto at = resp.find("\r\n\r\n");
      EXPECT_TRUE(at != std::string::npos && resp.substr(at + 4) == body_);
    }
  }());
}

}  // namespace
}  // namespace bk
