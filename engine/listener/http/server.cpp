/*
 * Serves HTTP proxy requests on one accepted connection. HandleConn loops over requests: it
 * authenticates each, then hands CONNECT to the tunnel as a raw stream, passes upgrades to
 * HandleUpgrade, and forwards plain http requests through Send. Upstream connections are in-memory
 * pipes whose far end goes to the tunnel, and Client pools the idle ones for the life of the
 * client connection. Headers are cleaned in both directions, and the loop goes on only while the
 * client asked for keep-alive and the response's framing allows it.
 */
#include "engine/listener/http/server.h"

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen_config.h"
#include "engine/common/net/deadline/pipe.h"
#include "engine/common/net/relay.h"
#include "engine/log/log.h"
#include "engine/transport/socks5/socks5.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::listener::http {
namespace inbound = adapter::inbound;
namespace socks5 = transport::socks5;
namespace {

// Counts idle connections over all keys of one Client, not per host.
constexpr std::size_t kMaxIdle = 100;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

awaitable<Status> WriteText(net::Conn& c, std::string_view s) {
  return net::WriteAll(c, std::as_bytes(std::span(s.data(), s.size())));
}

Response Canned(const Request& r, int code) {
  Response resp;
  resp.major = r.major;
  resp.minor = r.minor;
  resp.status = code;
  resp.reason = std::string(StatusText(code));
  return resp;
}

Result<std::string> DecodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4 != 0) return Fail("illegal base64 data at input byte " + std::to_string(in.size()));
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      // Padding is accepted only in the last group, as its fourth character or as its third and
      // fourth together. "QQ==" packs 16 and 16 followed by two zero groups, so v >> 16 is 65, and
      // with pad 2 the single byte "A" comes out.
      if (c == '=' && i + 4 == in.size() && j >= 2 && (j == 3 || in[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      auto pos = kAlphabet.find(c);
      if (pos == std::string_view::npos || pad > 0) return Fail("illegal base64 data at input byte " + std::to_string(i + j));
      v = v << 6 | static_cast<std::uint32_t>(pos);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// Gives the address to dial, which is also the idle pool's key, so "a.com" and "a.com:80" share
// connections. A bracketed IPv6 host without a port loses its brackets before JoinHostPort adds
// the port.
std::string HostWithPort(const std::string& host) {
  auto hp = net::SplitHostPort(host);
  if (hp) return host;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return net::JoinHostPort(h, "80");
}

// The head of a request as sent upstream; the framing comes from the parsed
// state, never from the client's own length fields.
std::string RequestHead(const Request& r, bool keep_upgrade) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", r.method, r.request_uri.empty() ? "/" : r.request_uri,
                                r.host);
  for (const auto& [k, v] : r.header.Fields()) {
    // Host is already written above from r.host, so copying the client's field would send it
    // twice.
    if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
    // These two describe a single hop and are dropped for ordinary requests; HandleUpgrade keeps
    // them because the server needs them to switch protocols.
    if (!keep_upgrade && (k == "Connection" || k == "Upgrade")) continue;
    out += k + ": " + v + "\r\n";
  }
  if (r.body.kind == BodyKind::kLength) out += fmt::format("Content-Length: {}\r\n", r.body.length);
  if (r.body.kind == BodyKind::kChunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

// Writes a response head; tells whether the body goes out re-chunked.
std::string ResponseHead(const Response& r, std::string_view method, bool& chunked_out) {
  std::string out = fmt::format("HTTP/{}.{} {:03} {}\r\n", r.major, r.minor, r.status, r.reason);
  r.header.AppendTo(out);
  chunked_out = false;
  switch (r.body.kind) {
    case BodyKind::kLength:
      out += fmt::format("Content-Length: {}\r\n", r.body.length);
      break;
    case BodyKind::kChunked:
      out += "Transfer-Encoding: chunked\r\n";
      // The caller must pass this flag on to CopyBody, so that the body has the chunk framing the
      // head announces.
      chunked_out = true;
      break;
    case BodyKind::kNone:
      if (method == "HEAD" && r.body.length > 0) {
        out += fmt::format("Content-Length: {}\r\n", r.body.length);
      } else if (StatusHasBody(r.status) && r.status != 101) {
        out += "Content-Length: 0\r\n";
      }
      break;
    // No length line is possible here; the closing connection marks the end of the body.
    case BodyKind::kUntilClose:
      break;
  }
  if (r.close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// The per-connection upstream client: each dial is a connection handed to
// the dispatcher, and idle upstreams are kept for keep-alive requests.
class Client {
 public:
  // additions is borrowed, not copied, so every Dial sees the user HandleConn last put there. The
  // vector must outlive the Client.
  Client(constant::TunnelPtr tunnel, net::ConnPtr source, const inbound::Additions* additions)
      : tunnel_(std::move(tunnel)), source_(std::move(source)), additions_(additions) {}
  ~Client() { CloseIdle(); }

  Result<std::shared_ptr<net::BufferedConn>> Dial(const std::string& address) {
    auto target = socks5::ParseAddr(address);
    if (target.empty()) return Fail(socks5::MakeSocksError(socks5::kErrAddressNotSupported));
    // No socket is opened here. End b goes to the tunnel with the target, end a is returned as the
    // upstream, and the call does not wait for the target to be reached; a failure shows up later
    // on the pipe.
    auto [a, b] = net::deadline::Pipe();
    auto [conn, m] = inbound::NewHTTP(target, source_, b, *additions_);
    tunnel_->HandleTCPConn(std::move(conn), std::move(m));
    return net::BufferedConn::New(a);
  }

  std::shared_ptr<net::BufferedConn> TakeIdle(const std::string& key) {
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.empty()) return nullptr;
    // The most recently parked connection is taken first, as it is the least likely to have been
    // closed by the server.
    auto c = std::move(it->second.back());
    it->second.pop_back();
    --count_;
    return c;
  }

  void PutIdle(const std::string& key, std::shared_ptr<net::BufferedConn> c) {
    if (count_ >= kMaxIdle) {
      (void)c->Close();
      return;
    }
    idle_[key].push_back(std::move(c));
    ++count_;
  }

  void CloseIdle() {
    for (auto& [k, v] : idle_) {
      for (auto& c : v) (void)c->Close();
    }
    idle_.clear();
    count_ = 0;
  }

 private:
  constant::TunnelPtr tunnel_;
  net::ConnPtr source_;
  const inbound::Additions* additions_;
  std::map<std::string, std::vector<std::shared_ptr<net::BufferedConn>>> idle_;
  std::size_t count_ = 0;
};

struct RoundTrip {
  Response response;
  std::shared_ptr<net::BufferedConn> upstream;
};

awaitable<Result<RoundTrip>> Send(Client& client, const std::string& key, const Request& req,
                                  net::BufferedConn& body_src) {
  for (int attempt = 0;; ++attempt) {
    // Only the first attempt may use a pooled connection. If that one fails for a bodiless
    // request, the second attempt dials, and its failure is final because reused is then false.
    auto up = attempt == 0 ? client.TakeIdle(key) : nullptr;
    bool reused = up != nullptr;
    if (!up) {
      BK_CO_TRY(up, client.Dial(key));
    }
    auto head = RequestHead(req, false);
    auto st = co_await WriteText(*up, head);
    if (st && req.body.kind != BodyKind::kNone) {
      // A failed body copy is not retried, since part of the body has already been taken from the
      // client and cannot be read again.
      st = co_await CopyBody(body_src, *up, req.body, req.body.kind == BodyKind::kChunked);
      if (!st) {
        (void)up->Close();
        co_return Fail(st.error());
      }
    }
    if (st) {
      auto resp = co_await ReadResponse(*up, req.method);
      if (resp) co_return RoundTrip{std::move(*resp), std::move(up)};
      st = Fail(resp.error());
    }
    (void)up->Close();
    // An idle upstream may have gone away meanwhile; a bodiless request is
    // safe to send once more on a fresh one.
    if (!reused || req.body.kind != BodyKind::kNone) co_return Fail(st.error());
  }
}

awaitable<void> HandleUpgrade(std::shared_ptr<net::BufferedConn> conn, Request req, constant::TunnelPtr tunnel,
                              inbound::Additions additions) {
  // This and UpCloser below close both sides on every way out of the coroutine, including the
  // early returns. The caller therefore must not use the connection afterwards.
  struct Closer {
    std::shared_ptr<net::BufferedConn> c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};
  // Unlike the plain path, only the proxy headers are removed; Connection and Upgrade have to
  // reach the server.
  RemoveProxyHeaders(req.header);
  RemoveExtraHTTPHostPort(req);
  auto target = socks5::ParseAddr(HostWithPort(req.host));
  if (target.empty()) co_return;
  auto [a, b] = net::deadline::Pipe();
  auto [hand, m] = inbound::NewHTTP(target, conn, b, additions);
  tunnel->HandleTCPConn(std::move(hand), std::move(m));
  auto up = net::BufferedConn::New(a);
  struct UpCloser {
    std::shared_ptr<net::BufferedConn> c;
    ~UpCloser() { (void)c->Close(); }
  } up_closer{up};
  if (!co_await WriteText(*up, RequestHead(req, true))) co_return;
  if (req.body.kind != BodyKind::kNone && req.body.kind != BodyKind::kUntilClose) {
    if (!co_await CopyBody(*conn, *up, req.body, req.body.kind == BodyKind::kChunked)) co_return;
  }
  auto resp = co_await ReadResponse(*up, req.method);
  if (!resp) co_return;
  RemoveProxyHeaders(resp->header);
  bool chunked_out = false;
  if (resp->status != 101) {
    // The server declined to switch. Its answer is delivered with a close, because this connection
    // does not go back to HandleConn's loop.
    resp->close = true;
  }
  auto head = ResponseHead(*resp, req.method, chunked_out);
  if (!co_await WriteText(*conn, head)) co_return;
  if (resp->status == 101) {
    // From here on the bytes are opaque. The buffered wrappers are passed, not the raw
    // connections, as they may hold data read beyond the head.
    co_await net::Relay(up, conn);
    co_return;
  }
  (void)co_await CopyBody(*up, *conn, resp->body, chunked_out);
}

}  // namespace

std::string ParseBasicProxyAuthorization(const Request& r) {
  auto v = r.header.Get("Proxy-Authorization");
  // The scheme is matched in any case. Other schemes return empty and so count as no credentials
  // at all.
  if (v.size() < 6 || Lower(v.substr(0, 6)) != "basic ") return {};
  return v.substr(6);
}

Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credentials) {
  BK_TRY(auto plain, DecodeBase64(credentials));
  // Splits at the first colon, so a password may contain more: "bob:a:b" is user "bob" with
  // password "a:b".
  auto colon = plain.find(':');
  if (colon == std::string::npos) return Fail("invalid login");
  return std::pair{plain.substr(0, colon), plain.substr(colon + 1)};
}

// An empty response in the result means accepted. Missing credentials give 407, which invites the
// client to try again, and wrong or undecodable ones give 403. With a null authenticator every
// request passes, and a user name that can be decoded is still returned.
AuthResult Authenticate(const Request& r, const component::auth::Authenticator* a) {
  auto credentials = ParseBasicProxyAuthorization(r);
  if (credentials.empty() && a) {
    auto resp = Canned(r, 407);
    resp.header.Set("Proxy-Authenticate", "Basic");
    return {std::move(resp), ""};
  }
  std::string user;
  bool ok = a == nullptr;
  if (!credentials.empty()) {
    auto decoded = DecodeBasicProxyAuthorization(credentials);
    if (decoded) {
      user = decoded->first;
      if (a) ok = a->Verify(decoded->first, decoded->second);
    } else if (a) {
      ok = false;
    }
  }
  if (ok) {
    log::Debugln("Auth success from {} -> {}", r.remote_addr, user);
    return {std::nullopt, user};
  }
  log::Infoln("Auth failed from {}", r.remote_addr);
  return {Canned(r, 403), user};
}

void RemoveProxyHeaders(Header& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

void RemoveHopByHopHeaders(Header& h) {
  RemoveProxyHeaders(h);
  h.Del("TE");
  h.Del("Trailers");
  h.Del("Transfer-Encoding");
  h.Del("Upgrade");
  // Read before the field is deleted, because it names further fields to drop: "close, X-Foo" also
  // removes X-Foo.
  auto connection = h.Get("Connection");
  h.Del("Connection");
  if (connection.empty()) return;
  std::string_view rest = connection;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto part = Trim(rest.substr(0, comma));
    if (!part.empty()) h.Del(part);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

void RemoveExtraHTTPHostPort(Request& r) {
  std::string host = r.host.empty() ? r.url_host : r.host;
  if (auto hp = net::SplitHostPort(host); hp && hp->second == "80") {
    // SplitHostPort strips the brackets of an IPv6 address, so they are put back: "[::1]:80"
    // becomes "[::1]", while "a.com:8080" stays as it is.
    host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  }
  r.host = host;
  // Both fields end up equal, so the address HandleConn dials follows r.host.
  r.url_host = host;
}

bool IsUpgradeRequest(const Request& r) {
  // Looks at each item of every Connection field, so "keep-alive, Upgrade" matches.
  for (const auto& v : r.header.Values("Connection")) {
    std::string_view rest = v;
    while (true) {
      auto comma = rest.find(',');
      if (Lower(Trim(rest.substr(0, comma))) == "upgrade") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

awaitable<void> HandleConn(net::ConnPtr raw, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                           inbound::Additions additions) {
  // Reserves a slot whose index stays fixed; each request overwrites it with its own user instead
  // of appending another entry.
  additions.push_back(inbound::Placeholder());
  const std::size_t user_slot = additions.size() - 1;
  auto conn = net::BufferedConn::New(raw);
  auto authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = authenticator == nullptr;
  std::string last_user;
  Client client(tunnel, conn, &additions);
  auto remote = conn->RemoteAddr() ? conn->RemoteAddr()->String() : std::string();

  for (;;) {
    auto rr = co_await ReadRequest(*conn);
    if (!rr) {
      // A readable head with an ambiguous body is refused, not guessed at.
      if (rr.error().Is(ErrBadFraming())) {
        (void)co_await WriteText(*conn, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      break;
    }
    Request req = std::move(*rr);
    req.remote_addr = remote;
    // Read before the proxy headers are removed. Without this field the connection closes after
    // one response.
    const bool keep_alive = Lower(Trim(req.header.Get("Proxy-Connection"))) == "keep-alive";
    bool credentials_given = !ParseBasicProxyAuthorization(req).empty();
    auto ar = Authenticate(req, authenticator.get());
    // Trust lasts for the connection: after one accepted request, a later one without credentials
    // is still forwarded, but with an empty user.
    if (!ar.response) trusted = true;
    // Wrong credentials are refused even on a trusted connection, so the
    // inbound user is only ever a verified name.
    bool forward = trusted && !(ar.response && credentials_given);
    std::string user = ar.response ? std::string() : ar.user;
    additions[user_slot] = inbound::WithInUser(user);

    if (forward && req.method == "CONNECT") {
      auto line = fmt::format("HTTP/{}.{} 200 Connection established\r\n\r\n", req.major, req.minor);
      if (!co_await WriteText(*conn, line)) break;
      auto [c, m] = inbound::NewHTTPS(req.url_host, conn, additions);
      // The tunnel takes over the client connection, so the loop ends without closing it. The
      // success line is written beforehand, as afterwards the stream belongs to the tunnel.
      client.CloseIdle();
      tunnel->HandleTCPConn(std::move(c), std::move(m));
      co_return;
    }

    Response resp;
    std::shared_ptr<net::BufferedConn> upstream;
    if (!forward) {
      // A response is present whenever forward is false: without one, trusted has just been set
      // and the refusal condition cannot hold.
      resp = std::move(*ar.response);
      // The refused request's body must not be read as the next request.
      if (req.body.kind != BodyKind::kNone && !co_await DiscardBody(*conn, req.body)) break;
    } else {
      // The Host field takes precedence over the URL's host. If it is present but empty,
      // RemoveExtraHTTPHostPort falls back to url_host.
      if (auto h = req.header.Get("Host"); req.header.Has("Host")) req.host = h;
      // Must be asked before RemoveHopByHopHeaders deletes the Connection field it examines.
      if (IsUpgradeRequest(req)) {
        client.CloseIdle();
        co_await HandleUpgrade(conn, std::move(req), tunnel, additions);
        co_return;
      }
      // Pooled upstreams were handed to the tunnel under the previous user's name, so they must
      // not carry another user's requests.
      if (user != last_user) {
        client.CloseIdle();
        last_user = user;
      }
      RemoveHopByHopHeaders(req.header);
      RemoveExtraHTTPHostPort(req);
      // The scheme decides here: a request for a bare path, meant for a web server and not a
      // proxy, has none and gets 400.
      if (req.scheme.empty() || req.url_host.empty()) {
        resp = Canned(req, 400);
        if (req.body.kind != BodyKind::kNone && !co_await DiscardBody(*conn, req.body)) break;
      } else if (req.scheme != "http") {
        resp = Canned(req, 502);
        if (req.body.kind != BodyKind::kNone && !co_await DiscardBody(*conn, req.body)) break;
      } else {
        auto rt = co_await Send(client, HostWithPort(req.url_host), req, *conn);
        if (!rt) {
          resp = Canned(req, 502);
        } else {
          resp = std::move(rt->response);
          upstream = std::move(rt->upstream);
          RemoveHopByHopHeaders(resp.header);
        }
      }
    }

    // Taken before resp.close is changed below, where it starts to describe the client's side.
    // Either connection may stay open while the other closes.
    const bool upstream_reusable = upstream && !resp.close;
    if (!keep_alive) {
      resp.close = true;
    } else if (resp.body.kind == BodyKind::kLength && resp.body.length > 0) {
      // A known length tells the client where the body ends, so its connection can stay open even
      // if the upstream asked to close.
      resp.close = false;
    }
    if (resp.body.kind == BodyKind::kUntilClose) resp.close = true;
    if (!resp.close) {
      resp.header.Set("Proxy-Connection", "keep-alive");
      resp.header.Set("Connection", "keep-alive");
      resp.header.Set("Keep-Alive", "timeout=4");
    }
    bool chunked_out = false;
    auto head = ResponseHead(resp, req.method, chunked_out);
    if (!co_await WriteText(*conn, head)) break;
    if (upstream) {
      // The head is already sent, so a failure here can only be signalled by closing the
      // connection.
      auto st = co_await CopyBody(*upstream, *conn, resp.body, chunked_out);
      if (!st) {
        (void)upstream->Close();
        break;
      }
      // Reuse is decided after the whole body was read; a pooled connection then starts at the
      // next response.
      if (upstream_reusable) {
        client.PutIdle(HostWithPort(req.url_host), std::move(upstream));
      } else {
        (void)upstream->Close();
      }
    }
    if (resp.close) break;
  }
  (void)conn->Close();
}

awaitable<Result<ListenerPtr>> NewWithConfig(constant::InboundListenConfig& lc, config::AuthServer cfg,
                                             constant::TunnelPtr tunnel, inbound::Additions additions) {
  return NewStreamListener(lc, std::move(cfg), std::move(tunnel), std::move(additions), "DEFAULT-HTTP", HandleConn);
}

awaitable<Result<ListenerPtr>> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  inbound::ListenConfig lc;
  config::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = std::move(addr);
  // The default store also makes AcceptLoop apply its address checks, even when additions are
  // given.
  cfg.AuthStore = auth::DefaultAuthStore();
  // Awaited here instead of returning the awaitable, because lc is a local passed by reference and
  // must live until listening is done.
  co_return co_await NewWithConfig(lc, std::move(cfg), std::move(tunnel), std::move(additions));
}

}  // namespace bk::listener::http
