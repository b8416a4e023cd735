// The Shadowsocks outbound against ss-server on loopback: TCP to nginx and
// UDP to dnsmasq for an AEAD and a stream method, through obfs-server in
// both modes, and UDP over TCP against an in-process server.
#include "engine/adapter/outbound/shadowsocks.h"

#include "engine/common/net/addr.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/test_util.h"
#include "engine/transport/shadowsocks/core/cipher.h"
#include "engine/transport/socks5/socks5.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace bk {
namespace {

namespace asio = boost::asio;
using net::awaitable;
using net::testing::RunCo;

const net::IpAddr kLoop = net::IpAddr::V4(127, 0, 0, 1);

constant::MetadataPtr Dest(const std::string& host, const net::IpAddr& ip, std::uint16_t port,
                           constant::NetWork nw = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = host;
  m->DstIP = ip;
  m->DstPort = port;
  m->NetWork = nw;
  return m;
}

std::string DnsQuery() {
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  q += std::string("\x04" "test" "\x07" "example" "\x00", 14);
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

class ShadowsocksOutboundE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(126);
    body_.resize(200 * 1024 + 3);
    for (auto& c : body_) c = static_cast<char>(rng());
    auto spec = support::NginxPeer();
    spec.files["www/big.bin"] = body_;
    auto p = support::Peer::Start(spec);
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = std::move(*p);
    support::PeerSpec dns;
    dns.name = "dnsmasq";
    dns.argv = {"dnsmasq", "-k", "-p", "{port}", "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                "--no-hosts", "--address=/test.example/10.1.2.3", "--user=root", "--pid-file={dir}/dnsmasq.pid",
                "--log-facility=-"};
    dns.ready = support::PeerSpec::Ready::kOutputContains;
    dns.ready_text = "started";
    auto d = support::Peer::Start(dns);
    ASSERT_TRUE(d) << d.error().Message();
    dns_ = std::move(*d);
  }

  static std::unique_ptr<support::Peer> SsServer(const std::string& method) {
    support::PeerSpec spec;
    spec.name = "ss-server " + method;
    spec.argv = {"ss-server", "-s", "127.0.0.1", "-p", "{port}", "-k", "pw", "-m", method, "-u", "-t", "10"};
    auto p = support::Peer::Start(spec);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }

  outbound::ShadowSocksOption Option(const std::string& method, std::uint16_t port) {
    outbound::ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = "pw";
    o.Cipher = method;
    o.UDP = true;
    return o;
  }

  void CheckTcp(outbound::ShadowSocks& ss) {
    auto conn = RunCo(io_, ss.DialContext(Context::Background(), Dest("localhost", {}, nginx_->Port())));
    ASSERT_TRUE(conn) << conn.error().Message();
    RunCo(io_, [&]() -> awaitable<void> {
      auto& c = **conn;
      (void)c.SetDeadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
      std::string req = "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n";
      EXPECT_TRUE(co_await net::WriteAll(c, Bytes(req)));
      std::string out;
      std::byte buf[16384];
      for (;;) {
        auto r = co_await c.Read(buf);
        if (!r) break;
        out.append(reinterpret_cast<char*>(buf), *r);
      }
      auto at = out.find("\r\n\r\n");
      EXPECT_NE(at, std::string::npos);
      if (at != std::string::npos) {
        EXPECT_TRUE(out.substr(at + 4) == body_) << out.size();
      }
      (void)c.Close();
    }());
  }

  void CheckUdp(outbound::ShadowSocks& ss) {
    const net::AddrPort dnsAddr(kLoop, dns_->Port());
    auto pc = RunCo(io_, ss.ListenPacketContext(Context::Background(),
                                                 Dest("", kLoop, dns_->Port(), constant::NetWork::UDP)));
    ASSERT_TRUE(pc) << pc.error().Message();
    RunCo(io_, [&]() -> awaitable<void> {
      auto q = DnsQuery();
      auto w = co_await (*pc)->WriteTo(Bytes(q), net::MakeUdpAddr(dnsAddr));
      EXPECT_TRUE(w) << (w ? "" : w.error().Message());
      (void)(*pc)->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      std::vector<std::byte> in(2048);
      auto got = co_await (*pc)->ReadFrom(in);
      EXPECT_TRUE(got) << (got ? "" : got.error().Message());
      if (!got) co_return;
      EXPECT_EQ(got->addr->String(), dnsAddr.String());
      EXPECT_GT(got->n, 16u);
      EXPECT_EQ(in[0], std::byte{0x12});
      EXPECT_EQ(std::to_integer<int>(in[got->n - 4]), 10);
    }());
    (void)(*pc)->Close();
  }

  asio::io_context io_;
  std::string body_;
  std::unique_ptr<support::Peer> nginx_, dns_;
};

TEST_F(ShadowsocksOutboundE2E, TcpAndUdpThroughSsServer) {
  for (std::string method : {"aes-128-gcm", "chacha20-ietf-poly1305", "aes-256-cfb"}) {
    SCOPED_TRACE(method);
    auto server = SsServer(method);
    ASSERT_TRUE(server);
    auto ss = outbound::NewShadowSocks(Option(method, server->Port()));
    ASSERT_TRUE(ss) << ss.error().Message();
    EXPECT_EQ((*ss)->Type(), constant::AdapterType::Shadowsocks);
    CheckTcp(**ss);
    CheckUdp(**ss);
  }
}

