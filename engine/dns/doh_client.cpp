/*
 * Resolves DNS queries over HTTP GET requests, with the packed query as base64url text in the URL.
 * ExchangeContext obtains the shared DohHttpClient, exchangeHTTPS turns the message into a URL and
 * the body back into a message, and the client's RoundTrip runs the request on a pooled or newly
 * dialled connection. The protocol negotiated in the TLS handshake decides between Http1Conn and
 * Http2Conn. client_mu_ guards the current client, and mu_ that client's idle pool. A failed
 * exchange replaces the client unless the caller's own context has ended.
 */
#include "engine/dns/doh_client.h"

#include "engine/common/clock/clock.h"
#include "engine/common/net/addr.h"
#include "engine/common/net/relay.h"
#include "engine/common/text/quote.h"
#include "engine/component/ca/tls_client.h"
#include "engine/log/log.h"

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <deque>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::dns {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

// Covers one attempt, dialling included. ExchangeContext may make three attempts, so a query can
// take about 15 s if the caller's context allows it.
constexpr Duration kRequestLimit = 5s;
constexpr Duration kDialLimit = 10s;
constexpr Duration kIdleLimit = 5min;
constexpr std::size_t kMaxBody = 65535;
// Upstream bytes placed in error texts are quoted and cut to this size.
constexpr std::size_t kMaxQuotedBody = 256;

bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

bool Flag(const std::map<std::string, std::string>& p, const std::string& key) {
  auto it = p.find(key);
  return it != p.end() && it->second == "true";
}

// Unpadded form, with - and _ in place of + and /, so the result can stand in a URL as it is.
// Three bytes become four characters of six bits each; a lone 0xFF becomes "_w".
std::string Base64Url(std::span<const std::uint8_t> in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += {kAlpha[v >> 18], kAlpha[v >> 12 & 63], kAlpha[v >> 6 & 63], kAlpha[v & 63]};
  }
  if (in.size() - i == 1) {
    std::uint32_t v = in[i] << 16;
    out += {kAlpha[v >> 18], kAlpha[v >> 12 & 63]};
  } else if (in.size() - i == 2) {
    std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += {kAlpha[v >> 18], kAlpha[v >> 12 & 63], kAlpha[v >> 6 & 63]};
  }
  return out;
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One connection that carries one request at a time.
class HttpConn {
 public:
  explicit HttpConn(net::ConnPtr c) : conn_(std::move(c)) {}
  // Dropping the pointer is enough to close the connection; put relies on this when it does not
  // keep one.
  virtual ~HttpConn() { (void)conn_->Close(); }
  virtual async::awaitable<Result<HttpAnswer>> RoundTrip(const std::string& authority, const std::string& target,
                                                         bool tls) = 0;
  virtual bool Reusable() const = 0;
  void Close() { (void)conn_->Close(); }
  net::Conn& conn() { return *conn_; }
  SysTime idleSince{};

 protected:
  net::ConnPtr conn_;
};

class Http1Conn final : public HttpConn {
 public:
  using HttpConn::HttpConn;

  async::awaitable<Result<HttpAnswer>> RoundTrip(const std::string& authority, const std::string& target,
                                                 bool) override {
    // Cleared first so that any early return leaves the connection unfit for the pool.
    reusable_ = false;
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nAccept: application/dns-message\r\n\r\n", target, authority);
    auto w = co_await conn_->Write(std::as_bytes(std::span(req)));
    if (!w) co_return Fail(w.error());
    http::response_parser<http::string_body> parser;
    // Without eager mode the parser would stop after the header and leave the body to further
    // calls.
    parser.eager(true);
    parser.body_limit(kMaxBody);
    // Bytes the parser has not consumed yet, such as half a header line, wait here for the next
    // read.
    std::string pending;
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    while (!parser.is_done()) {
      auto n = co_await conn_->Read(std::as_writable_bytes(std::span(buf)));
      if (!n) {
        // A response without a stated length ends when the server closes, which put_eof accepts.
        // For a body cut short it sets an error, and the EOF is reported as unexpected.
        if (n.error().Is(ErrEOF()) && parser.is_header_done()) {
          parser.put_eof(ec);
          if (!ec) break;
        }
        if (n.error().Is(ErrEOF())) co_return Fail(ErrUnexpectedEOF());
        co_return Fail(n.error());
      }
      pending.append(buf.data(), *n);
      while (!pending.empty() && !parser.is_done()) {
        std::size_t used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) co_return Fail(Error::Wrap("malformed HTTP response", Error(ec.message())));
      }
    }
    auto& res = parser.get();
    // Left-over bytes would be taken for the start of the next response, and a body ended by
    // closing leaves no connection to reuse.
    reusable_ = res.keep_alive() && pending.empty() && !res.need_eof();
    co_return HttpAnswer{static_cast<int>(res.result_int()), std::move(res.body())};
  }
  bool Reusable() const override { return reusable_; }

 private:
  bool reusable_ = false;
};

