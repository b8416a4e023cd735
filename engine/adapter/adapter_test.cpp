/*
 * Runs the latency test against a small HTTP server on loopback and checks the delay returned, the
 * records kept and the JSON. Time is a fake clock that moves only when the adapter dials and when
 * the server has read a request, so a delay is exactly the sum of the two. Client and server are
 * coroutines on one io_context, driven by the test's own thread while it waits for a result. No
 * locking is therefore needed between a test and the counters it reads.
 */
#include "engine/adapter/adapter.h"

#include "engine/adapter/outbound/base.h"
#include "engine/common/net/deadline/pipe_deadline.h"
#include "engine/common/net/test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bk::adapter {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs task until it finishes while the stub server's accept loop goes on.
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // Rethrown here, the exception leaves run_one() and reaches the test.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // A context that ran out of work in an earlier call is stopped, and run_one() would return at
  // once without this.
  io.restart();
  // Goes one handler at a time: the accept loop waits without end, so run() would not return while
  // the server is open.
  while (!out && io.run_one()) {
  }
  return std::move(*out);
}

// An HTTP server on loopback that answers each request with a fixed
// status and moves the fake clock, so delays are exact. Its tasks keep the
// state they use, so the server may go while they still wind down.
class StubServer {
 public:
  StubServer(asio::io_context& io, int status, Duration perRequest, bool closeAfterFirst)
      : st_(std::make_shared<State>(State{status, perRequest, closeAfterFirst, 0, {}})) {
    // Port 0 lets the system pick a free port, which is read back below for the URLs.
    listener_ = net::TcpListener::Listen(io.get_executor(), net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), 0)).value();
    port_ = listener_->Addr()->AddrPort()->Port();
    asio::co_spawn(io, serve(listener_, st_), asio::detached);
  }
  // Closing makes the pending Accept fail, and that is how serve() ends.
  ~StubServer() { (void)listener_->Close(); }
  std::uint16_t Port() const { return port_; }
  int Requests() const { return st_->requests; }
  std::string LastRequest() const { return st_->last; }

 private:
  struct State {
    int status;
    Duration perRequest;
    bool closeAfterFirst;
    int requests = 0;
    std::string last;
  };
  static asio::awaitable<void> serve(std::shared_ptr<net::TcpListener> l, std::shared_ptr<State> st) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Each connection gets its own coroutine, so the next test can connect while an earlier
      // session still waits for a request.
      asio::co_spawn(co_await asio::this_coro::executor, session(*c, st), asio::detached);
    }
  }
  static asio::awaitable<void> session(net::ConnPtr c, std::shared_ptr<State> st) {
    // Lives as long as the connection: bytes that follow one request stay for the next.
    std::string in;
    std::byte buf[2048];
    for (;;) {
      // A HEAD request has no body, so the blank line is its end. The 4 added below takes that
      // blank line along.
      while (in.find("\r\n\r\n") == std::string::npos) {
        auto r = co_await c->Read(buf);
        if (!r) co_return;
        in.append(reinterpret_cast<char*>(buf), *r);
      }
      auto end = in.find("\r\n\r\n") + 4;
      st->last = in.substr(0, end);
      in.erase(0, end);
      ++st->requests;
      // The clock moves before the answer is written, so the client finds the time already gone
      // when it reads the header.
      if (auto* fake = dynamic_cast<FakeClock*>(&DefaultClock())) fake->Advance(st->perRequest);
      // Five bytes are announced and none are sent, as is right for HEAD. A client that waited for
      // a body would hang here.
      std::string resp = "HTTP/1.1 " + std::to_string(st->status) + " X\r\nContent-Length: 5\r\n";
      // Invites the client to follow; the request count then shows that it did not.
      if (st->status / 100 == 3) resp += "Location: /elsewhere\r\n";
      resp += st->closeAfterFirst ? "Connection: close\r\n\r\n" : "\r\n";
      (void)co_await net::WriteAll(*c, std::as_bytes(std::span(resp)));
      if (st->closeAfterFirst) {
        (void)c->Close();
        co_return;
      }
    }
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<net::TcpListener> listener_;
  std::uint16_t port_ = 0;
};

