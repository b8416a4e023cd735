// Our Shadowsocks codecs against shadowsocks-libev's ss-server on loopback:
// every method both sides know fetches a file from nginx over TCP and asks
// dnsmasq a question over UDP; simple-obfs's obfs-server sits in front in
// both of its modes.
#include "engine/common/net/addr.h"
#include "engine/common/net/packet/enhance.h"
#include "engine/common/net/packet/udp_conn.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/test_util.h"
#include "engine/transport/shadowsocks/core/cipher.h"
#include "engine/transport/simple-obfs/http.h"
#include "engine/transport/simple-obfs/tls.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace bk {
namespace {

namespace asio = boost::asio;
namespace ss = transport::shadowsocks::core;
using net::awaitable;
using net::testing::RunCo;

const net::IpAddr kLoop = net::IpAddr::V4(127, 0, 0, 1);

std::string RandomBody(std::size_t n) {
  std::mt19937 rng(26);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The SOCKS form of 127.0.0.1:port that leads every request and datagram.
std::string SocksV4(std::uint16_t port) {
  return std::string("\x01\x7f\x00\x00\x01", 5) + static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
}

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

support::PeerSpec SsServer(const std::string& method) {
  support::PeerSpec spec;
  spec.name = "ss-server " + method;
  spec.argv = {"ss-server", "-s", "127.0.0.1", "-p", "{port}", "-k", "test-password", "-m", method, "-u", "-t", "10"};
  return spec;
}

class ShadowsocksE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    body_ = new std::string(RandomBody(300 * 1024 + 17));
    auto spec = support::NginxPeer();
    spec.files["www/big.bin"] = *body_;
    auto p = support::Peer::Start(spec);
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = p->release();

    support::PeerSpec dns;
    dns.name = "dnsmasq";
    dns.argv = {"dnsmasq", "-k", "-p", "{port}", "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                "--no-hosts", "--address=/test.example/10.1.2.3", "--user=root", "--pid-file={dir}/dnsmasq.pid",
                "--log-facility=-"};
    dns.ready = support::PeerSpec::Ready::kOutputContains;
    dns.ready_text = "started";
    auto d = support::Peer::Start(dns);
    ASSERT_TRUE(d) << d.error().Message();
    dns_ = d->release();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dns_;
    delete body_;
  }

  // GET /big.bin through the wrapped connection; the body as received.
  static awaitable<std::string> Fetch(net::ConnPtr conn) {
    std::string req = SocksV4(nginx_->Port()) + "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n";
    auto w = co_await conn->Write(Bytes(req));
    EXPECT_TRUE(w) << (w ? "" : w.error().Message());
    std::string out;
    std::byte buf[20000];
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().Message();
        break;
      }
      out.append(reinterpret_cast<char*>(buf), *r);
    }
    (void)conn->Close();
    auto at = out.find("\r\n\r\n");
    co_return at == std::string::npos ? std::string() : out.substr(at + 4);
  }

  static awaitable<net::ConnPtr> Dial(std::uint16_t port) {
    auto c = co_await net::DialTcp(net::AddrPort(kLoop, port));
    EXPECT_TRUE(c);
    if (!c) co_return nullptr;
    (void)(*c)->SetDeadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    co_return *c;
  }

  static inline support::Peer* nginx_ = nullptr;
  static inline support::Peer* dns_ = nullptr;
  static inline std::string* body_ = nullptr;
};

std::string DnsQuery() {
  // id 0x1234, recursion desired, one question: test.example A IN.
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  q += std::string("\x04" "test" "\x07" "example" "\x00", 14);
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

TEST_F(ShadowsocksE2E, EveryMethodOverTcpAndUdp) {
  const char* methods[] = {"aes-128-gcm", "aes-192-gcm",  "aes-256-gcm",  "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305", "rc4-md5", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                           "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "chacha20", "chacha20-ietf"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    auto server = support::Peer::Start(SsServer(method));
    ASSERT_TRUE(server) << server.error().Message();
    auto cipher = ss::PickCipher(method, {}, "test-password");
    ASSERT_TRUE(cipher) << cipher.error().Message();
    asio::io_context io;
    const std::uint16_t port = (*server)->Port();
    RunCo(io, [&]() -> awaitable<void> {
      auto raw = co_await Dial(port);
      if (!raw) co_return;
      auto body = co_await Fetch((*cipher)->StreamConn(raw));
      EXPECT_TRUE(body == *body_) << "got " << body.size() << " bytes; " << (*server)->Describe();

      auto ex = co_await asio::this_coro::executor;
      auto udp = net::packet::UdpConn::Listen(ex, net::AddrPort(kLoop, 0));
      EXPECT_TRUE(udp);
      if (!udp) co_return;
      auto ssAddr = std::make_shared<net::UdpAddr>(net::AddrPort(kLoop, port));
      net::EnhancePacketConnPtr pc;
      auto enhanced = net::packet::NewEnhancePacketConn(*udp);
      if (auto sc = std::dynamic_pointer_cast<const ss::StreamCipher>(*cipher)) {
        pc = sc->PacketConn(enhanced, ssAddr);
      } else {
        pc = (*cipher)->PacketConn(enhanced);
      }
      (void)pc->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      std::string dgram = SocksV4(dns_->Port()) + DnsQuery();
      auto w = co_await pc->WriteTo(Bytes(dgram), ssAddr);
      EXPECT_TRUE(w) << (w ? "" : w.error().Message());
      auto got = co_await pc->WaitReadFrom();
      EXPECT_TRUE(got) << (got ? "" : got.error().Message()) << (*server)->Output();
      if (!got) co_return;
      auto view = got->data.View();
      EXPECT_GT(view.size(), 7u + 12);
      if (view.size() <= 19) co_return;
      EXPECT_EQ(view.substr(0, 7), SocksV4(dns_->Port()));
      auto answer = view.substr(7);
      EXPECT_EQ(answer.substr(0, 2), std::string("\x12\x34", 2));
      EXPECT_NE(answer.find(std::string("\x0a\x01\x02\x03", 4)), std::string::npos);
      (void)pc->Close();
    }());
  }
}

TEST_F(ShadowsocksE2E, BehindObfsServerInBothModes) {
  auto server = support::Peer::Start(SsServer("chacha20-ietf-poly1305"));
  ASSERT_TRUE(server) << server.error().Message();
  auto cipher = ss::PickCipher("chacha20-ietf-poly1305", {}, "test-password").value();
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    support::PeerSpec spec;
    spec.name = "obfs-server " + mode;
    spec.argv = {"obfs-server", "-s", "127.0.0.1", "-p", "{port}", "--obfs", mode,
                 "-r", "127.0.0.1:" + std::to_string((*server)->Port())};
    auto obfs = support::Peer::Start(spec);
    ASSERT_TRUE(obfs) << obfs.error().Message();
    const std::uint16_t port = (*obfs)->Port();
    asio::io_context io;
    RunCo(io, [&]() -> awaitable<void> {
      for (int round = 0; round < 2; ++round) {
        auto raw = co_await Dial(port);
        if (!raw) co_return;
        net::ConnPtr wrapped;
        if (mode == "http") {
          wrapped = transport::simple_obfs::NewHTTPObfs(raw, "cdn.example", std::to_string(port));
        } else {
          wrapped = transport::simple_obfs::NewTLSObfs(raw, "cdn.example");
        }
        auto body = co_await Fetch(cipher->StreamConn(wrapped));
        EXPECT_TRUE(body == *body_) << "got " << body.size() << " bytes; " << (*obfs)->Describe();
      }
    }());
  }
}

}  // namespace
}  // namespace bk