// HTTP/2 by way of nghttp2, which here works only on memory: flush writes out what the session has
// queued, RoundTrip feeds it what was read, and the static callbacks collect the answer. They get
// the object through the user pointer, so it must not move while the session lives.
class Http2Conn final : public HttpConn {
 public:
  explicit Http2Conn(net::ConnPtr c) : HttpConn(std::move(c)) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Http2Conn::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Http2Conn::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Http2Conn::onClose);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Only queued here; it leaves with the first flush, after the connection preface.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2Conn() override { nghttp2_session_del(session_); }

  async::awaitable<Result<HttpAnswer>> RoundTrip(const std::string& authority, const std::string& target,
                                                 bool tls) override {
    // Without a NO_COPY flag nghttp2 copies names and values on submit, so the strings need to
    // live only until then. The const_casts serve its C struct, not a write.
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    std::string scheme = tls ? "https" : "http";
    std::array<nghttp2_nv, 5> hdrs{nv(":method", "GET"), nv(":scheme", scheme), nv(":authority", authority),
                                   nv(":path", target), nv("accept", "application/dns-message")};
    // State of the previous request must go first: a done_ still set would end the loop before any
    // reply was read.
    answer_ = {};
    done_ = false;
    reset_ = 0;
    stream_ = nghttp2_submit_request(session_, nullptr, hdrs.data(), hdrs.size(), nullptr, this);
    if (stream_ < 0) co_return Failf("http2: {}", nghttp2_strerror(stream_));
    std::array<std::uint8_t, 16384> buf;
    while (true) {
      // Flushing comes before each read because mem_recv also queues frames to send, such as
      // SETTINGS and PING acknowledgements and window updates.
      BK_CO_CHECK(co_await flush());
      if (done_) break;
      if (!nghttp2_session_want_read(session_)) co_return Fail("http2: connection closed by the server");
      auto n = co_await conn_->Read(std::as_writable_bytes(std::span(buf)));
      if (!n) {
        if (n.error().Is(ErrEOF())) co_return Fail(ErrUnexpectedEOF());
        co_return Fail(n.error());
      }
      // Runs the callbacks before returning; a failure code from onData comes back here as a
      // negative value.
      auto rv = nghttp2_session_mem_recv(session_, buf.data(), *n);
      if (rv < 0) co_return Failf("http2: {}", nghttp2_strerror(static_cast<int>(rv)));
    }
    if (reset_ != 0) co_return Failf("http2: stream reset by the server: {}", nghttp2_http2_strerror(reset_));
    co_return std::move(answer_);
  }

  bool Reusable() const override {
    // Turns false once the server has sent GOAWAY, as no new stream may then be opened.
    return nghttp2_session_check_request_allowed(session_) != 0 && nghttp2_session_want_read(session_) != 0;
  }

 private:
  async::awaitable<Status> flush() {
    std::string out;
    while (true) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return Failf("http2: {}", nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      // The data is valid only until the next mem_send call, so each piece is copied; the whole
      // batch then goes out in one write.
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty()) co_return Ok();
    auto w = co_await conn_->Write(std::as_bytes(std::span(out)));
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    if (frame->hd.stream_id != self->stream_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (n == ":status") {
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      self->answer_.status = std::atoi(v.c_str());
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    if (stream_id != self->stream_) return 0;
    // The error aborts the whole session, not just this stream, so the connection is dropped as
    // well.
    if (self->answer_.body.size() + len > kMaxBody) return NGHTTP2_ERR_CALLBACK_FAILURE;
    self->answer_.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    if (stream_id != self->stream_) return 0;
    self->done_ = true;
    self->reset_ = error_code;
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::int32_t stream_ = -1;
  HttpAnswer answer_;
  bool done_ = false;
  std::uint32_t reset_ = 0;
};

}  // namespace

// The HTTP client: its settings and the pool of idle connections.
class DohHttpClient : public std::enable_shared_from_this<DohHttpClient> {
 public:
  DnsDialerPtr dialer;
  std::string dialAddr;
  ca::ClientConfigPtr tls;  // null for plain HTTP
  // Shared with the DohClient, so the count goes on when a client is replaced.
  std::shared_ptr<std::atomic<int>> dials;

  ~DohHttpClient() { Close(); }

  // Closes the idle connections only. One that is out on a request is left to finish, and put then
  // drops it because closed_ is set.
  void Close() {
    std::deque<std::unique_ptr<HttpConn>> old;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      old.swap(idle_);
    }
    for (auto& c : old) c->Close();
  }

  async::awaitable<Result<HttpAnswer>> RoundTrip(ContextPtr ctx, std::string authority, std::string target) {
    // Keeps the client and its pool alive while suspended, even if resetClient lets go of it
    // meanwhile.
    auto self = shared_from_this();
    auto conn = take();
    bool pooled = conn != nullptr;
    while (true) {
      if (!conn) {
        auto c = co_await dial(ctx);
        if (!c) co_return Fail(c.error());
        conn = std::move(*c);
      }
      auto r = co_await roundTrip(ctx, *conn, authority, target);
      if (r) {
        put(std::move(conn));
        co_return r;
      }
      conn->Close();
      // An idle connection the server closed meanwhile: try once on a fresh
      // one, as the request is a GET. Time-outs and cancellations are final.
      if (!pooled || ctx->Err() || r.error().IsTimeout()) co_return r;
      pooled = false;
      conn.reset();
    }
  }

 private:
  async::awaitable<Result<HttpAnswer>> roundTrip(ContextPtr ctx, HttpConn& conn, const std::string& authority,
                                                 const std::string& target) {
    if (auto dl = ctx->Deadline()) (void)conn.conn().SetDeadline(*dl);
    struct Closer {
      HttpConn* c;
      void operator()() const { c->Close(); }
    };
    // Closing the connection wakes a read that is waiting when the context ends. The callback is
    // destroyed when this coroutine returns, before RoundTrip pools the connection, so a context
    // that ends later cannot close it.
    std::stop_callback<Closer> onStop(ctx->Done(), Closer{&conn});
    auto r = co_await conn.RoundTrip(authority, target, tls != nullptr);
    (void)conn.conn().SetDeadline(net::kNoDeadline);
    if (!r) {
      // The close by onStop shows up as an I/O error; the context's own error replaces it.
      if (auto err = ctx->Err()) co_return Fail(*err);
    }
    co_return r;
  }

  async::awaitable<Result<std::unique_ptr<HttpConn>>> dial(ContextPtr ctx) {
    auto [dctx, cancel] = Context::WithTimeout(ctx, kDialLimit);
    ++*dials;
    auto raw = co_await dialer->DialContext(dctx, "tcp", dialAddr);
    cancel();
    if (!raw) co_return Fail(raw.error());
    if (!tls) co_return std::unique_ptr<HttpConn>(std::make_unique<Http1Conn>(std::move(*raw)));
    auto [hctx, hcancel] = Context::WithTimeout(ctx, kDialLimit);
    auto c = co_await ca::Client(hctx, tls, *raw);
    hcancel();
    if (!c) {
      (void)(*raw)->Close();
      co_return Fail(c.error());
    }
    // Anything but h2, also no negotiated protocol, means HTTP/1.1.
    if (ca::NegotiatedProtocol(**c) == "h2") co_return std::unique_ptr<HttpConn>(std::make_unique<Http2Conn>(*c));
    co_return std::unique_ptr<HttpConn>(std::make_unique<Http1Conn>(*c));
  }

  // Hands out the most recently used connection and removes it from the pool, so two requests
  // never share one. Connections idle for kIdleLimit or longer are closed after the lock is
  // released; null means the caller has to dial.
  std::unique_ptr<HttpConn> take() {
    std::deque<std::unique_ptr<HttpConn>> stale;
    std::unique_ptr<HttpConn> out;
    {
      std::lock_guard lock(mu_);
      auto now = DefaultClock().Now();
      while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (now - c->idleSince < kIdleLimit) {
          out = std::move(c);
          break;
        }
        stale.push_back(std::move(c));
      }
    }
    for (auto& c : stale) c->Close();
    return out;
  }

  void put(std::unique_ptr<HttpConn> c) {
    if (!c->Reusable()) return;
    c->idleSince = DefaultClock().Now();
    std::lock_guard lock(mu_);
    // The client was closed during the request; the connection is closed as c goes away.
    if (closed_) return;
    idle_.push_back(std::move(c));
  }

  std::mutex mu_;
  bool closed_ = false;
  std::deque<std::unique_ptr<HttpConn>> idle_;
};

