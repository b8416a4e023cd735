/*
 * Measures how long an outbound takes to answer a test URL and keeps the results. A test turns the
 * URL into a destination, dials it through the wrapped adapter, adds TLS for https, sends a HEAD
 * request and takes the time until the header of the answer is complete. Success and failure alike
 * end in one recording step, which calls the hook and then updates two sets of state: the overall
 * one tells whether the test got an answer, the one per URL also whether the status was an
 * expected one. Readers may ask for either while tests run, so flags are atomic and the map of
 * URLs has a lock.
 */
#include "engine/adapter/adapter.h"

#include "engine/common/net/relay.h"
#include "engine/common/text/json_writer.h"
#include "engine/component/ca/tls_client.h"
#include "engine/log/log.h"

#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::adapter {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

std::atomic<bool> g_unifiedDelay{false};
std::mutex g_hookMu;
// Shared and constant, so a test can take its own reference under the lock and call the hook after
// letting go. A hook replaced meanwhile lives until such calls return.
std::shared_ptr<const DelayResultHook> g_hook;

constexpr Duration kRequestTimeout = 30s;
constexpr Duration kTLSHandshakeTimeout = 10s;

// The earlier of now + d and the context's deadline, as a socket deadline:
// sockets judge deadlines by the system clock, contexts by the engine's.
SysTime limit(const ContextPtr& ctx, Duration d) {
  // The time left is carried over as a length, since a time point of one clock means nothing on
  // the other. With 4 s left, a limit of 10 s becomes 4 s; a deadline already passed gives a
  // socket deadline in the past.
  if (auto dl = ctx->Deadline()) d = std::min(d, Duration(*dl - DefaultClock().Now()));
  return std::chrono::system_clock::now() + d;
}

struct TestTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string hostHeader;
  std::string target;
};

// One HTTP/1.1 connection that carries HEAD requests one after another;
// bytes read past one answer stay for the next.
class headClient {
 public:
  explicit headClient(net::ConnPtr c) : conn_(std::move(c)) {}

  awaitable<Result<int>> Do(ContextPtr ctx, const TestTarget& t) {
    // No Connection header is sent: HTTP/1.1 keeps the connection open by default, and the second
    // request of a unified test needs that.
    std::string wire = "HEAD " + t.target + " HTTP/1.1\r\nHost: " + t.hostHeader + "\r\n\r\n";
    (void)conn_->SetDeadline(limit(ctx, kRequestTimeout));
    auto w = co_await net::WriteAll(*conn_, std::as_bytes(std::span(wire)));
    if (!w) co_return Fail(w.error());
    // Each answer needs a fresh parser, while bytes left from the last one wait in pending_.
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // a HEAD answer has no body whatever it announces
    std::vector<std::byte> buf(4096);
    for (;;) {
      // Bytes already held are parsed before the next read, as waiting for more could stall on an
      // answer that has arrived.
      if (!pending_.empty()) {
        boost::system::error_code ec;
        auto used = parser.put(boost::asio::buffer(pending_), ec);
        // Only what the parser used is dropped. need_more is no failure: the rest of a
        // half-received header stays and is offered again together with the next bytes.
        pending_.erase(0, used);
        if (ec && ec != bhttp::error::need_more) co_return Failf("net/http: {}", ec.message());
        if (parser.is_header_done()) break;
      }
      auto n = co_await conn_->Read(buf);
      if (!n) co_return Fail(n.error());
      pending_.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return static_cast<int>(parser.get().result_int());
  }

 private:
  net::ConnPtr conn_;
  std::string pending_;
};

Result<TestTarget> testTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Failf("parse {:?}: {}", url, u.error().message());
  TestTarget t;
  std::string scheme(u->scheme());
  // The URL keeps the case it was written in, and HTTPS must work like https.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") return Failf("unsupported protocol scheme {:?}", scheme);
  t.host = u->host_address();
  if (t.host.empty()) return Fail("http: no Host in request URL");
  t.hostHeader = std::string(u->encoded_host_and_port());
  t.target = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
  if (!t.target.starts_with("/")) t.target = "/" + t.target;
  return t;
}

// Milliseconds from start, saturated to 16 bits; never 0 for a success.
std::uint16_t delayOf(SteadyTime start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(DefaultClock().Steady() - start).count();
  // 0 stands for a failure in the histories, so an answer within the first millisecond counts as
  // 1.
  if (ms <= 0) return 1;
  // Without this the cast would wrap, and 70000 ms would turn into 4464.
  if (ms > 0xFFFF) return 0xFFFF;
  return static_cast<std::uint16_t>(ms);
}

