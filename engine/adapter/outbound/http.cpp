/*
 * Reaches a destination through an HTTP proxy by sending CONNECT and handing the same connection
 * on as a tunnel. DialContext connects to the proxy, and StreamConnContext adds TLS if configured
 * and runs the handshake under a guard tied to the context. The response is parsed through a
 * buffered reader that stays attached to the returned connection. NewHttp checks the configured
 * text first, because ConnectRequest writes it into the request unescaped.
 */
#include "engine/adapter/outbound/http.h"

#include "engine/common/net/buffered_conn.h"

#include <openssl/evp.h>

#include <charconv>

namespace bk::outbound {
namespace {

// Every started group of 3 input bytes takes 4 characters, so 4 bytes need 4 * ((4 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The explicit length 3 keeps the NUL in the search set; without it the view would stop before
// that character.
bool unsafeHeaderText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

constexpr std::size_t kMaxResponseHead = 64 * 1024;

// One line without its CRLF (a bare LF ends a line as well).
net::awaitable<Result<std::string>> readLine(net::BufferedReader& r, std::size_t& budget) {
  std::string line;
  for (;;) {
    auto b = co_await r.ReadByte();
    if (!b) {
      if (b.error().Is(ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(b.error());
    }
    // The budget is shared by all lines of one response: 65536 bytes are accepted in total, line
    // ends included, and the next one fails. This stops a proxy from feeding headers without end.
    if (budget-- == 0) co_return Fail("http: response header too large");
    char ch = static_cast<char>(*b);
    if (ch == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    line.push_back(ch);
  }
}

}  // namespace

// Members are initialised in the order the class declares them, so option_ has to come after user_
// and pass_, which are copied from opt before it is moved.
Http::Http(const BaseOption& b, HttpOption opt, TLSClientFunc tls)
    : Base(b), user_(opt.UserName), pass_(opt.Password), tls_(std::move(tls)), option_(std::move(opt)) {}

constant::ProxyInfo Http::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

std::string Http::ConnectRequest(const std::string& target) const {
  std::map<std::string, std::string> h = {
      {"User-Agent", kHttpUserAgent}, {"Proxy-Connection", "Keep-Alive"}, {"Host", target}};
  // A configured header replaces a default of exactly the same name, so Host can differ from the
  // CONNECT target.
  for (const auto& [k, v] : option_.Headers) h[k] = v;
  // Set last, so it wins over a configured header of this name; it is sent only when user and
  // password are both non-empty.
  if (!user_.empty() && !pass_.empty()) h["Proxy-Authorization"] = "Basic " + base64(user_ + ":" + pass_);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
  return req + "\r\n";
}

awaitable<Status> Http::shakeHand(const constant::Metadata& m, net::Conn& rw, net::BufferedReader& reader) {
  auto req = ConnectRequest(m.RemoteAddress());
  BK_CO_CHECK(co_await net::WriteAll(rw, std::as_bytes(std::span(req))));
  std::size_t budget = kMaxResponseHead;
  BK_CO_TRY(auto status, co_await readLine(reader, budget));
  // "HTTP/1.x NNN reason"
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status[8] != ' ')
    co_return Failf("malformed HTTP response {:?}", status);
  // The checks above put the code at offsets 9 to 11: "HTTP/1.1 200 OK" has its space at 8 and
  // "200" after it.
  int code = 0;
  auto [p, ec] = std::from_chars(status.data() + 9, status.data() + 12, code);
  if (ec != std::errc() || p != status.data() + 12 || (status.size() > 12 && status[12] != ' '))
    co_return Failf("malformed HTTP status code {:?}", status.substr(9));
  // The headers are not used but must be read up to the empty line, or they would reach the caller
  // as tunnel data.
  for (;;) {
    BK_CO_TRY(auto line, co_await readLine(reader, budget));
    if (line.empty()) break;
  }
  if (code == 200) co_return Ok();
  if (code == 407) co_return Fail("HTTP need auth");
  if (code == 405) co_return Fail("CONNECT method not allowed by proxy");
  if (code < 500) co_return Failf("can not connect remote err code: {}", code);
  // Keeps code and reason, so "HTTP/1.1 502 Bad Gateway" gives "502 Bad Gateway".
  co_return Fail(status.substr(9));
}

awaitable<Result<net::ConnPtr>> Http::StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& m) {
  if (tls_) {
    auto t = co_await tls_(ctx, c);
    if (!t) co_return Fail(Error::Wrapf(t.error(), "{} connect error", Addr()));
    c = *t;
  }
  // Holds only a raw pointer to c, so c has to stay alive as long as the reader does.
  auto reader = std::make_shared<net::BufferedReader>(c.get(), 4096);
  HandshakeGuard guard(ctx, c);
  auto st = co_await shakeHand(m, *c, *reader);
  if (!st) {
    Error e = st.error();
    // If the context was cancelled and the guard closed c, this turns the resulting I/O error into
    // the cancellation error.
    guard.Finish(&e);
    co_return Fail(e);
  }
  guard.Finish(nullptr);
  // The reader may already hold tunnel bytes that arrived together with the response head;
  // returning c alone would lose them.
  co_return net::BufferedConn::WarpConnWithBioReader(c, reader);
}

awaitable<Result<constant::ConnPtr>> Http::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Fail(Error::Wrapf(c.error(), "{} connect error", Addr()));
  auto t = co_await StreamConnContext(ctx, *c, *metadata);
  // StreamConnContext does not close the connection on failure, so it is done here on the original
  // one, below any TLS layer.
  if (!t) {
    (void)(*c)->Close();
    co_return Fail(t.error());
  }
  co_return NewConn(*t, *this);
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& o) {
  // Profile text must not be able to add lines to the request.
  for (const auto& [k, v] : o.Headers) {
    if (k.empty() || unsafeHeaderText(k) || k.find(':') != std::string::npos || unsafeHeaderText(v))
      return Failf("http outbound {}: header {:?} holds a line break, NUL or colon", o.Name, k);
  }
  if (unsafeHeaderText(o.UserName) || unsafeHeaderText(o.Password))
    return Failf("http outbound {}: credentials hold a line break or NUL", o.Name);
  // Stays empty without TLS, which is what makes StreamConnContext skip the TLS step.
  TLSClientFunc tls;
  if (o.TLS) {
    TLSClientOption t;
    t.ServerName = o.SNI.empty() ? o.Server : o.SNI;
    t.SkipCertVerify = o.SkipCertVerify;
    t.NameCertVerify = o.NameCertVerify;
    t.Fingerprint = o.Fingerprint;
    t.Certificate = o.Certificate;
    t.PrivateKey = o.PrivateKey;
    BK_TRY(tls, NewTLSClient(t));
  }
  BaseOption b = NewBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Http);
  auto h = std::make_shared<Http>(b, o, std::move(tls));
  // Follows construction because the dialer is built from the outbound's own DialOptions;
  // DialContext relies on it being set.
  h->SetDialer(o.Basic.NewDialer(h->DialOptions()));
  return h;
}

}  // namespace bk::outbound
