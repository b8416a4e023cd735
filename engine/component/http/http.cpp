/*
 * Runs HTTP/1.1 requests as coroutines, one fresh connection per exchange. HttpRequest checks and
 * normalizes its input, then loops: target splits the current URL, roundTrip connects through
 * dial, adds TLS for https, writes the request and parses the reply, and a redirect changes the
 * URL, method, body and headers for the next pass. dial tries the installed inner dialer first and
 * connects directly when there is none or it fails. The inner dialer and the user agent are shared
 * by the whole process and guarded by one mutex.
 */
#include "engine/component/http/http.h"

#include "engine/common/net/relay.h"
#include "engine/component/ca/tls_client.h"
#include "engine/component/dialer/dialer.h"
#include "engine/constant/version.h"

#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <openssl/evp.h>

#include <mutex>
#include <sstream>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::http {
namespace {

namespace bhttp = boost::beast::http;

// Guards g_inner and g_ua. Hold it just long enough to copy or replace them, never across a
// co_await.
std::mutex g_mu;
InnerDialer g_inner;
std::string g_ua = std::string(constant::EngineName) + "/" + constant::EngineVersion;

constexpr int kMaxRedirects = 10;

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it.
bool unsafeText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, and then a NUL, which
// lands on the string's own terminator. For 12 bytes the size is 4 * (14 / 3) = 16.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query
  // Tested just for being empty; HttpRequest takes the user and the password from the URL itself.
  std::string userinfo;
};

// Runs for every hop, so a redirect to another scheme fails here just as a first URL does.
Result<Target> target(const boost::urls::url_view& u) {
  Target t;
  auto scheme = u.scheme();
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") return Failf("unsupported protocol scheme {:?}", std::string(scheme));
  t.host = u.host_address();
  if (t.host.empty()) return Fail("http: no Host in request URL");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.target = u.encoded_target().empty() ? "/" : std::string(u.encoded_target());
  if (!t.target.starts_with("/")) t.target = "/" + t.target;
  if (u.has_userinfo()) t.userinfo = u.userinfo();
  return t;
}

awaitable<Result<net::ConnPtr>> dial(ContextPtr ctx, const std::string& address, const std::string& specialProxy) {
  InnerDialer inner;
  {
    // Copying under the lock lets the dialer run without the mutex, so SetInnerDialer can replace
    // it meanwhile without waiting for the call.
    std::lock_guard l(g_mu);
    inner = g_inner;
  }
  if (inner) {
    if (auto c = inner(address, specialProxy)) co_return *c;
  }
  co_return co_await dialer::DialContext(ctx, "tcp", address, {});
}

// One exchange on a fresh connection.
awaitable<Result<Response>> roundTrip(ContextPtr ctx, const Target& t, const std::string& method, const Header& header,
                                      const std::optional<std::string>& body, const std::string& specialProxy,
                                      std::int64_t bodyLimit) {
  std::string address = net::JoinHostPort(t.host, t.port);
  auto c = co_await dial(ctx, address, specialProxy);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  auto guard = net::SetupContextForConn(ctx->Done(), conn);
  // Set before the TLS step, so that the deadline covers it as well as the write and the reads.
  if (auto dl = ctx->Deadline()) (void)conn->SetDeadline(*dl);
  // Common exit for failures once the guard exists. conn is captured by reference, so after the
  // TLS step this closes the TLS connection. Finish gets a pointer to the error and so must run
  // before the error is moved out.
  auto fail = [&](Error e) {
    (void)conn->Close();
    guard->Finish(&e);
    return Fail(std::move(e));
  };
  if (t.tls) {
    ca::Option o;
    o.ServerName = t.host;
    // Only HTTP/1.1 is offered because the request below is serialized in that form.
    o.NextProtos = {"http/1.1"};
    auto cfg = ca::GetTLSConfig(o);
    if (!cfg) co_return fail(cfg.error());
    auto tls = co_await ca::Client(ctx, *cfg, conn);
    if (!tls) co_return fail(tls.error());
    conn = *tls;
  }

  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(t.target);
  req.version(11);
  // The Host header leaves out the scheme's default port, and then an IPv6 literal needs its
  // brackets back: "::1" on port 443 over TLS becomes "[::1]".
  bool defaultPort = t.port == (t.tls ? "443" : "80");
  req.set(bhttp::field::host, defaultPort ? (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host)
                                          : address);
  // insert adds a line for each value, where set would keep only the last one.
  for (const auto& [k, vs] : header)
    for (const auto& v : vs) req.insert(k, v);
  // Set after the caller's headers so that it replaces any Connection among them; the connection
  // is not reused.
  req.set(bhttp::field::connection, "close");
  if (body) {
    req.body() = *body;
    req.prepare_payload();
  }
  std::ostringstream os;
  os << req;
  std::string wire = os.str();
  auto w = co_await net::WriteAll(*conn, std::as_bytes(std::span(wire)));
  if (!w) co_return fail(w.error());

  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's own limit would fail a large response with an error. bodyLimit is meant to cut the
  // body short instead, which full and the final resize do.
  parser.body_limit(boost::none);
  // A reply to HEAD may announce a Content-Length but has no body; without skip the parser would
  // wait for bytes that do not come.
  if (method == "HEAD") parser.skip(true);
  std::vector<std::byte> buf(16 * 1024);
  std::string pending;
  // A negative limit counts as 0, which means the whole body.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(bodyLimit, 0));
  auto full = [&] { return limit > 0 && parser.get().body().size() >= limit; };
  while (!parser.is_done() && !full()) {
    auto n = co_await conn->Read(buf);
    boost::system::error_code ec;
    if (!n) {
      if (!n.error().Is(ErrEOF())) co_return fail(n.error());
      // End of stream completes a body that has neither a length nor chunks. If the head or an
      // announced body is cut short, put_eof reports an error and the request fails.
      parser.put_eof(ec);
      if (ec) co_return fail(Error::Format("http: {}", ec.message()));
      break;
    }
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    // One put may stop early, for instance after the head, so the rest of the read is fed again
    // until nothing more is consumed.
    while (!pending.empty() && !parser.is_done() && !full()) {
      auto used = parser.put(boost::asio::buffer(pending), ec);
      // need_more is no failure: the unconsumed tail stays in pending and the next read is
      // appended to it.
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) break;
      }
      if (ec) co_return fail(Error::Format("http: {}", ec.message()));
      pending.erase(0, used);
      if (used == 0) break;
    }
  }
  (void)conn->Close();
  guard->Finish(nullptr);
  auto& res = parser.get();
  Response out;
  out.StatusCode = static_cast<int>(res.result_int());
  out.Status = std::to_string(out.StatusCode) + " " + std::string(res.reason());
  // Canonical names make the later lookup of "Location" work however the server spells it;
  // repeated fields collect under one key.
  for (const auto& f : res) out.Headers[CanonicalHeaderKey(f.name_string())].push_back(std::string(f.value()));
  out.Body = std::move(res.body());
  // The limit is checked between pieces, so the last piece can overshoot: with a limit of 1000,
  // one 16 KiB read may already deliver far more.
  if (limit > 0 && out.Body.size() > limit) out.Body.resize(limit);
  co_return out;
}