void putBounded(queue::Queue<constant::DelayHistory>& q, constant::DelayHistory h) {
  // Adds first and trims afterwards, so the eleventh result pushes out the oldest.
  q.Put(h);
  while (q.Len() > static_cast<std::int64_t>(kDefaultHistoriesNum)) q.Pop();
}

}  // namespace

void SetUnifiedDelay(bool on) { g_unifiedDelay.store(on); }
bool UnifiedDelay() { return g_unifiedDelay.load(); }

void SetDelayResultHook(DelayResultHook hook) {
  std::lock_guard l(g_hookMu);
  // An empty function is stored as null, the one thing record() tests before it calls.
  g_hook = hook ? std::make_shared<const DelayResultHook>(std::move(hook)) : nullptr;
}

ProxyStatePtr proxyStates::Load(const std::string& url) const {
  std::shared_lock l(mu_);
  auto it = m_.find(url);
  return it == m_.end() ? nullptr : it->second;
}

// maker runs under the exclusive lock, so two first tests of one URL end up with the same state.
// It must not call back into this object, which would deadlock.
ProxyStatePtr proxyStates::LoadOrStoreFn(const std::string& url, const std::function<ProxyStatePtr()>& maker,
                                         bool* loaded) {
  std::unique_lock l(mu_);
  auto it = m_.find(url);
  if (loaded) *loaded = it != m_.end();
  if (it != m_.end()) return it->second;
  auto s = maker();
  m_.emplace(url, s);
  return s;
}

// visit runs under the shared lock and therefore must not add a URL. Returning false ends the
// walk.
void proxyStates::Range(const std::function<bool(const std::string&, const ProxyStatePtr&)>& visit) const {
  std::shared_lock l(mu_);
  for (const auto& [k, v] : m_)
    if (!visit(k, v)) return;
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
  // Once a URL has been tested its own flag decides, even if a later test of another URL failed.
  // Until then the overall flag stands in.
  if (auto s = extra_.Load(url)) return s->alive.load();
  return alive_.load();
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&](const std::string& url, const ProxyStatePtr& s) {
    out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
    return true;
  });
  return out;
}

std::uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  auto s = extra_.Load(url);
  if (!s || !s->alive.load()) return constant::kDelayUnknown;
  auto last = s->history.Last();
  // A zero marks a failed test and would otherwise pass for the fastest delay.
  if (last.Delay == 0) return constant::kDelayUnknown;
  return last.Delay;
}

SysTime Proxy::LastTestTime(const std::string& url) const {
  auto s = extra_.Load(url);
  if (!s) return SysTime{};
  return s->history.Last().Time;
}

void Proxy::record(const std::string& url, std::uint16_t t, bool ok, bool satisfied) {
  std::shared_ptr<const DelayResultHook> hook;
  {
    std::lock_guard l(g_hookMu);
    hook = g_hook;
  }
  // Called outside the lock, so a hook may set another hook. It runs before the state below
  // changes, so a hook that asks the proxy still sees the previous result.
  if (hook) (*hook)(url, Name(), t);
  const SysTime now = DefaultClock().Now();
  constant::DelayHistory rec{now, ok ? t : std::uint16_t{0}};
  alive_.store(ok);
  putBounded(history_, rec);
  auto state = extra_.LoadOrStoreFn(url, [] { return std::make_shared<internalProxyState>(); }, nullptr);
  // With 204 expected, a 200 after 7 ms leaves the proxy alive with a delay of 7, but this URL not
  // alive with a delay of 0.
  state->alive.store(ok && satisfied);
  putBounded(state->history, constant::DelayHistory{now, satisfied ? rec.Delay : std::uint16_t{0}});
}

