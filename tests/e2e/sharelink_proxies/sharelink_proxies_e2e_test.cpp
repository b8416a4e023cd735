// HTTP and SOCKS share links, converted to proxy entries and built into
// outbounds by the kind table, carry a download from nginx through
// tinyproxy and dante-server on loopback.
#include "engine/adapter/parser.h"
#include "engine/common/convert/base64.h"
#include "engine/common/convert/converter.h"
#include "engine/common/net/test_util.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

namespace bk {
namespace {

using net::awaitable;
using net::testing::RunCo;

std::string RandomBody(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

awaitable<std::string> ReadToEnd(net::Conn& c) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) co_return out;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

class SharelinkProxiesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the peers drop privileges and need root";
    auto spec = support::NginxPeer();
    spec.files["www/blob.bin"] = body_;
    auto p = support::Peer::Start(spec);
    ASSERT_TRUE(p) << p.error().Message();
    nginx_ = std::move(*p);
  }

  void ExpectFetch(const structure::Value& entry) {
    auto proxy = adapter::ParseProxy(entry);
    ASSERT_TRUE(proxy) << proxy.error().Message();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "localhost";
    m->DstPort = nginx_->Port();
    auto conn = RunCo(io_, (*proxy)->DialContext(Context::Background(), m));
    ASSERT_TRUE(conn) << conn.error().Message();
    std::string resp = RunCo(io_, [&]() -> awaitable<std::string> {
      const std::string req = "GET /blob.bin HTTP/1.0\r\nHost: localhost\r\n\r\n";
      if (!co_await net::WriteAll(**conn, net::testing::Bytes(req))) co_return "";
      co_return co_await ReadToEnd(**conn);
    }());
    (void)(*conn)->Close();
    const auto at = resp.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << resp.substr(0, 200);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200")) << resp.substr(0, 100);
    EXPECT_TRUE(resp.substr(at + 4) == body_) << "body of " << resp.size() - at - 4 << " bytes";
  }

  boost::asio::io_context io_;
  const std::string body_ = RandomBody(1 << 20);
  std::unique_ptr<support::Peer> nginx_;
};

TEST_F(SharelinkProxiesE2E, HttpAndSocksLinksInABase64Body) {
  auto tinyproxy = support::Peer::Start(support::TinyproxyPeer("alice s3cret"));
  ASSERT_TRUE(tinyproxy) << tinyproxy.error().Message();
  auto dante = support::Peer::Start(support::DantePeer());
  ASSERT_TRUE(dante) << dante.error().Message();

  // Credentials in plain link form for one, base64 user information for the other.
  const std::string body = fmt::format(
      "http://alice:s3cret@127.0.0.1:{}#web\n"
      "socks5h://127.0.0.1:{}#sock\n"
      "http://{}@127.0.0.1:{}#web\n",
      (*tinyproxy)->Port(), (*dante)->Port(), convert::Base64Encode("alice:s3cret", false, true),
      (*tinyproxy)->Port());
  auto entries = convert::ConvertsV2Ray(convert::Base64Encode(body, false, true));
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Find("type")->AsString(), "http");
  EXPECT_EQ((*entries)[1].Find("type")->AsString(), "socks5");
  EXPECT_EQ((*entries)[2].Find("name")->AsString(), "web-01");
  EXPECT_EQ((*entries)[2].Find("username")->AsString(), "alice");
  for (const auto& e : *entries) {
    SCOPED_TRACE(e.Find("name")->AsString());
    ExpectFetch(e);
  }
}

TEST_F(SharelinkProxiesE2E, WrongPasswordFromALinkIsRefused) {
  auto tinyproxy = support::Peer::Start(support::TinyproxyPeer("alice s3cret"));
  ASSERT_TRUE(tinyproxy) << tinyproxy.error().Message();
  auto entries = convert::ConvertsV2Ray(fmt::format("http://alice:nope@127.0.0.1:{}#bad", (*tinyproxy)->Port()));
  ASSERT_TRUE(entries) << entries.error().Message();
  auto proxy = adapter::ParseProxy(entries->at(0));
  ASSERT_TRUE(proxy) << proxy.error().Message();
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "localhost";
  m->DstPort = nginx_->Port();
  auto conn = RunCo(io_, (*proxy)->DialContext(Context::Background(), m));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "can not connect remote err code: 401");
}

}  // namespace
}  // namespace bk
