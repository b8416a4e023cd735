/*
 * Tests HttpRequest against small servers on loopback addresses that run on the same io_context as
 * the client. Each Server records the request heads it receives and answers with canned text, so a
 * test checks both the returned Response and the bytes that were sent. Do drives the context until
 * one request has finished. The user agent and the inner dialer are process-wide, so what a test
 * sets there outlives it unless it is put back.
 */
#include "engine/component/http/http.h"

#include "engine/common/net/test_util.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::http {
namespace {

namespace asio = boost::asio;
using net::testing::RunCo;
using namespace asio::experimental::awaitable_operators;

// Serves requests one per connection: every request head is recorded and
// answered by the reply function.
struct Server {
  // Port 0 lets the system choose a free port, which Url then reads back from the listener. The
  // accept loop makes progress only while a test runs io.
  explicit Server(asio::io_context& io, const char* ip, std::function<std::string(const std::string&)> reply)
      : reply_(std::move(reply)) {
    l = net::TcpListener::Listen(io.get_executor(), net::AddrPort(net::IpAddr::Parse(ip).value(), 0)).value();
    asio::co_spawn(io, Loop(), asio::detached);
  }
  ~Server() { (void)l->Close(); }
  std::string Url(const std::string& path) const { return "http://" + l->Addr()->String() + path; }

  // Serves one connection at a time, so the index in heads is the order of the connections. Only
  // the head is awaited; a request body would not be read on purpose, and the requests here have
  // none.
  net::awaitable<void> Loop() {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      std::string head;
      std::array<std::byte, 2048> b{};
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = co_await (*c)->Read(b);
        // A connection that ends early is still recorded and answered with whatever part of the
        // head arrived.
        if (!n) break;
        head.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      heads.push_back(head);
      std::string out = reply_(head);
      (void)co_await net::WriteAll(**c, net::testing::Bytes(out));
      (void)(*c)->Close();
    }
  }
  std::shared_ptr<net::TcpListener> l;
  std::vector<std::string> heads;
  std::function<std::string(const std::string&)> reply_;
};

// Runs the request while the servers' accept loops go on.
Result<Response> Do(asio::io_context& io, std::string url, Header h = {}, std::string method = "get") {
  std::optional<Result<Response>> out;
  asio::co_spawn(io, HttpRequest(Context::Background(), url, method, h, std::nullopt),
                 [&](std::exception_ptr, Result<Response> r) { out.emplace(std::move(r)); });
  // Clears a stopped state that an earlier run may have left, in which run_one would return at
  // once.
  io.restart();
  // Steps one handler at a time because the accept loops always have work pending, so io.run()
  // would not return after the response.
  while (!out && io.run_one()) {
  }
  return std::move(*out);
}

