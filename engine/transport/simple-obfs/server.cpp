/*
 * The accepting side of both disguises: it takes the payload out of a client's fake opening
 * message and answers with a fake reply of its own. On the HTTP side the first Read parses a whole
 * request and later reads drain what was left over before going to the connection; the first Write
 * sends a response header ahead of the data. On the TLS side the first payload lies in the hello's
 * session ticket and the later ones in application data records, with a remainder count carrying a
 * half-read record from one Read to the next. Reading and writing keep separate first-time flags.
 */
#include "engine/transport/simple-obfs/server.h"

#include "engine/transport/simple-obfs/http.h"
#include "engine/transport/simple-obfs/tls.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <ctime>
#include <random>

namespace bk::transport::simple_obfs {
namespace {

namespace http = boost::beast::http;

// A header or body above these limits makes the parser fail, which ends the first Read with an
// error and bounds what a peer can make it hold.
constexpr std::size_t kMaxRequestHeader = 16 * 1024;
constexpr std::size_t kMaxRequestBody = 64 * 1024;

// The fake nginx version, drawn once per process.
const std::pair<int, int>& Banner() {
  // A function-local static is initialised once even when threads race for it, so responses in one
  // process agree on the version.
  static const std::pair<int, int> v = [] {
    std::mt19937 rng{std::random_device{}()};
    return std::pair{std::uniform_int_distribution<int>(0, 10)(rng), std::uniform_int_distribution<int>(0, 11)(rng)};
  }();
  return v;
}

std::string Random(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

}  // namespace

std::shared_ptr<HTTPObfsServer> NewHTTPObfsServer(net::ConnPtr c) { return std::make_shared<HTTPObfsServer>(std::move(c)); }
std::shared_ptr<TLSObfsServer> NewTLSObfsServer(net::ConnPtr c) { return std::make_shared<TLSObfsServer>(std::move(c)); }

// Sources are drained in stream order: the rest of the request body in buf_, then in bio_ the
// bytes that arrived behind the request, then the connection. Another order would hand the payload
// over shuffled.
awaitable<Result<std::size_t>> HTTPObfsServer::Read(std::span<std::byte> b) {
  if (offset_ < buf_.size()) {
    std::size_t n = std::min(b.size(), buf_.size() - offset_);
    std::memcpy(b.data(), buf_.data() + offset_, n);
    offset_ += n;
    if (offset_ == buf_.size()) {
      buf_.clear();
      offset_ = 0;
    }
    co_return n;
  }
  if (!firstRequest_) {
    if (bioOff_ < bio_.size()) {
      std::size_t n = std::min(b.size(), bio_.size() - bioOff_);
      std::memcpy(b.data(), bio_.data() + bioOff_, n);
      bioOff_ += n;
      if (bioOff_ == bio_.size()) {
        bio_.clear();
        bioOff_ = 0;
      }
      co_return n;
    }
    co_return co_await c_->Read(b);
  }
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxRequestHeader);
  parser.body_limit(kMaxRequestBody);
  // Lets one put() go on from the header into the body; without it the parser stops at the end of
  // the header.
  parser.eager(true);
  std::vector<std::byte> in;
  std::array<std::byte, 4096> chunk;
  // Counts the bytes of in that the parser has taken. The rest is offered again together with the
  // next chunk, because the parser wants an unfinished line whole.
  std::size_t used = 0;
  while (!parser.is_done()) {
    auto r = co_await c_->Read(chunk);
    // An end before the first byte is a peer that closed cleanly; after some bytes it is a request
    // cut short.
    if (!r) co_return Fail(r.error().Is(ErrEOF()) && !in.empty() ? ErrUnexpectedEOF() : r.error());
    in.insert(in.end(), chunk.begin(), chunk.begin() + *r);
    boost::system::error_code ec;
    for (;;) {
      auto n = parser.put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
      used += n;
      // Not a failure: the parser has used what it could, so the code is cleared and another chunk
      // is read.
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) co_return Failf("malformed HTTP request: {}", ec.message());
      // Stopping on n == 0 keeps the loop from spinning when the parser makes no progress.
      if (parser.is_done() || n == 0) break;
    }
  }
  auto& req = parser.get();
  auto conn = req.find(http::field::connection);
  // The header name is matched without regard to case, but its value must be exactly "Upgrade".
  // Anything else ends as ErrEOF.
  if (req.method_string() != "GET" || conn == req.end() || conn->value() != "Upgrade") co_return Fail(ErrEOF());
  // Keeps what came in behind the request. If "Content-Length: 7", "payload" and "next" share a
  // chunk, the body is "payload" and "next" goes here.
  bio_.assign(in.begin() + static_cast<std::ptrdiff_t>(used), in.end());
  bioOff_ = 0;
  // Must be cleared before the call to Read further down, which would otherwise wait for a second
  // request.
  firstRequest_ = false;
  const std::string& body = req.body();
  std::size_t n = std::min(b.size(), body.size());
  std::memcpy(b.data(), body.data(), n);
  if (n < body.size()) {
    auto p = reinterpret_cast<const std::byte*>(body.data());
    // Copied because body belongs to the parser, which is gone once this coroutine returns.
    buf_.assign(p + n, p + body.size());
    offset_ = 0;
  }
  // A request without a body delivers nothing yet; wait for the payload.
  if (n == 0 && !b.empty()) co_return co_await Read(b);
  co_return n;
}