DohClient::DohClient(std::string url, DnsDialerPtr dialer, bool prefer_h3,
                     const std::map<std::string, std::string>& params)
    : addr_(std::move(url)), dialer_(std::move(dialer)) {
  auto u = boost::urls::parse_uri(addr_);
  if (!u) {
    // A constructor has no result to return, so the error is kept for createClient to report.
    parse_error_ = fmt::format("invalid url {}", text::Quote(addr_));
  } else {
    scheme_ = u->scheme();
    std::transform(scheme_.begin(), scheme_.end(), scheme_.begin(), ::tolower);
    // An IPv6 host_ has no brackets, as it also serves as the TLS server name, while authority_
    // keeps them for the Host header.
    if (u->host_type() == boost::urls::host_type::ipv6) host_ = u->host_ipv6_address().to_string();
    else host_ = u->host();
    port_ = u->has_port() ? std::string(u->port()) : (scheme_ == "http" ? "80" : "443");
    authority_ = u->encoded_host_and_port();
    path_ = u->encoded_path();
    if (path_.empty()) path_ = "/";
  }
  http_versions_ = {"http/1.1", "h2"};
  if (prefer_h3) http_versions_.push_back("h3");
  // This replaces the list, so with TLS createClient finds neither http/1.1 nor h2 in it and
  // fails; prefer_h3 only appends and still works.
  if (Flag(params, "h3")) http_versions_ = {"h3"};
  skip_cert_verify_ = Flag(params, "skip-cert-verify");
  if (auto it = params.find("name-cert-verify"); it != params.end()) name_cert_verify_ = it->second;
}

