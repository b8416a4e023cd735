/*
 * Disguises the start of a client connection as a WebSocket upgrade and then steps aside. The
 * first Write puts the payload behind a generated request and sends both together; the first Read
 * strips the response header and hands over what follows. Two flags, one per direction, record
 * whether that has happened, so reading and writing can start in either order. Body bytes that do
 * not fit the caller's span wait in a buffer that later reads empty before they touch the
 * connection again.
 */
#include "engine/transport/simple-obfs/http.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace bk::transport::simple_obfs {
namespace {

constexpr std::size_t kFirstResponseSize = 32768;

int Uniform(int lo, int hi) {
  // One generator per thread, so no lock is needed. Both lo and hi can come out.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// The loop variable is unsigned on purpose: with a signed char, bytes from 0x80 up would be
// negative and fail the <= 0x20 test. An empty host passes.
bool ValidHost(const std::string& host) {
  // The host goes into the request line's URL and the Host header: refuse
  // anything that could end a line or the authority.
  for (unsigned char ch : host)
    if (ch <= 0x20 || ch == 0x7f || ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == '\\') return false;
  return true;
}

}  // namespace

std::string URLBase64(std::span<const unsigned char> b) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < b.size(); i += 3) {
    unsigned v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += tbl[v & 63];
  }
  // One byte left gives 8 bits, so two characters and two fills: 0xff becomes index 63 and then
  // 48, which is "_w==".
  if (b.size() - i == 1) {
    unsigned v = b[i] << 16;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += "==";
  } else if (b.size() - i == 2) {
    unsigned v = b[i] << 16 | b[i + 1] << 8;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string BuildHTTPObfsRequest(const std::string& host, const std::string& port, std::size_t payload_len) {
  unsigned char key[16];
  RAND_bytes(key, sizeof key);
  std::string req = "GET / HTTP/1.1\r\nHost: ";
  // Port 80 is the default for http, and clients leave it out of the Host header.
  req += port == "80" ? host : host + ":" + port;
  req += fmt::format("\r\nUser-Agent: curl/7.{}.{}\r\n", Uniform(0, 53), Uniform(0, 1));
  if (payload_len > 0) req += fmt::format("Content-Length: {}\r\n", payload_len);
  // The 16 random bytes encode to 24 characters: five full groups make 20, and the last byte makes
  // 4 with its fill.
  req += "Connection: Upgrade\r\nSec-Websocket-Key: " + URLBase64(key) + "\r\nUpgrade: websocket\r\n\r\n";
  return req;
}

std::shared_ptr<HTTPObfs> NewHTTPObfs(net::ConnPtr c, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(c), std::move(host), std::move(port));
}

awaitable<Result<std::size_t>> HTTPObfs::Write(std::span<const std::byte> b) {
  if (!firstRequest_) co_return co_await c_->Write(b);
  // Tested while the flag is still set, so a refused host sends nothing and a second attempt is
  // refused as well.
  if (!ValidHost(host_)) co_return Failf("parse \"http://{}/\": invalid host", host_);
  firstRequest_ = false;
  std::string req = BuildHTTPObfsRequest(host_, port_, b.size());
  req.append(reinterpret_cast<const char*>(b.data()), b.size());
  BK_CO_CHECK(co_await net::WriteAll(*c_, std::as_bytes(std::span(req.data(), req.size()))));
  // Reports the payload length alone; counting the request header would tell the caller that more
  // was taken than it gave.
  co_return b.size();
}

awaitable<Result<std::size_t>> HTTPObfs::Read(std::span<std::byte> b) {
  if (buf_) {
    std::size_t n = std::min(b.size(), buf_.size() - offset_);
    std::memcpy(b.data(), buf_.data() + offset_, n);
    offset_ += n;
    if (offset_ == buf_.size()) {
      // Dropping the block matters beyond memory: ReaderReplaceable stays false for as long as
      // buf_ holds one.
      buf_ = pool::Block();
      offset_ = 0;
    }
    co_return n;
  }
  if (firstResponse_) {
    pool::Block block = pool::Get(kFirstResponseSize);
    auto r = co_await c_->Read(block.full().first(kFirstResponseSize));
    if (!r) co_return Fail(r.error());
    std::string_view got(reinterpret_cast<const char*>(block.data()), *r);
    auto at = got.find("\r\n\r\n");
    // The blank line has to be within this first read, of at most 32768 bytes. Without it the
    // result is ErrEOF and the flag stays set.
    if (at == std::string_view::npos) co_return Fail(ErrEOF());
    firstResponse_ = false;
    std::size_t body = at + 4;
    std::size_t left = *r - body;
    // A header without body bytes in this read: the payload follows unframed.
    if (left == 0) co_return co_await c_->Read(b);
    std::size_t n = std::min(b.size(), left);
    std::memcpy(b.data(), block.data() + body, n);
    if (n < left) {
      // Source and target lie in the same block and may overlap, hence memmove. With 10 body bytes
      // and a 4-byte b, the last 6 move to the front and the block shrinks to 6.
      std::memmove(block.data(), block.data() + body + n, left - n);
      block.resize(left - n);
      buf_ = std::move(block);
      offset_ = 0;
    }
    co_return n;
  }
  co_return co_await c_->Read(b);
}

}  // namespace bk::transport::simple_obfs
