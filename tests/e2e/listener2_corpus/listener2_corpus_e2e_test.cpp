// A corpus of proxy requests replayed against our HTTP listener and
// against tinyproxy, both in front of one nginx on loopback: status codes
// and bodies must agree.
#include "engine/adapter/inbound/listen_config.h"
#include "engine/listener/http/server.h"
#include "engine/listener/testing/fake_tunnel.h"
#include "engine/listener/testing/raw_client.h"
#include "tests/support/peer.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace bk::listener {
namespace {

namespace asio = boost::asio;

// Each corpus entry is a raw request that Exchange sends unchanged to both proxies, cutting the
// answers into a status and a body for comparison. Other headers are not compared, since two
// proxies may well add different ones. The listener passes its connections to a FakeTunnel, which
// has to carry them on to nginx; the "get" entry proves that with fixed values.
struct Reply {
  std::string status;  // "HTTP/1.x NNN" without the version
  std::string body;
};

// Sends one request (the connection closes after it) and splits the answer.
Reply Exchange(std::uint16_t port, const std::string& request) {
  testing::RawClient c(port);
  // A failed connect or send becomes a status text of its own, which cannot equal a real status
  // code.
  if (!c.Connected() || !c.Send(request)) return {"no connection", ""};
  std::string all = c.Read(1 << 20, 3000);
  Reply r;
  auto line_end = all.find("\r\n");
  // Without a line end find gives npos, and substr then takes the whole answer.
  auto first = all.substr(0, line_end);
  auto sp = first.find(' ');
  // "HTTP/1.1 404 Not Found" yields "404". The version is dropped so that proxies that speak
  // different ones can still agree.
  r.status = sp == std::string::npos ? first : first.substr(sp + 1, 3);
  auto head_end = all.find("\r\n\r\n");
  // The 4 skips the blank line itself. The body stays as received, with chunked framing left in;
  // without a blank line it stays empty.
  if (head_end != std::string::npos) r.body = all.substr(head_end + 4);
  return r;
}

TEST(HttpCorpusE2E, SameAnswersAsTinyproxy) {
  auto nginx = support::Peer::Start(support::NginxPeer("hello from nginx\n"));
  ASSERT_TRUE(nginx) << nginx.error().Message();
  auto tiny = support::Peer::Start(support::TinyproxyPeer());
  ASSERT_TRUE(tiny) << tiny.error().Message();

  auto tunnel = std::make_shared<testing::FakeTunnel>();
  auto work = [tunnel]() -> net::awaitable<Result<http::ListenerPtr>> {
    co_return co_await http::New("127.0.0.1:0", tunnel);
  };
  // work is handed over as a function object, not called here: co_spawn keeps it, and the tunnel
  // it captured, alive until the coroutine ends. get() then blocks until the listener is ready.
  auto l = asio::co_spawn(async::Runtime::Default().NextExecutor(), std::move(work), asio::use_future).get();
  ASSERT_TRUE(l) << l.error().Message();
  // The listener was asked for port 0, so the real port has to be read back from its address.
  const auto ours = net::AddrPort::Parse((*l)->Address())->Port();

  const auto host = fmt::format("127.0.0.1:{}", (*nginx)->Port());
  // Every request makes the server close afterwards; HTTP/1.0 does so by default and needs no
  // Connection header. The posts need not succeed at nginx, they only have to bring back the same
  // answer through both proxies.
  const std::vector<std::pair<std::string, std::string>> corpus = {
      {"get", fmt::format("GET http://{0}/ HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n", host)},
      {"get 1.0", fmt::format("GET http://{0}/ HTTP/1.0\r\nHost: {0}\r\n\r\n", host)},
      {"missing", fmt::format("GET http://{0}/nothing-here HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n", host)},
      {"query", fmt::format("GET http://{0}/index.html?a=1&b=%20 HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n",
                            host)},
      {"post", fmt::format("POST http://{0}/ HTTP/1.1\r\nHost: {0}\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
                           "hello",
                           host)},
      {"chunked post",
       fmt::format("POST http://{0}/ HTTP/1.1\r\nHost: {0}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                   "5\r\nhello\r\n0\r\n\r\n",
                   host)},
      {"dot segments", fmt::format("GET http://{0}/a/../index.html HTTP/1.1\r\nHost: {0}\r\nConnection: close\r\n\r\n",
                                   host)},
  };
  for (const auto& [name, request] : corpus) {
    auto a = Exchange(ours, request);
    auto b = Exchange((*tiny)->Port(), request);
    EXPECT_EQ(a.status, b.status) << name;
    EXPECT_EQ(a.body, b.body) << name;
    // Equal answers could also mean that both sides failed alike, so two entries are pinned to
    // fixed values.
    if (name == "get") {
      // The corpus really reached nginx through both.
      EXPECT_EQ(a.status, "200");
      EXPECT_EQ(a.body, "hello from nginx\n");
    }
    if (name == "missing") {
      EXPECT_EQ(a.status, "404");
    }
  }
  (void)(*l)->Close();
}

}  // namespace
}  // namespace bk::listener