TEST(HttpRequest, HeadersAuthorizationAndUserAgent) {
  asio::io_context io;
  Server s(io, "127.0.0.1", [](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Test: a\r\n\r\nhello");
  });
  SetUserAgent("engine-ua/1");
  auto url = s.Url("/file?x=1");
  // Puts the userinfo right behind "//". The "%40" stands for "@" and must be decoded before the
  // Base64 step, so the header encodes "alice:s@cret".
  url.insert(url.find("//") + 2, "alice:s%40cret@");
  auto r = Do(io, url, {{"x-custom", {"1", "2"}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Status, "200 OK");
  EXPECT_EQ(r->Body, "hello");
  EXPECT_EQ(r->Headers["X-Test"], std::vector<std::string>{"a"});
  const auto& head = s.heads.at(0);
  // The target holds the path and the query but nothing of the userinfo.
  EXPECT_TRUE(head.starts_with("GET /file?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Basic YWxpY2U6c0BjcmV0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: engine-ua/1\r\n"), std::string::npos);
  // Both values go out as separate lines, in order, under the canonical name.
  EXPECT_NE(head.find("\r\nX-Custom: 1\r\nX-Custom: 2\r\n"), std::string::npos);

  // Any letter case of the name suppresses the process-wide agent.
  ASSERT_TRUE(Do(io, s.Url("/"), {{"user-AGENT", {"mine"}}}));
  EXPECT_NE(s.heads.at(1).find("\r\nUser-Agent: mine\r\n"), std::string::npos);
  EXPECT_EQ(s.heads.at(1).find("engine-ua"), std::string::npos);

  // The explicit length 3 keeps the NUL inside the value; a plain literal would end at "a".
  for (auto bad : std::vector<Header>{{{"X-Evil", {"a\r\nInjected: 1"}}}, {{"Bad\nName", {"v"}}}, {{"X-Nul", {std::string("a\0b", 3)}}}}) {
    EXPECT_FALSE(Do(io, s.Url("/"), bad));
  }
  // Still the two earlier requests: the bad headers were refused before any connection was opened.
  EXPECT_EQ(s.heads.size(), 2u);
  EXPECT_FALSE(Do(io, "ftp://example.test/"));
}

TEST(HttpRequest, RedirectsDropCredentialsWhenLeavingTheHost) {
  asio::io_context io;
  Server other(io, "127.0.0.2", [](const std::string&) {
    // One chunk of three bytes and the closing empty chunk, so the decoded body is "end".
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nend\r\n0\r\n\r\n");
  });
  std::string final = other.Url("/final");
  Server first(io, "127.0.0.1", [&](const std::string& head) {
    // A relative Location, resolved against the current URL, leads back to this server. The space
    // after "/same" makes the whole path match.
    if (head.starts_with("GET /same ")) return std::string("HTTP/1.1 302 Found\r\nLocation: /away\r\nContent-Length: 0\r\n\r\n");
    return "HTTP/1.1 301 Moved\r\nLocation: " + final + "\r\nContent-Length: 0\r\n\r\n";
  });
  auto r = Do(io, first.Url("/same"), {{"Authorization", {"Bearer t"}}, {"Cookie", {"a=b"}}, {"X-Keep", {"1"}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "end");
  EXPECT_EQ(r->URL, final);
  ASSERT_EQ(first.heads.size(), 2u);
  // Same host: everything is sent again.
  EXPECT_NE(first.heads[1].find("Authorization: Bearer t"), std::string::npos);
  EXPECT_NE(first.heads[1].find("Cookie: a=b"), std::string::npos);
  ASSERT_EQ(other.heads.size(), 1u);
  EXPECT_EQ(other.heads[0].find("Authorization"), std::string::npos) << other.heads[0];
  EXPECT_EQ(other.heads[0].find("Cookie"), std::string::npos);
  // Ordinary headers survive the change of host.
  EXPECT_NE(other.heads[0].find("X-Keep: 1"), std::string::npos);

  // Each answer redirects again, so the request ends at the redirect limit instead of running on.
  Server loop(io, "127.0.0.1", [](const std::string&) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
  });
  auto endless = Do(io, loop.Url("/"));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(), "stopped after 10 redirects");
}

TEST(HttpRequest, InnerConnectionFirstDirectWhenRefused) {
  asio::io_context io;
  // A 204 has no body, so the parser is done at the blank line although no length is given.
  Server s(io, "127.0.0.1", [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
  std::vector<std::string> asked;
  // Records what it is asked for and then fails, so the 204 can only arrive over the direct
  // connection.
  SetInnerDialer([&](const std::string& address, const std::string& special) -> Result<net::ConnPtr> {
    asked.push_back(address + " " + special);
    return Fail("tunnel uninitialized");
  });
  std::optional<Result<Response>> out;
  asio::co_spawn(io, HttpRequest(Context::Background(), s.Url("/"), "GET", {}, std::nullopt, {WithSpecialProxy("px")}),
                 [&](std::exception_ptr, Result<Response> r) { out.emplace(std::move(r)); });
  io.restart();
  while (!out && io.run_one()) {
  }
  // The dialer refers to the local vector, so it must be gone before the test ends. It is removed
  // ahead of the assertions because a failed ASSERT returns at once.
  SetInnerDialer(nullptr);
  ASSERT_TRUE(*out) << out->error().Message();
  EXPECT_EQ((*out)->StatusCode, 204);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], s.l->Addr()->String() + " px");
}

// The client hangs up long before the 200 KiB are read. The server ignores the result of its write
// and accepts again, which lets the last line fetch the whole body from it.
TEST(HttpRequest, ABodyLimitStopsReadingThere) {
  asio::io_context io;
  const std::string big(200 * 1024, 'x');
  Server s(io, "127.0.0.1", [&](const std::string&) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
  });
  std::optional<Result<Response>> out;
  asio::co_spawn(io, HttpRequest(Context::Background(), s.Url("/big"), "GET", {}, std::nullopt, {WithBodyLimit(1000)}),
                 [&](std::exception_ptr, Result<Response> r) { out.emplace(std::move(r)); });
  io.restart();
  while (!out && io.run_one()) {
  }
  ASSERT_TRUE(*out) << out->error().Message();
  EXPECT_EQ((*out)->StatusCode, 200);
  EXPECT_EQ((*out)->Body, big.substr(0, 1000));
  EXPECT_EQ(Do(io, s.Url("/big"))->Body.size(), big.size());
}

TEST(HttpRequest, CanonicalNames) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("USER-AGENT"), "User-Agent");
  EXPECT_EQ(CanonicalHeaderKey("x-a-b"), "X-A-B");
}

}  // namespace
}  // namespace bk::http
