// DNS over HTTP/1.1 against a small in-process server on loopback: plain
// "http" URLs, id handling, connection reuse, status and body errors.
#include "engine/dns/doh_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace dnsmsg;
using namespace std::chrono_literals;

// Accepts only the URL-safe alphabet without padding: any other character, '=' included, makes the
// whole result empty. Each character adds six bits to acc, and a byte is taken from the top as
// soon as eight are waiting. For "AAAB" the count goes 6, 12 (byte out, 4 left), 10 (byte out, 2
// left), 8 (byte out, 0 left), giving 0, 0, 1.
std::vector<std::uint8_t> Base64UrlDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return {};
    // Bits already written out stay in acc and shift off its top. That is harmless, since acc is
    // unsigned and the cast below keeps just the low eight bits after the shift.
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Fewer than eight leftover bits are dropped: two characters carry 12 bits, which make one byte
  // and four filler bits.
  return out;
}

// Answers GET /dns-query with one A record; "/missing" gives 404, "/junk"
// a body that is no DNS message.
struct Server {
  asio::io_context& io;
  // Port 0 lets the system choose a free port, which Port() reports. io has to be declared before
  // the acceptor because this initializer uses it.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  int accepted = 0;
  std::vector<std::string> targets;
  std::vector<std::uint16_t> ids;
  // The explicit length 8 covers the six characters of the tag, the control byte and the quote.
  // With the padding the body is 1008 bytes, long enough to show whether an error message cuts it.
  std::string junk = std::string("<html>\x01\"", 8) + std::string(1000, 'x');

  // Accepting starts once the io_context is run. The coroutines use this object's members, so the
  // server has to stay in place while they are running.
  explicit Server(asio::io_context& i) : io(i) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  std::uint16_t Port() const { return acceptor.local_endpoint().port(); }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counts connections, not requests, so the tests can tell reuse from a new dial.
      ++accepted;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    // Kept outside the loop because a read may take in bytes beyond the current request; they
    // belong to the next one on the same connection. The request itself is new on each pass, so no
    // body or header carries over.
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string target(req.target());
      targets.push_back(target);
      // The 11 means HTTP/1.1, whose connections persist by default, so the loop can serve several
      // requests on one socket.
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/dns-message");
      auto q = target.find("?dns=");
      if (target.starts_with("/missing")) {
        res.result(http::status::not_found);
      } else if (target.starts_with("/junk")) {
        res.body() = junk;
      } else if (q != std::string::npos) {
        // Skips the five characters of "?dns=" and takes everything after them as the encoded
        // query.
        auto wire = Base64UrlDecode(std::string_view(target).substr(q + 5));
        auto m = Message::Unpack(wire);
        // An undecodable query ends the coroutine, which closes the socket without a response.
        if (!m) co_return;
        // Records the id as it came over the wire, before the client puts the caller's id back
        // into the answer.
        ids.push_back(m->header.id);
        Message r = m->Reply();
        r.answer.push_back(RR::MakeA(m->question[0].name, 60, {192, 0, 2, 7}));
        auto packed = r.Pack();
        res.body().assign(packed->begin(), packed->end());
      }
      // Sets Content-Length from the body, so the client can find the end of the response, even
      // the empty 404, while the connection stays open.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
};

// The fixture runs client and server on one io_context and one thread, so the counters need no
// locking. The destructor body runs before the members go, giving pending handlers 50 ms while the
// server still exists.
struct DohTest : ::testing::Test {
  asio::io_context io;
  Server server{io};
  ~DohTest() override { io.run_for(50ms); }

