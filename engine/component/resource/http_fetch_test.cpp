/*
 * Runs one fetch against a loopback server on the same io_context, checking both the request sent
 * and the response returned. The server coroutine stores the request head in a string that the
 * test inspects afterwards.
 */
#include "engine/component/resource/http_fetch.h"

#include "engine/common/net/test_util.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace bk::component::resource {
namespace {

namespace asio = boost::asio;

// Answers one request with an ETag and a body larger than the limit.
asio::awaitable<void> ServeOnce(std::shared_ptr<net::TcpListener> l, std::string* head) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::array<std::byte, 4096> b{};
  // The head may arrive in several reads, so it is collected until the blank line that ends it.
  while (head->find("\r\n\r\n") == std::string::npos) {
    auto n = co_await (*c)->Read(b);
    if (!n) co_return;
    head->append(reinterpret_cast<const char*>(b.data()), *n);
  }
  std::string body(5000, 'p');
  std::string out = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 5000\r\n\r\n" + body;
  (void)co_await net::WriteAll(**c, net::testing::Bytes(out));
  (void)(*c)->Close();
}

TEST(EngineHttpFetch, SendsTheHeadersAndKeepsTheBodyWithinTheLimit) {
  asio::io_context io;
  // Port 0 lets the system choose a free port; the URL below takes the real one from the listener.
  auto l = net::TcpListener::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
  std::string head;
  asio::co_spawn(io, ServeOnce(l, &head), asio::detached);
  HttpRequest req{"http://" + l->Addr()->String() + "/sub", {{"If-None-Match", {"\"v0\""}}}, "",
                  std::chrono::seconds(5), 1024};
  auto r = net::testing::RunCo(io, EngineHttpFetch(std::move(req)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_line, "200 OK");
  // The 5000-byte body is cut at the limit of 1024 and the fetch still succeeds.
  EXPECT_EQ(r->body.size(), 1024u);
  // The server sent "ETag"; the response stores it under the key "Etag".
  EXPECT_EQ(r->header["Etag"], std::vector<std::string>{"\"v1\""});
  EXPECT_NE(head.find("\r\nIf-None-Match: \"v0\"\r\n"), std::string::npos) << head;
  (void)l->Close();
}

}  // namespace
}  // namespace bk::component::resource