DohClient::~DohClient() { (void)Close(); }

int DohClient::Dials() const { return dials_->load(); }

// Exchanges under way hold their own reference to the old client; the next one builds a new
// client.
void DohClient::ResetConnection() {
  std::shared_ptr<DohHttpClient> old;
  {
    std::lock_guard lock(client_mu_);
    old = std::move(client_);
  }
  if (old) old->Close();
}

Status DohClient::Close() {
  ResetConnection();
  return Ok();
}

// Does not lock: getClient and resetClient call it with client_mu_ held.
Result<std::shared_ptr<DohHttpClient>> DohClient::createClient() {
  auto fail = [&](const Error& e) { return Fail(Error::Wrapf(e, "[{}] initializing http transport", addr_)); };
  if (!parse_error_.empty()) return fail(Error(parse_error_));
  auto c = std::make_shared<DohHttpClient>();
  c->dialer = dialer_;
  c->dialAddr = net::JoinHostPort(host_, port_);
  c->dials = dials_;
  if (scheme_ == "http") return c;
  if (Has(http_versions_, "h3")) {
    // HTTP/3 rides on QUIC, which this build does not have yet.
    log::Debugln("[{}] using HTTP/2 for this upstream: {}", addr_, "HTTP3 is not available in this build");
  } else {
    log::Debugln("[{}] using HTTP/2 for this upstream: <nil>", addr_);
  }
  if (!Has(http_versions_, "http/1.1") && !Has(http_versions_, "h2"))
    return fail(Error("HTTP1/1 and HTTP2 are not supported by this upstream"));
  ca::Option opt;
  opt.ServerName = host_;
  opt.InsecureSkipVerify = skip_cert_verify_;
  opt.NameCertVerify = name_cert_verify_;
  for (const auto& v : http_versions_)
    if (v != "h3") opt.NextProtos.push_back(v);
  auto cfg = ca::GetTLSConfig(opt);
  if (!cfg) return fail(cfg.error());
  SSL_CTX_set_min_proto_version((*cfg)->ctx, TLS1_2_VERSION);
  c->tls = *cfg;
  return c;
}