  std::shared_ptr<DohClient> Make(const std::string& path, std::map<std::string, std::string> params = {}) {
    return std::make_shared<DohClient>(fmt::format("http://127.0.0.1:{}{}", server.Port(), path),
                                       NewPlainDnsDialer(), false, params);
  }
  // Turns the coroutine into a blocking call by running the shared io_context in 10 ms slices
  // until the callback fills out, for at most 500 slices, about five seconds. restart() comes
  // first because a context that has stopped would return from run_for at once.
  Result<Message> Ask(DohClient& c, const Message& q, ContextPtr ctx = Context::Background()) {
    io.restart();
    std::optional<Result<Message>> out;
    asio::co_spawn(io, c.ExchangeContext(ctx, q), [&](std::exception_ptr e, Result<Message> r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    for (int i = 0; i < 500 && !out; ++i) io.run_for(10ms);
    if (!out) return Fail("no answer in time");
    return std::move(*out);
  }
};

TEST_F(DohTest, PlainHttpSendsIdZeroAndReusesTheConnection) {
  auto c = Make("/dns-query?old=1");
  EXPECT_EQ(c->Address(), fmt::format("http://127.0.0.1:{}/dns-query?old=1", server.Port()));
  EXPECT_EQ(c->HttpVersions(), (std::vector<std::string>{"http/1.1", "h2"}));
  // Two different ids show that each caller gets its own back although both queries go out with id
  // 0.
  for (std::uint16_t id : {std::uint16_t{4321}, std::uint16_t{77}}) {
    Message q = Message::Query("a.example.test", type::kA, id);
    auto r = Ask(*c, q);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->header.id, id);
    EXPECT_EQ(q.header.id, id);
    ASSERT_EQ(r->answer.size(), 1u);
  }
  EXPECT_EQ(server.ids, (std::vector<std::uint16_t>{0, 0}));
  ASSERT_EQ(server.targets.size(), 2u);
  // The URL's own query string is replaced.
  EXPECT_TRUE(server.targets[0].starts_with("/dns-query?dns=")) << server.targets[0];
  // The first and last '=' being the same one leaves only that of "?dns=", which also rules out a
  // leftover "old=1".
  EXPECT_EQ(server.targets[0].find('='), server.targets[0].rfind('=')) << "no padding";
  EXPECT_EQ(server.accepted, 1);
  EXPECT_EQ(c->Dials(), 1);

  // Dropping the connection makes the next request dial, so the count goes from 1 to 2.
  c->ResetConnection();
  ASSERT_TRUE(Ask(*c, Message::Query("b.example.test", type::kA, 1)));
  EXPECT_EQ(c->Dials(), 2);
}

TEST_F(DohTest, BadStatusAndBadBodyRebuildTheClient) {
  std::string base = fmt::format("http://127.0.0.1:{}", server.Port());
  auto c = Make("/missing");
  auto r = Ask(*c, Message::Query("a.example.test", type::kA, 9));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("expected status 200, got 404 from " + base + "/missing?dns="))
      << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(" (resErr:<nil>)")) << r.error().Message();
  // The rebuilt client dials anew.
  ASSERT_FALSE(Ask(*c, Message::Query("a.example.test", type::kA, 9)));
  // One dial for each failed request: the connection is not reused after a 404, although the
  // server would have kept it open.
  EXPECT_EQ(c->Dials(), 2);

  auto j = Make("/junk");
  r = Ask(*j, Message::Query("a.example.test", type::kA, 9));
  ASSERT_FALSE(r);
  const std::string& msg = r.error().Message();
  EXPECT_NE(msg.find("unpacking response from " + base + "/junk?dns="), std::string::npos) << msg;
  // Quoted and cut: control bytes escaped, not the whole kilobyte.
  EXPECT_NE(msg.find(R"(body is "<html>\x01\"xxx)"), std::string::npos) << msg;
  EXPECT_LT(msg.size(), 600u);
}

TEST_F(DohTest, ConfigurationErrors) {
  // HTTP/3 alone cannot be served without QUIC.
  auto h3 = std::make_shared<DohClient>("https://127.0.0.1:1/dns-query", NewPlainDnsDialer(), false,
                                        std::map<std::string, std::string>{{"h3", "true"}});
  // The "h3" parameter narrows the list to HTTP/3, while the prefer flag further down adds it
  // after the other two.
  EXPECT_EQ(h3->HttpVersions(), (std::vector<std::string>{"h3"}));
  auto r = Ask(*h3, Message::Query("a.example.test", type::kA, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to init http client: [https://127.0.0.1:1/dns-query] initializing http transport: HTTP1/1 and "
            "HTTP2 are not supported by this upstream");

  auto prefer = std::make_shared<DohClient>("https://127.0.0.1:1/q", NewPlainDnsDialer(), true,
                                            std::map<std::string, std::string>{});
  EXPECT_EQ(prefer->HttpVersions(), (std::vector<std::string>{"http/1.1", "h2", "h3"}));

  // Nothing listens: the dial error is wrapped and the caller's id kept.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port has to be read while the acceptor is open. Closing it then leaves a port number that
  // was just free and has no listener.
  auto port = closed.local_endpoint().port();
  closed.close();
  auto dead = std::make_shared<DohClient>(fmt::format("http://127.0.0.1:{}/q", port), NewPlainDnsDialer(), false,
                                          std::map<std::string, std::string>{});
  r = Ask(*dead, Message::Query("a.example.test", type::kA, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(fmt::format("requesting http://127.0.0.1:{}/q?dns=", port)))
      << r.error().Message();
}

TEST_F(DohTest, CancelledCallerKeepsTheClient) {
  auto c = Make("/dns-query");
  // A successful exchange first, so that a working client exists before the cancelled call.
  ASSERT_TRUE(Ask(*c, Message::Query("a.example.test", type::kA, 1)));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = Ask(*c, Message::Query("a.example.test", type::kA, 2), ctx);
  ASSERT_FALSE(r);
  // Failures that rebuild the client carry a "resErr" note, as the bad status test shows, so its
  // absence means the client was left alone.
  EXPECT_EQ(r.error().Message().find("resErr"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace bk::dns