awaitable<Result<std::size_t>> HTTPObfsServer::Write(std::span<const std::byte> b) {
  if (firstResponse_) {
    auto key = Random(16);
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    // Fills a struct of its own, where plain localtime shares one between threads.
    localtime_r(&now, &local);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &local);
    std::string resp = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.{}.{}\r\nDate: {}\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        Banner().first, Banner().second, date,
        URLBase64(std::span(reinterpret_cast<const unsigned char*>(key.data()), key.size())));
    BK_CO_CHECK(co_await net::WriteAll(*c_, std::as_bytes(std::span(resp.data(), resp.size()))));
    // Cleared after the header is out, so a failed send leaves the next Write to try the header
    // again.
    firstResponse_ = false;
  }
  // Header and payload leave as two writes, so the client may see a header with no body bytes
  // behind it. The count returned covers b alone.
  co_return co_await c_->Write(b);
}

// Builds the whole first reply: a server hello of 96 bytes, a 6-byte change-cipher-spec record,
// and a record whose header takes 3 bytes before the length. That makes 105 bytes ahead of the two
// length bytes, a distance the client skips by count, so no field may change size.
std::string makeServerHello(std::span<const std::byte> payload) {
  // The explicit 11 keeps the zero bytes, at which a plain literal would end. The lengths inside
  // must fit what follows: 0x5b = 91 is the 96 bytes less the 5-byte record header, and 0x57 = 87
  // is that less the 4-byte handshake header.
  std::string m("\x16\x03\x01\x00\x5b\x02\x00\x00\x57\x03\x03", 11);
  auto t = static_cast<std::uint32_t>(std::time(nullptr));
  m += static_cast<char>(t >> 24);
  m += static_cast<char>(t >> 16);
  m += static_cast<char>(t >> 8);
  m += static_cast<char>(t);
  m += Random(28);
  // 0x20 is the length of the session id, the 32 random bytes that follow.
  m += '\x20';
  m += Random(32);
  m += std::string("\xcc\xa8\x00\x00\x00", 5);
  m += std::string("\xff\x01\x00\x01\x00", 5);
  m += std::string("\x00\x17\x00\x00", 4);
  m += std::string("\x00\x0b\x00\x02\x01\x00", 6);
  m += std::string("\x14\x03\x03\x00\x01\x01", 6);
  m += std::string("\x16\x03\x03", 3);
  // Two bytes, high one first: 5 gives 00 05 and 16384 gives 40 00. The caller cuts its pieces to
  // kMaxRecordPayload before they get here.
  m += static_cast<char>(payload.size() >> 8 & 0xff);
  m += static_cast<char>(payload.size() & 0xff);
  m.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return m;
}

// Cuts b into pieces of at most kMaxRecordPayload; the first one ever sent rides in the hello and
// the others get a record each. An empty b sends nothing and leaves the hello for later.
awaitable<Result<std::size_t>> TLSObfsServer::Write(std::span<const std::byte> b) {
  std::size_t done = 0;
  while (done < b.size()) {
    auto piece = b.subspan(done, std::min(kMaxRecordPayload, b.size() - done));
    if (firstResponse_) {
      firstResponse_ = false;
      std::string hello = makeServerHello(piece);
      BK_CO_CHECK(co_await net::WriteAll(*c_, std::as_bytes(std::span(hello.data(), hello.size()))));
    } else {
      BK_CO_CHECK(co_await writeAppDataRecord(*c_, piece));
    }
    done += piece.size();
  }
  co_return done;
}

awaitable<Result<std::size_t>> TLSObfsServer::read(std::span<std::byte> b, std::size_t skip) {
  return readRecord(*c_, b, skip, remain_);
}

awaitable<Result<std::size_t>> TLSObfsServer::Read(std::span<std::byte> b) {
  // Comes first because the bytes next on the wire still belong to the open record; reading a
  // header now would take payload for a length.
  if (remain_ > 0) co_return co_await readRemain(*c_, b, remain_);
  if (firstRequest_) {
    firstRequest_ = false;
    // The ticket length is at offset 140 of the client hello and the ticket itself starts at 142.
    co_return co_await read(b, 140);
  }
  // The tail of the hello is skipped on this later Read, once the ticket is used up, so the first
  // payload was returned without waiting for it.
  if (!sessionTicketDone_) {
    sessionTicketDone_ = true;
    // The server-name extension: 7 header bytes, its length, the name.
    std::array<std::byte, 7 + 2> head;
    BK_CO_CHECK(co_await net::ReadFull(*c_, head));
    std::size_t name = static_cast<std::size_t>(head[7]) << 8 | static_cast<std::size_t>(head[8]);
    // The length field can say up to 65535 while the array below has room for 256 plus 66, so the
    // check must come before the span is cut.
    if (name > 256) co_return Failf("simple-obfs: server name of {} bytes is too long", name);
    std::array<std::byte, 256 + 66> skip;
    // Takes the name and the 66 bytes after it. For "cdn.example" that is 11 + 66 = 77, and 142 +
    // 9 + 66 gives the 217 fixed bytes of the client's hello.
    BK_CO_CHECK(co_await net::ReadFull(*c_, std::span(skip).first(name + 66)));
  }
  // Skips the type and the two version bytes of a record header, which leaves the length next.
  co_return co_await read(b, 3);
}

}  // namespace bk::transport::simple_obfs
