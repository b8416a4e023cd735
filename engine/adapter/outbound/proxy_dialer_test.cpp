#include "engine/adapter/outbound/proxy_dialer.h"

#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/http.h"
#include "engine/common/net/test_util.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace bk::outbound {
namespace {

using net::testing::RunCo;
using namespace boost::asio::experimental::awaitable_operators;

// An outbound that records what it was asked to dial and dials directly.
class Recording final : public Base {
 public:
  Recording() : Base(opt()) {}
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override {
    seen = *m;
    co_return co_await direct_->DialContext(ctx, m);
  }
  constant::Metadata seen;

 private:
  static BaseOption opt() {
    BaseOption o;
    o.Name = "front";
    o.Type = constant::AdapterType::Socks5;
    return o;
  }
  std::shared_ptr<Direct> direct_ = NewDirect();
};

TEST(ProxyDialer, DialerProxyGoesThroughTheNamedOutboundAtDialTime) {
  boost::asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
  auto front = std::make_shared<Recording>();
  std::map<std::string, constant::ProxyAdapterPtr> table{{"front", front}};
  HttpOption o;
  o.Name = "behind";
  o.Server = "127.0.0.1";
  o.Port = l->Addr()->AddrPort()->Port();
  o.Basic.DialerProxy = "front";
  o.Basic.TunnelForAPI = [&table](const std::string& n) -> constant::ProxyAdapterPtr {
    auto it = table.find(n);
    return it == table.end() ? nullptr : it->second;
  };
  auto h = NewHttp(o).value();
  EXPECT_EQ(h->ProxyInfo().DialerProxy, "front");
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.test";
  m->DstPort = 443;

  auto serve = [](std::shared_ptr<net::TcpListener> l) -> net::awaitable<void> {
    auto c = (co_await l->Accept()).value();
    std::array<std::byte, 512> b{};
    (void)co_await c->Read(b);
    (void)co_await net::WriteAll(*c, net::testing::Bytes("HTTP/1.1 200 OK\r\n\r\n"));
  };
  auto conn = RunCo(io, [&]() -> net::awaitable<Result<constant::ConnPtr>> {
    co_return co_await (serve(l) && h->DialContext(Context::Background(), m));
  }());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ(front->seen.Type, constant::Type::INNER);
  EXPECT_EQ(front->seen.DstIP, net::IpAddr::V4(127, 0, 0, 1));
  EXPECT_EQ(front->seen.DstPort, o.Port);
  (void)(*conn)->Close();

  // A reload removed the outbound: every dial names it.
  table.clear();
  auto gone = RunCo(io, h->DialContext(Context::Background(), m));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), fmt::format("127.0.0.1:{} connect error: proxyName[front] not found", o.Port));

  auto pd = NewProxyDialer(front);
  auto bad = RunCo(io, pd->ListenPacket(Context::Background(), "tcp", "", net::AddrPort()));
  EXPECT_EQ(bad.error().Message(), "proxyDialer only support udp network, but got: tcp");
  (void)l->Close();
}

}  // namespace
}  // namespace bk::outbound
