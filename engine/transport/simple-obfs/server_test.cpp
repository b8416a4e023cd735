/*
 * Checks both disguises from two sides: whole conversations between the real client and server
 * classes over a loopback TCP pair, and single calls against an in-memory connection whose input
 * is scripted and whose writes are recorded. The conversations prove that both ends agree on the
 * framing, the single calls pin down errors and the exact shape of the writes.
 */
#include "engine/transport/simple-obfs/server.h"

#include "engine/common/net/test_util.h"
#include "engine/transport/shadowsocks/test_conn.h"
#include "engine/transport/simple-obfs/http.h"
#include "engine/transport/simple-obfs/tls.h"

#include <gtest/gtest.h>

namespace bk::transport::simple_obfs {
namespace {

using namespace shadowsocks::sstest;
namespace asio = boost::asio;

std::string Str(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Collects at least n bytes, and more if the last Read returns past n. An error ends the loop
// early, so a broken stream shows up as a short string in the comparison.
awaitable<std::string> ReadN(net::Conn& c, std::size_t n, std::size_t chunk) {
  std::string out;
  std::vector<std::byte> buf(chunk);
  while (out.size() < n) {
    auto r = co_await c.Read(buf);
    if (!r) break;
    out += Str(std::span(buf).first(*r));
  }
  co_return out;
}

// Client and server over a loopback pair, each way twice: the first
// message in the disguise, the second after it.
template <class MakeClient, class MakeServer>
void RoundTrip(MakeClient client_of, MakeServer server_of, std::size_t n) {
  asio::io_context io;
  // The coroutine reaches its captures through the temporary closure, which lives only until RunCo
  // returns, so RunCo has to finish the coroutine first.
  net::testing::RunCo(io, [&]() -> awaitable<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    net::ConnPtr client = client_of(a);
    net::ConnPtr server = server_of(b);
    auto up = Pattern(n), down = Pattern(n / 2 + 1);
    std::string sup = Str(up), sdown = Str(down);
    for (int i = 0; i < 2; ++i) {
      // Each Write is awaited before the peer starts to read, so a whole message has to fit in the
      // socket buffers; a much larger n could stall here.
      EXPECT_TRUE(co_await client->Write(up));
      // The 1000-byte chunk is smaller than a full record, which forces the leftover path: one
      // 16384-byte record takes many Reads.
      EXPECT_EQ(co_await ReadN(*server, up.size(), 1000), sup);
      EXPECT_TRUE(co_await server->Write(down));
      EXPECT_EQ(co_await ReadN(*client, down.size(), 777), sdown);
    }
    (void)client->Close();
    (void)server->Close();
  }());
}

TEST(ObfsServerTest, HttpRoundTrip) {
  for (std::size_t n : {5, 5000, 40000}) {
    RoundTrip([](net::ConnPtr c) -> net::ConnPtr { return NewHTTPObfs(c, "cdn.example", "8388"); },
              [](net::ConnPtr c) -> net::ConnPtr { return NewHTTPObfsServer(c); }, n);
  }
}

TEST(ObfsServerTest, TlsRoundTrip) {
  // With 40000 bytes the client sends three pieces of 16384, 16384 and 7232 bytes, the first of
  // them inside the hello.
  for (std::size_t n : {5, 5000, 40000}) {
    RoundTrip([](net::ConnPtr c) -> net::ConnPtr { return NewTLSObfs(c, "cdn.example"); },
              [](net::ConnPtr c) -> net::ConnPtr { return NewTLSObfsServer(c); }, n);
  }
}

// The first request has the wrong method, the second the right method but a lower-case "upgrade".
// Both end as a plain end of stream, while bytes that do not parse as HTTP give a different error.
TEST(ObfsServerTest, HttpServerTakesOnlyUpgradeGets) {
  for (std::string req : {"POST / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nContent-Length: 2\r\n\r\nhi",
                          "GET / HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nContent-Length: 2\r\n\r\nhi"}) {
    auto s = NewHTTPObfsServer(std::make_shared<MemConn>(B(req)));
    Bytes buf(100);
    auto r = RunCo(s->Read(buf));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrEOF()));
  }
  auto bad = NewHTTPObfsServer(std::make_shared<MemConn>(B("\x01\x02 not http\r\n\r\n")));
  Bytes buf(100);
  auto r = RunCo(bad->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrEOF()));
}

TEST(ObfsServerTest, ServerResponsesAreSeparateWrites) {
  auto mem = std::make_shared<MemConn>();
  auto s = NewHTTPObfsServer(mem);
  ASSERT_TRUE(RunCo(s->Write(B("data"))));
  ASSERT_EQ(mem->writes.size(), 2u);
  EXPECT_EQ(Str(mem->writes[0]).rfind("HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.", 0), 0u);
  EXPECT_EQ(Str(mem->writes[1]), "data");

  auto tmem = std::make_shared<MemConn>();
  auto t = NewTLSObfsServer(tmem);
  ASSERT_TRUE(RunCo(t->Write(Pattern(100))));
  // Hello and payload leave in one write. The 107 bytes in front match the client's first read,
  // which skips 105 bytes and then takes a two-byte length.
  EXPECT_EQ(tmem->Sizes(), (std::vector<std::size_t>{107 + 100}));
}

}  // namespace
}  // namespace bk::transport::simple_obfs