// Dials 127.0.0.1 at the destination port, or fails; moves the clock first.
class TestAdapter final : public outbound::Base {
 public:
  TestAdapter() : Base(opt()) {}
  static outbound::BaseOption opt() {
    outbound::BaseOption o;
    o.Name = "test-node";
    o.Type = constant::AdapterType::Http;
    return o;
  }
  awaitable<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr m) override {
    // Counted before the dial can fail, so 0 proves that no dial was tried.
    ++dials;
    // Metadata made from a literal address has no host name, only an address.
    lastHost = m->Host.empty() ? m->DstIP.String() : m->Host;
    lastPort = m->DstPort;
    // A dial that is told to fail takes its time as well.
    if (auto* fake = dynamic_cast<FakeClock*>(&DefaultClock())) fake->Advance(dialTime);
    if (fail) co_return Fail("dial refused");
    auto c = co_await net::DialTcp(net::AddrPort(net::IpAddr::V4(127, 0, 0, 1), m->DstPort));
    if (!c) co_return Fail(c.error());
    co_return outbound::NewConn(*c, *this);
  }
  int dials = 0;
  bool fail = false;
  Duration dialTime = 0ms;
  std::string lastHost;
  std::uint16_t lastPort = 0;
};

class ProxyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The hook and the switch belong to the process, not to the proxy. The hooks below also refer
    // to local variables of their test, which are gone by now.
    SetDelayResultHook(nullptr);
    SetUnifiedDelay(false);
    net::deadline::DrainTimers();
  }
  std::string Url(const StubServer& s, const std::string& path = "/gen") {
    return "http://127.0.0.1:" + std::to_string(s.Port()) + path;
  }
  Result<std::uint16_t> Test(Proxy& p, const std::string& url, const std::string& expected = "") {
    auto ranges = utils::NewUnsignedRanges<std::uint16_t>(expected).value();
    return RunCo(io_, p.URLTest(Context::Background(), url, ranges));
  }

  // Declared first and so destroyed last: the fake clock outlasts the context and the proxy.
  ScopedFakeClock clock_;
  asio::io_context io_;
  std::shared_ptr<TestAdapter> inner_ = std::make_shared<TestAdapter>();
  std::shared_ptr<Proxy> proxy_ = NewProxy(inner_);
};

TEST_F(ProxyTest, NeverTested) {
  EXPECT_TRUE(proxy_->DelayHistory().empty());
  EXPECT_TRUE(proxy_->ExtraDelayHistories().empty());
  // A proxy counts as alive until a test says otherwise, while its delay is unknown, which reads
  // as 0xFFFF.
  EXPECT_TRUE(proxy_->AliveForTestUrl("https://x/"));
  EXPECT_EQ(proxy_->LastDelayForTestUrl("https://x/"), 0xFFFF);
  EXPECT_EQ(proxy_->LastTestTime("https://x/"), SysTime{});
  auto j = nlohmann::json::parse(proxy_->MarshalJSON().value());
  EXPECT_EQ(j["alive"], true);
  EXPECT_EQ(j["history"], nlohmann::json::array());
  EXPECT_EQ(j["extra"], nlohmann::json::object());
  EXPECT_EQ(j["name"], "test-node");
  // The type and the id come from the adapter's own JSON; the record adds the fields around them.
  EXPECT_EQ(j["type"], "Http");
  EXPECT_TRUE(j.contains("id"));
  EXPECT_EQ(j["routing-mark"], 0);
  EXPECT_EQ(j["provider-name"], "");
}