// Creating under the lock keeps two first queries from building two clients. The reused flag tells
// ExchangeContext whether a time-out may be repeated on a new client.
Result<DohClient::Got> DohClient::getClient() {
  std::lock_guard lock(client_mu_);
  if (client_) return Got{client_, true};
  log::Debugln("creating a new http client");
  BK_TRY(auto c, createClient());
  client_ = c;
  return Got{std::move(c), false};
}

Result<std::shared_ptr<DohHttpClient>> DohClient::resetClient(const Error& cause) {
  std::shared_ptr<DohHttpClient> old;
  Result<std::shared_ptr<DohHttpClient>> made;
  {
    std::lock_guard lock(client_mu_);
    // Taken out before createClient, so if that fails client_ is null and the next getClient tries
    // again.
    old = std::move(client_);
    log::Debugln("re-creating the http client due to {}", cause.Message());
    made = createClient();
    if (made) client_ = *made;
  }
  if (old) old->Close();
  return made;
}

async::awaitable<Result<Message>> DohClient::exchangeHTTPS(ContextPtr ctx, std::shared_ptr<DohHttpClient> client,
                                                           const Message& query) {
  auto packed = query.Pack();
  if (!packed) co_return Fail(Error::Wrap("packing message", packed.error()));
  std::string target = path_ + "?dns=" + Base64Url(*packed);
  std::string url = fmt::format("{}://{}{}", scheme_, authority_, target);
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestLimit);
  auto res = co_await client->RoundTrip(rctx, authority_, target);
  cancel();
  if (!res) co_return Fail(Error::Wrapf(res.error(), "requesting {}", url));
  if (res->status != 200) co_return Failf("expected status {}, got {} from {}", 200, res->status, url);
  auto m = Message::Unpack(std::span(reinterpret_cast<const std::uint8_t*>(res->body.data()), res->body.size()));
  if (!m) {
    std::string_view shown(res->body);
    co_return Fail(Error::Wrapf(m.error(), "unpacking response from {}: body is {}", url,
                                text::Quote(shown.substr(0, kMaxQuotedBody))));
  }
  // ExchangeContext sends id 0, so the reply has to carry 0 too.
  if (m->header.id != query.header.id) co_return Fail("dns: id mismatch");
  co_return std::move(*m);
}

async::awaitable<Result<Message>> DohClient::ExchangeContext(ContextPtr ctx, const Message& query) {
  auto self = shared_from_this();
  Message q = query;
  const std::uint16_t id = q.header.id;
  // With id 0, equal queries give the same URL, which HTTP caches can then answer; the caller's id
  // is put back at the end.
  q.header.id = 0;
  auto got = getClient();
  if (!got) co_return Fail(Error::Wrap("failed to init http client", got.error()));
  auto client = got->client;
  auto r = co_await exchangeHTTPS(ctx, client, q);
  // Up to two repeats, each on a new client, and only for a time-out on a client that existed
  // before this call. A client made for this call gets one attempt.
  for (int i = 0; i < 2 && !r && got->reused && r.error().IsTimeout() && !ctx->Err(); ++i) {
    auto fresh = resetClient(r.error());
    if (!fresh) co_return Fail(Error::Wrap("failed to reset http client", fresh.error()));
    client = *fresh;
    r = co_await exchangeHTTPS(ctx, client, q);
  }
  if (!r) {
    // The caller's cancellation or deadline keeps the client.
    if (ctx->Err()) co_return Fail(r.error());
    // The failing client is not used again.
    auto reset = resetClient(r.error());
    // A failed reset only adds its text to the message; the exchange's error remains the cause.
    std::string resErr = reset ? "<nil>" : reset.error().Message();
    co_return Fail(Error::WithCause(fmt::format("{} (resErr:{})", r.error().Message(), resErr), r.error()));
  }
  r->header.id = id;
  co_return r;
}

}  // namespace bk::dns