TEST_F(ShadowsocksOutboundE2E, ObfsPluginInBothModes) {
  auto server = SsServer("aes-256-gcm");
  ASSERT_TRUE(server);
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    support::PeerSpec spec;
    spec.name = "obfs-server " + mode;
    spec.argv = {"obfs-server", "-s", "127.0.0.1", "-p", "{port}", "--obfs", mode,
                 "-r", "127.0.0.1:" + std::to_string(server->Port())};
    auto obfs = support::Peer::Start(spec);
    ASSERT_TRUE(obfs) << obfs.error().Message();
    auto o = Option("aes-256-gcm", (*obfs)->Port());
    o.Plugin = "obfs";
    o.PluginOpts = {{"mode", mode}, {"host", "cdn.example"}};
    auto ss = outbound::NewShadowSocks(o);
    ASSERT_TRUE(ss) << ss.error().Message();
    CheckTcp(**ss);
  }
}

TEST(ShadowsocksOutboundTest, ConstructionErrors) {
  outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "2001:db8::1";
  o.Port = 8388;
  o.Password = "pw";
  o.Cipher = "aes-128-gcm";
  struct Case {
    std::function<void(outbound::ShadowSocksOption&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](auto& x) { x.Cipher = "AES-128-GCM"; }, "ss [2001:db8::1]:8388 cipher: AES-128-GCM initialize error: cipher not supported"},
      {[](auto& x) { x.Cipher = "2022-blake3-aes-128-gcm"; }, "ss [2001:db8::1]:8388 cipher: 2022-blake3-aes-128-gcm initialize error: method 2022-blake3-aes-128-gcm is unsupported in this build"},
      {[](auto& x) { x.Plugin = "obfs"; x.PluginOpts = {{"mode", "websocket"}}; }, "ss [2001:db8::1]:8388 obfs mode error: websocket"},
      {[](auto& x) { x.Plugin = "obfs"; }, "ss [2001:db8::1]:8388 obfs mode error: "},
      {[](auto& x) { x.Plugin = "v2ray-plugin"; }, "ss [2001:db8::1]:8388 initialize v2ray-plugin error: plug-in unsupported in this build"},
      {[](auto& x) { x.UDPOverTCPVersion = 3; }, "ss [2001:db8::1]:8388 unknown udp over tcp protocol version: 3"},
  };
  for (auto& c : cases) {
    auto x = o;
    c.edit(x);
    auto r = outbound::NewShadowSocks(x);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto ok = outbound::NewShadowSocks(o);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Addr(), "[2001:db8::1]:8388");
  EXPECT_EQ((*ok)->Option().UDPOverTCPVersion, 1);
  EXPECT_FALSE((*ok)->SupportUOT());
  auto other = o;
  other.Plugin = "something-else";
  EXPECT_TRUE(outbound::NewShadowSocks(other));
}

// A Shadowsocks server in the test: checks the UDP-over-TCP destination and
// the version 2 request header, then echoes one packet back.
awaitable<void> UotServer(std::shared_ptr<net::TcpListener> l, transport::shadowsocks::core::CipherPtr cipher,
                          std::string* seen) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto conn = cipher->StreamConn(*c);
  std::vector<std::uint8_t> addr(300);
  auto dest = co_await transport::socks5::ReadAddr(*conn, addr);
  if (!dest) co_return;
  *seen = transport::socks5::String(*dest);
  std::byte flag[1];
  (void)co_await net::ReadFull(*conn, flag);
  auto req = co_await transport::socks5::ReadAddr0(*conn);
  if (!req) co_return;
  // One packet: kind 0, IPv4, port, length, payload.
  std::byte head[1 + 4 + 2 + 2];
  if (!co_await net::ReadFull(*conn, head)) co_return;
  std::size_t n = static_cast<std::size_t>(head[7]) << 8 | static_cast<std::size_t>(head[8]);
  std::vector<std::byte> payload(n);
  if (!co_await net::ReadFull(*conn, payload)) co_return;
  std::vector<std::byte> reply(std::begin(head), std::end(head));
  reply.insert(reply.end(), payload.begin(), payload.end());
  (void)co_await net::WriteAll(*conn, reply);
}

TEST(ShadowsocksOutboundTest, UdpOverTcpVersion2) {
  asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), net::AddrPort(kLoop, 0)).value();
  auto port = l->Addr()->AddrPort()->Port();
  outbound::ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "pw";
  o.Cipher = "aes-128-gcm";
  o.UDP = true;
  o.UDPOverTCP = true;
  o.UDPOverTCPVersion = 2;
  auto ss = outbound::NewShadowSocks(o).value();
  EXPECT_TRUE(ss->SupportUOT());
  std::string seen;
  asio::co_spawn(io, UotServer(l, transport::shadowsocks::core::PickCipher("aes-128-gcm", {}, "pw").value(), &seen),
                 asio::detached);
  auto target = net::AddrPort(net::IpAddr::V4(10, 9, 8, 7), 53);
  RunCo(io, [&]() -> awaitable<void> {
    auto pc = co_await ss->ListenPacketContext(Context::Background(),
                                               Dest("", target.Addr(), target.Port(), constant::NetWork::UDP));
    EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
    if (!pc) co_return;
    (void)(*pc)->SetReadDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(co_await (*pc)->WriteTo(Bytes("ping"), net::MakeUdpAddr(target)));
    std::vector<std::byte> in(100);
    auto got = co_await (*pc)->ReadFrom(in);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    if (!got) co_return;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data()), got->n), "ping");
    EXPECT_EQ(got->addr->String(), "10.9.8.7:53");
    (void)(*pc)->Close();
  }());
  EXPECT_EQ(seen, std::string(outbound::kUoTMagicAddressV2) + ":0");
}

}  // namespace
}  // namespace bk
