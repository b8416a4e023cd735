/*
 * Parses HTTP/1.x heads from a buffered connection, works out how each body is delimited, and
 * copies or discards bodies by that framing. ReadRequest and ReadResponse pull lines through
 * ReadLine, collect fields with ReadFields, and let Framing turn the length fields into a Body.
 * That Body later drives Transfer, the common core of CopyBody and DiscardBody. A head must be
 * read before its body and the body consumed before the next head, since they share one stream and
 * its read-ahead buffer.
 */
#include "engine/listener/http/message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace bk::listener::http {
namespace {

constexpr std::size_t kMaxHeadBytes = 1 << 20;
constexpr std::size_t kCopyChunk = 32 * 1024;

bool IsTokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One line without its CR LF; budget counts the bytes of the whole head.
awaitable<Result<std::string>> ReadLine(net::BufferedConn& c, std::size_t& budget) {
  std::string line;
  for (;;) {
    // Works on the bytes already buffered and takes them up to and including the LF, so whatever
    // follows the line stays in the connection for the next reader. Without an LF it takes
    // everything held, then peeks to wait for more.
    auto held = c.Reader()->HeldBytes();
    auto* begin = reinterpret_cast<const char*>(held.data());
    std::string_view view(begin, held.size());
    auto nl = view.find('\n');
    std::size_t take = nl == std::string_view::npos ? view.size() : nl + 1;
    // Checked before anything is consumed. The budget is the caller's variable, so several lines
    // can draw on one limit and a peer cannot make the line grow without end.
    if (take > budget) co_return Fail("http: message head too large");
    budget -= take;
    line.append(view.substr(0, take));
    (void)co_await c.Discard(take);
    if (nl != std::string_view::npos) break;
    auto p = co_await c.Peek(1);
    if (!p) {
      // An end of stream inside a line is an error of its own; one before the first byte is passed
      // on as a plain EOF, which is how an idle connection ends.
      if (!line.empty() && p.error().Is(ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(p.error());
    }
  }
  // The loop is left only after an LF was appended, so the line is not empty here. A bare LF is
  // accepted as a line end too.
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

awaitable<Status> ReadFields(net::BufferedConn& c, Header& h, std::size_t& budget) {
  for (;;) {
    BK_CO_TRY(auto line, co_await ReadLine(c, budget));
    if (line.empty()) co_return Ok();
    auto colon = line.find(':');
    // A folded continuation line fails as well: without a colon here, or with one at the token
    // check, because its name would start with a blank. "Host : x" is refused there for the same
    // reason.
    if (colon == std::string::npos || colon == 0) co_return Fail("http: malformed header line");
    std::string_view name(line.data(), colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) co_return Fail("http: invalid header field name");
    h.Add(name, std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
}

Result<std::pair<int, int>> ParseVersion(std::string_view v) {
  // Takes exactly eight bytes with one digit on each side of the dot: "HTTP/1.1" gives {1, 1},
  // while "HTTP/1.10" fails on its size.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(v[5])) || v[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(v[7]))) {
    return Fail(Error::Format("malformed HTTP version \"{}\"", v));
  }
  return std::pair{v[5] - '0', v[7] - '0'};
}

// Framing shared by requests and responses. Both a transfer coding and a
// length make the length ambiguous, which is refused.
Result<Body> Framing(const Header& h, bool request) {
  auto te = h.Values("Transfer-Encoding");
  auto cl = h.Values("Content-Length");
  if (!te.empty()) {
    if (!cl.empty()) return Fail(ErrBadFraming());
    // The one accepted form is a single field saying "chunked" in any case; a list such as "gzip,
    // chunked" or a repeated field is refused.
    if (te.size() != 1 || !EqualFold(Trim(te[0]), "chunked")) return Fail(ErrBadFraming());
    return Body{BodyKind::kChunked, 0};
  }
  if (!cl.empty()) {
    std::uint64_t n = 0;
    // Repeated lengths are tolerated when they agree: fields "5" and "5" give 5, "5" and "6" are
    // refused. A list inside one field, "5, 5", fails because parsing stops at the comma, and a
    // number beyond 64 bits fails through ec.
    for (std::size_t i = 0; i < cl.size(); ++i) {
      auto v = Trim(cl[i]);
      std::uint64_t x = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return Fail(ErrBadFraming());
      if (i > 0 && x != n) return Fail(ErrBadFraming());
      n = x;
    }
    return Body{n == 0 ? BodyKind::kNone : BodyKind::kLength, n};
  }
  // With no length field a request has no body, whereas a response runs until the peer closes.
  return Body{request ? BodyKind::kNone : BodyKind::kUntilClose, 0};
}

void SplitTarget(Request& r) {
  std::string_view t = r.target;
  if (r.method == "CONNECT" && !t.starts_with("/")) {
    r.url_host = std::string(t);
    return;
  }
  auto sep = t.find("://");
  if (sep == std::string_view::npos || t.starts_with("/")) {
    r.request_uri = std::string(t);
    return;
  }
  r.scheme = std::string(t.substr(0, sep));
  std::transform(r.scheme.begin(), r.scheme.end(), r.scheme.begin(), [](char c) { return std::tolower(c); });
  auto rest = t.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  auto authority = rest.substr(0, slash);
  // Drops user information up to the last '@', so that it never becomes part of the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  r.url_host = std::string(authority);
  r.request_uri = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (r.request_uri.starts_with("?")) r.request_uri.insert(0, "/");
  if (auto hash = r.request_uri.find('#'); hash != std::string::npos) r.request_uri.resize(hash);
}

awaitable<Result<std::uint64_t>> ReadChunkSize(net::BufferedConn& c) {
  std::size_t budget = 4096;
  BK_CO_TRY(auto line, co_await ReadLine(c, budget));
  std::string_view v = line;
  // Chunk extensions after the semicolon are ignored, so "1a;x=y" reads as 26.
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  v = Trim(v);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 16);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) co_return Fail("http: invalid chunk size");
  co_return n;
}

// Copies n bytes (or until the end when n is unset) to dst; dst may be null.
awaitable<Status> CopyN(net::BufferedConn& src, net::Conn* dst, std::optional<std::uint64_t> n) {
  std::array<std::byte, kCopyChunk> buf;
  // Without a count the largest 64-bit value stands in for "no limit", and the loop ends at EOF
  // instead. With a count, an EOF before it is reached means a truncated body and is an error.
  std::uint64_t left = n.value_or(~std::uint64_t{0});
  while (left > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto r = co_await src.Read(std::span(buf.data(), want));
    if (!r) {
      if (!n && r.error().Is(ErrEOF())) co_return Ok();
      if (r.error().Is(ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    if (dst) BK_CO_CHECK(co_await net::WriteAll(*dst, std::span(buf.data(), *r)));
    // Read may return less than asked, so the count goes down by what really arrived. For 40000
    // bytes, full reads would take 32768 and then 7232.
    left -= *r;
  }
  co_return Ok();
}

awaitable<Status> WriteText(net::Conn* dst, std::string_view s) {
  if (!dst) co_return Ok();
  co_return co_await net::WriteAll(*dst, std::as_bytes(std::span(s.data(), s.size())));
}

// Moves one body according to its framing. A null dst makes it read and drop the same bytes, and a
// chunked source with chunked_out unset is written as bare data without size lines.
awaitable<Status> Transfer(net::BufferedConn& src, net::Conn* dst, const Body& body, bool chunked_out) {
  switch (body.kind) {
    case BodyKind::kNone:
      co_return Ok();
    case BodyKind::kLength:
      co_return co_await CopyN(src, dst, body.length);
    case BodyKind::kUntilClose:
      co_return co_await CopyN(src, dst, std::nullopt);
    case BodyKind::kChunked:
      break;
  }
  for (;;) {
    BK_CO_TRY(auto n, co_await ReadChunkSize(src));
    if (n == 0) {
      // Trailers are still read up to the empty line, under a fresh limit, because anything left
      // over would be taken for the start of the next message.
      std::size_t budget = kMaxHeadBytes;
      for (;;) {  // trailer fields are dropped
        BK_CO_TRY(auto line, co_await ReadLine(src, budget));
        if (line.empty()) break;
      }
      if (chunked_out) BK_CO_CHECK(co_await WriteText(dst, "0\r\n\r\n"));
      co_return Ok();
    }
    // Each incoming chunk goes out as one chunk of the same size, so nothing has to be collected
    // first: 26 bytes are announced as "1a".
    if (chunked_out) BK_CO_CHECK(co_await WriteText(dst, fmt::format("{:x}\r\n", n)));
    BK_CO_CHECK(co_await CopyN(src, dst, n));
    // Two bytes are just enough for CR LF. Any longer remainder exceeds the budget, and a stray
    // byte before the LF leaves a non-empty line, so a chunk longer than announced is caught.
    std::size_t budget = 2;
    BK_CO_TRY(auto crlf, co_await ReadLine(src, budget));
    if (!crlf.empty()) co_return Fail("http: malformed chunk");
    if (chunked_out) BK_CO_CHECK(co_await WriteText(dst, "\r\n"));
  }
}

}  // namespace

const Error& ErrBadFraming() {
  static const Error e("invalid message framing");
  return e;
}

// Fields are stored under this form and lookups convert their argument too, so plain comparison
// ignores case: "TE" becomes "Te" on both sides. Code that walks Fields() must compare with
// canonical names.
std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  auto key = CanonicalKey(name);
  for (const auto& [k, v] : fields_) {
    if (k == key) return v;
  }
  return {};
}
std::vector<std::string> Header::Values(std::string_view name) const {
  auto key = CanonicalKey(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (k == key) out.push_back(v);
  }
  return out;
}
bool Header::Has(std::string_view name) const {
  auto key = CanonicalKey(name);
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == key; });
}
void Header::Del(std::string_view name) {
  auto key = CanonicalKey(name);
  std::erase_if(fields_, [&](const auto& f) { return f.first == key; });
}
// The field moves to the end of the list, since it is deleted and then appended.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}
void Header::Add(std::string_view name, std::string value) { fields_.emplace_back(CanonicalKey(name), std::move(value)); }
void Header::AppendTo(std::string& out) const {
  for (const auto& [k, v] : fields_) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
}

awaitable<Result<Request>> ReadRequest(net::BufferedConn& c) {
  // One limit covers the blank lines, the request line and the fields together.
  std::size_t budget = kMaxHeadBytes;
  std::string line;
  do {  // empty lines before a request are allowed
    BK_CO_TRY(line, co_await ReadLine(c, budget));
  } while (line.empty());
  Request r;
  auto s1 = line.find(' ');
  // Splits at the first two spaces, so an unescaped space in the target ends up in the version:
  // "GET /a b HTTP/1.1" leaves "b HTTP/1.1", which ParseVersion refuses.
  auto s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
  if (s2 == std::string::npos) co_return Fail(Error::Format("malformed HTTP request \"{}\"", line));
  r.method = line.substr(0, s1);
  r.target = line.substr(s1 + 1, s2 - s1 - 1);
  BK_CO_TRY(auto ver, ParseVersion(std::string_view(line).substr(s2 + 1)));
  r.major = ver.first;
  r.minor = ver.second;
  if (r.method.empty() || r.target.empty() || !std::all_of(r.method.begin(), r.method.end(), IsTokenChar)) {
    co_return Fail(Error::Format("malformed HTTP request \"{}\"", line));
  }
  BK_CO_CHECK(co_await ReadFields(c, r.header, budget));
  SplitTarget(r);
  r.host = r.url_host.empty() ? r.header.Get("Host") : r.url_host;
  // Comes last, once the whole head is consumed, so the caller can still answer a request whose
  // framing is refused.
  BK_CO_TRY(r.body, Framing(r.header, true));
  co_return r;
}

awaitable<Result<Response>> ReadResponse(net::BufferedConn& c, std::string_view method) {
  for (;;) {
    std::size_t budget = kMaxHeadBytes;
    BK_CO_TRY(auto line, co_await ReadLine(c, budget));
    Response r;
    std::string_view v = line;
    auto s1 = v.find(' ');
    if (s1 == std::string_view::npos) co_return Fail(Error::Format("malformed HTTP response \"{}\"", line));
    BK_CO_TRY(auto ver, ParseVersion(v.substr(0, s1)));
    r.major = ver.first;
    r.minor = ver.second;
    auto rest = v.substr(s1 + 1);
    auto code = rest.substr(0, 3);
    int status = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    // The lower bound also rejects "-10", which from_chars would parse as a three-character
    // number.
    if (code.size() != 3 || ec != std::errc() || p != code.data() + 3 || status < 100) {
      co_return Fail(Error::Format("malformed HTTP status code \"{}\"", code));
    }
    r.status = status;
    // Index 4 skips the code and its space. For "200" or "200 " the standard text fills in.
    r.reason = rest.size() > 4 ? std::string(rest.substr(4)) : std::string(StatusText(status));
    BK_CO_CHECK(co_await ReadFields(c, r.header, budget));
    // Interim answers other than 101 are the client library's business.
    if (status >= 100 && status < 200 && status != 101) continue;
    auto conn = r.header.Get("Connection");
    std::string lower(conn);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char ch) { return std::tolower(ch); });
    // HTTP/1.0 closes unless keep-alive is given; later versions stay open unless close is given.
    r.close = lower.find("close") != std::string::npos ||
              (r.major == 1 && r.minor == 0 && lower.find("keep-alive") == std::string::npos);
    if (method == "HEAD" || !StatusHasBody(status) || status == 101) {
      r.body = Body{};
      // The kind stays kNone so nothing is read, but the announced length is kept for ResponseHead
      // to repeat to the client.
      if (auto cl = r.header.Get("Content-Length"); !cl.empty() && method == "HEAD") {
        std::uint64_t n = 0;
        std::from_chars(cl.data(), cl.data() + cl.size(), n);
        r.body.length = n;
      }
    } else {
      BK_CO_TRY(r.body, Framing(r.header, false));
      // The end of the connection is the end of this body, so the upstream cannot serve another
      // request.
      if (r.body.kind == BodyKind::kUntilClose) r.close = true;
    }
    co_return r;
  }
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool StatusHasBody(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

awaitable<Status> CopyBody(net::BufferedConn& src, net::Conn& dst, const Body& body, bool chunked_out) {
  return Transfer(src, &dst, body, chunked_out);
}

awaitable<Status> DiscardBody(net::BufferedConn& src, const Body& body) {
  // The framing is still parsed, which is what finds the end of a chunked body.
  return Transfer(src, nullptr, body, false);
}

}  // namespace bk::listener::http