TEST_F(ProxyTest, DestinationOfTestUrl) {
  // Covers the default port of both schemes, a scheme in capitals, an IPv6 address that loses its
  // brackets next to an explicit port, and a scheme without a default port.
  struct Case {
    std::string url, host;
    std::uint16_t port;
    std::string err;
  } cases[] = {
      {"https://www.example.com/generate_204", "www.example.com", 443, ""},
      {"http://www.example.com/", "www.example.com", 80, ""},
      {"HTTP://example.com", "example.com", 80, ""},
      {"http://[::1]:8080/x", "::1", 8080, ""},
      {"ftp://example.com/file", "", 0, "ftp://example.com/file scheme not Support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto m = urlToMetadata(c.url);
    if (!c.err.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->Host.empty() ? (*m)->DstIP.String() : (*m)->Host, c.host);
    EXPECT_EQ((*m)->DstPort, c.port);
  }
}

TEST_F(ProxyTest, BadSchemeIsRecordedWithoutDial) {
  std::vector<std::tuple<std::string, std::string, std::uint16_t>> hooked;
  SetDelayResultHook([&](const std::string& u, const std::string& n, std::uint16_t d) { hooked.emplace_back(u, n, d); });
  auto r = Test(*proxy_, "ftp://example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ftp://example.com/ scheme not Support");
  EXPECT_EQ(inner_->dials, 0);
  // A test that ends before the dial still reports to the hook and leaves a result with delay 0 in
  // the history.
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0], std::make_tuple(std::string("ftp://example.com/"), std::string("test-node"), std::uint16_t{0}));
  EXPECT_FALSE(proxy_->Alive());
  EXPECT_FALSE(proxy_->AliveForTestUrl("ftp://example.com/"));
  ASSERT_EQ(proxy_->DelayHistory().size(), 1u);
  EXPECT_EQ(proxy_->DelayHistory()[0].Delay, 0);
}

TEST_F(ProxyTest, UnexpectedStatusFailsOnlyTheUrl) {
  StubServer s(io_, 200, 7ms, false);
  // 204 is expected and 200 comes back. The call succeeds with the 7 ms of the request, as the
  // dial takes no time here.
  auto r = Test(*proxy_, Url(s), "204");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(proxy_->Alive());
  EXPECT_EQ(proxy_->DelayHistory().back().Delay, 7);
  // The mismatch shows only under this URL: its flag is down and its delay 0, while the overall
  // record keeps 7.
  EXPECT_FALSE(proxy_->AliveForTestUrl(Url(s)));
  EXPECT_EQ(proxy_->ExtraDelayHistories()[Url(s)].History.back().Delay, 0);
  EXPECT_EQ(proxy_->LastDelayForTestUrl(Url(s)), 0xFFFF);
  // This URL has no record of its own and follows the overall flag, which is still up.
  EXPECT_TRUE(proxy_->AliveForTestUrl("http://other/"));
  // The request is a bare HEAD for the path.
  EXPECT_TRUE(s.LastRequest().starts_with("HEAD /gen HTTP/1.1\r\nHost: 127.0.0.1:")) << s.LastRequest();
}

TEST_F(ProxyTest, RedirectIsTheResult) {
  StubServer s(io_, 302, 3ms, false);
  auto r = Test(*proxy_, Url(s));
  ASSERT_TRUE(r) << r.error().Message();
  // One request means the redirect was not followed. No status was asked for, so 302 counts as a
  // success.
  EXPECT_EQ(s.Requests(), 1);
  EXPECT_TRUE(proxy_->AliveForTestUrl(Url(s)));
  EXPECT_EQ(proxy_->LastDelayForTestUrl(Url(s)), 3);
  // The fake clock has not moved since the result was recorded, so the times are equal to the
  // tick.
  EXPECT_EQ(proxy_->LastTestTime(Url(s)), DefaultClock().Now());
}

TEST_F(ProxyTest, DelayIsNeverZeroAndSaturates) {
  StubServer s(io_, 204, 0ms, false);
  EXPECT_EQ(Test(*proxy_, Url(s)).value(), 1);
  // 70000 ms is more than 16 bits hold. The 30 s limit on a request does not strike, as socket
  // deadlines follow the system clock and hardly any real time passes.
  inner_->dialTime = 70s;
  EXPECT_EQ(Test(*proxy_, Url(s)).value(), 0xFFFF);
  EXPECT_EQ(proxy_->DelayHistory().back().Delay, 0xFFFF);
}