// An unexpected status is no error to the caller: the delay is returned, and only the record of
// the URL shows the mismatch.
awaitable<Result<std::uint16_t>> Proxy::URLTest(ContextPtr ctx, std::string url, constant::StatusRanges expected) {
  const bool unified = UnifiedDelay();
  std::uint16_t t = 0;
  bool satisfied = false;
  std::optional<Error> err;
  // Every way out records the outcome.
  auto finish = [&]() -> Result<std::uint16_t> {
    record(url, t, !err, satisfied);
    if (err) return Fail(*err);
    return t;
  };

  auto m = urlToMetadata(url);
  if (!m) {
    err = m.error();
    co_return finish();
  }
  auto target = testTarget(url);
  // Taken after the URL is parsed, so the delay covers the dial, the handshake and the request.
  SteadyTime start = DefaultClock().Steady();
  auto dialed = co_await adapter_->DialContext(ctx, *m);
  if (!dialed) {
    err = dialed.error();
    co_return finish();
  }
  net::ConnPtr conn = *dialed;
  auto guard = net::SetupContextForConn(ctx->Done(), conn);
  // Refers to the variable conn, not to its first value, so once TLS is set up it closes the TLS
  // connection. Declared after the guard, it runs before the guard is destroyed.
  struct Closer {
    net::ConnPtr& c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  if (!target) {
    err = target.error();
    co_return finish();
  }
  if (target->tls) {
    ca::Option o;
    o.ServerName = target->host;
    auto cfg = ca::GetTLSConfig(o);
    if (!cfg) {
      err = cfg.error();
      co_return finish();
    }
    (void)conn->SetDeadline(limit(ctx, kTLSHandshakeTimeout));
    auto tls = co_await ca::Client(ctx, *cfg, conn);
    if (!tls) {
      Error e = tls.error();
      // Finish gets the error by address, and err is copied from it only afterwards, so a change
      // made there is what gets recorded.
      guard->Finish(&e);
      err = e;
      co_return finish();
    }
    conn = *tls;
  }

  headClient client(conn);
  auto status = co_await client.Do(ctx, *target);
  if (!status) {
    Error e = status.error();
    guard->Finish(&e);
    err = e;
    co_return finish();
  }
  if (unified) {
    SteadyTime second = DefaultClock().Steady();
    auto again = co_await client.Do(ctx, *target);
    if (again) {
      // The second answer replaces status and start together, which takes the dial and handshakes
      // out of the delay. If it fails, both stay as the first answer left them and the test still
      // succeeds.
      status = again;
      start = second;
    } else if (url.starts_with("http://")) {
      log::Infoln("{} failed to get the second response from {}: {}", Name(), url, again.error().Message());
      log::Infoln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better reliability. "
          "Due to some proxy providers hijacking test addresses and not being compatible with repeated HEAD "
          "requests, using HTTP may result in failed tests.");
    }
  }
  guard->Finish(nullptr);
  satisfied = expected.Check(static_cast<std::uint16_t>(*status));
  // The only place that sets t, so the failure paths above record 0.
  t = delayOf(start);
  co_return finish();
}

Result<std::string> Proxy::MarshalJSON() const {
  BK_TRY(std::string inner, adapter_->MarshalJSON());
  // Parsing without exceptions: text that is no valid object is replaced by an empty one, and the
  // fields below are still written. They come last and win over fields of the same name from the
  // adapter.
  nlohmann::json j = nlohmann::json::parse(inner, nullptr, false);
  if (!j.is_object()) j = nlohmann::json::object();
  nlohmann::json hist = nlohmann::json::array();
  for (const auto& h : DelayHistory()) hist.push_back(h);
  nlohmann::json extra = nlohmann::json::object();
  for (const auto& [url, s] : ExtraDelayHistories()) extra[url] = s;
  const auto info = ProxyInfo();
  j["history"] = std::move(hist);
  j["extra"] = std::move(extra);
  j["alive"] = alive_.load();
  j["name"] = Name();
  j["udp"] = SupportUDP();
  j["uot"] = SupportUOT();
  j["xudp"] = info.XUDP;
  j["tfo"] = info.TFO;
  j["mptcp"] = info.MPTCP;
  j["smux"] = info.SMUX;
  j["interface"] = info.Interface;
  j["routing-mark"] = info.RoutingMark;
  j["provider-name"] = info.ProviderName;
  j["dialer-proxy"] = info.DialerProxy;
  return text::DumpJSON(j);
}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

Result<constant::MetadataPtr> urlToMetadata(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Failf("parse {:?}: {}", url, u.error().message());
  std::string port;
  // A port in the URL is taken as it is. The scheme is looked at only when there is none.
  if (u->has_port()) {
    port = u->port();
  } else {
    std::string scheme(u->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
    if (scheme == "http") port = "80";
    else if (scheme == "https") port = "443";
    else return Failf("{} scheme not Support", url);
  }
  auto m = std::make_shared<constant::Metadata>();
  // host_address() gives an IPv6 address without brackets, and joining puts them back, as in
  // [::1]:8080, so the port can be told apart.
  BK_CHECK(m->SetRemoteAddress(net::JoinHostPort(std::string(u->host_address()), port)));
  return m;
}

SysTime LastTestTime(const constant::Proxy& p, const std::string& url) {
  if (auto* own = dynamic_cast<const Proxy*>(&p)) return own->LastTestTime(url);
  return SysTime{};
}

}  // namespace bk::adapter