// "GET" -> "Get", as error texts name the method.
std::string titleCase(std::string m) {
  for (std::size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return m;
}

}  // namespace

void SetInnerDialer(InnerDialer d) {
  std::lock_guard l(g_mu);
  g_inner = std::move(d);
}
void SetUserAgent(std::string ua) {
  std::lock_guard l(g_mu);
  g_ua = std::move(ua);
}
std::string UserAgent() {
  std::lock_guard l(g_mu);
  return g_ua;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // True at the start and after each dash. Only ASCII letters change, whatever the locale.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

awaitable<Result<Response>> HttpRequest(ContextPtr ctx, std::string url, std::string method, Header header,
                                        std::optional<std::string> body, std::vector<Option> opts) {
  option o;
  for (const auto& f : opts) f(o);
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A space or line break in the method would change the shape of the request line.
  if (method.empty() || unsafeText(method) || method.find(' ') != std::string::npos)
    co_return Failf("net/http: invalid method {:?}", method);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_scheme()) co_return Failf("parse {:?}: invalid URL", url);
  // parsed is only a view into url; current owns its text and can be replaced on each redirect.
  boost::urls::url current(*parsed);

  Header h;
  for (const auto& [k, vs] : header) {
    // Values from profiles must not be able to add lines to the request.
    if (k.empty() || unsafeText(k) || k.find(':') != std::string::npos) co_return Failf("net/http: invalid header field name {:?}", k);
    for (const auto& v : vs) {
      if (unsafeText(v)) co_return Failf("net/http: invalid header field value for {:?}", k);
      h[CanonicalHeaderKey(k)].push_back(v);
    }
  }
  if (!h.count("User-Agent")) h["User-Agent"] = {UserAgent()};

  for (int redirects = 0;; ++redirects) {
    BK_CO_TRY(auto t, target(current));
    // A copy for this hop, so that Authorization made from the URL does not stay in h. It replaces
    // one given by the caller.
    Header sent = h;
    if (!t.userinfo.empty()) {
      std::string user = current.user(), pass = current.password();
      sent["Authorization"] = {"Basic " + base64(user + ":" + pass)};
    }
    auto r = co_await roundTrip(ctx, t, method, sent, body, o.specialProxy, o.bodyLimit);
    if (!r) co_return Fail(Error::Wrapf(r.error(), "{} {:?}", titleCase(method), std::string(current.buffer())));
    int code = r->StatusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    auto loc = r->Headers.find("Location");
    // A redirect status without a Location is returned to the caller as an ordinary response.
    if (!redirect || loc == r->Headers.end() || loc->second.empty()) {
      r->URL = std::string(current.buffer());
      co_return r;
    }
    // The tenth redirect in a row fails, so at most ten requests are sent.
    if (redirects + 1 >= kMaxRedirects) co_return Fail("stopped after 10 redirects");
    auto ref = boost::urls::parse_uri_reference(loc->second.front());
    if (!ref) co_return Failf("failed to parse Location header {:?}", loc->second.front());
    boost::urls::url next;
    if (!boost::urls::resolve(current, *ref, next)) co_return Failf("failed to parse Location header {:?}", loc->second.front());
    // 303 turns every method but HEAD into GET, while 301 and 302 do so just for POST. 307 and 308
    // repeat the method and the body.
    if (code == 303 || ((code == 301 || code == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
      h.erase("Content-Type");
      h.erase("Content-Length");
    }
    // Credentials and cookies stay with the host they were meant for.
    if (std::string(next.host_address()) != std::string(current.host_address())) {
      h.erase("Authorization");
      h.erase("Proxy-Authorization");
      h.erase("Cookie");
    }
    current = next;
  }
}

}  // namespace bk::http