TEST_F(ProxyTest, HistoriesKeepTheTenNewest) {
  StubServer s(io_, 204, 0ms, false);
  for (int i = 1; i <= 11; ++i) {
    // The server adds nothing, so the delays are 1 to 11 in order. After the eleventh the 1 is
    // gone and the history runs from 2 to 11.
    inner_->dialTime = std::chrono::milliseconds(i);
    ASSERT_TRUE(Test(*proxy_, Url(s)));
  }
  auto h = proxy_->DelayHistory();
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.front().Delay, 2);
  EXPECT_EQ(h.back().Delay, 11);
  auto u = proxy_->ExtraDelayHistories()[Url(s)].History;
  ASSERT_EQ(u.size(), 10u);
  EXPECT_EQ(u.front().Delay, 2);
  // JSON: sorted keys and RFC 3339 times.
  auto text = proxy_->MarshalJSON().value();
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["history"].size(), 10u);
  EXPECT_EQ(j["extra"][Url(s)]["alive"], true);
  EXPECT_EQ(j["history"][9]["delay"], 11);
  EXPECT_TRUE(j["history"][9]["time"].get<std::string>().ends_with("Z"));
  // Three keys in alphabetical order stand for the whole object being sorted.
  EXPECT_LT(text.find("\"alive\""), text.find("\"dialer-proxy\""));
  EXPECT_LT(text.find("\"dialer-proxy\""), text.find("\"extra\""));
}

TEST_F(ProxyTest, FailedDialMarksOnlyItsUrl) {
  StubServer s(io_, 204, 0ms, false);
  // Gives /a a success of its own before the dials begin to fail.
  ASSERT_TRUE(Test(*proxy_, Url(s, "/a")));
  std::vector<std::uint16_t> hooked;
  SetDelayResultHook([&](const std::string&, const std::string&, std::uint16_t d) { hooked.push_back(d); });
  inner_->fail = true;
  auto r = Test(*proxy_, Url(s, "/b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial refused");
  EXPECT_EQ(hooked, std::vector<std::uint16_t>{0});
  EXPECT_FALSE(proxy_->AliveForTestUrl(Url(s, "/b")));
  // /a keeps the flag of its last test, although the overall flag follows the newest test of any
  // URL and is now down.
  EXPECT_TRUE(proxy_->AliveForTestUrl(Url(s, "/a")));
  EXPECT_FALSE(proxy_->Alive());
  EXPECT_EQ(proxy_->ExtraDelayHistories()[Url(s, "/b")].History.back().Delay, 0);
  EXPECT_EQ(proxy_->DelayHistory().back().Delay, 0);
}

TEST_F(ProxyTest, UnifiedDelay) {
  inner_->dialTime = 5ms;
  {
    StubServer keep(io_, 204, 7ms, false);
    SetUnifiedDelay(false);
    // 5 ms for the dial and 7 for the one request.
    EXPECT_EQ(Test(*proxy_, Url(keep)).value(), 12);
    EXPECT_EQ(keep.Requests(), 1);
    SetUnifiedDelay(true);
    // Only the second request is timed, which leaves 7. The server has now seen 1 + 2 requests.
    EXPECT_EQ(Test(*proxy_, Url(keep)).value(), 7);
    EXPECT_EQ(keep.Requests(), 3);
  }
  // The server closes after its first answer: the first one counts.
  StubServer once(io_, 204, 7ms, true);
  auto r = Test(*proxy_, Url(once));
  ASSERT_TRUE(r) << r.error().Message();
  // The second request gets no answer and the server does not count it, so the clock stays put and
  // the delay is 5 + 7 from the dial and the first answer.
  EXPECT_EQ(*r, 12);
  EXPECT_TRUE(proxy_->AliveForTestUrl(Url(once)));
}

}  // namespace
}  // namespace bk::adapter
