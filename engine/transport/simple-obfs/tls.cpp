/*
 * Builds and parses the TLS-looking framing and implements the client connection on top of it.
 * Write puts its first piece into a fake ClientHello and wraps the later ones as application-data
 * records; Read strips the server's hello once and then plain record headers. What a caller's
 * buffer cannot hold is counted in remain_, and the next Read must drain that before another
 * header is parsed. The record helpers keep no state of their own, so they work for any connection
 * and counter passed in.
 */
#include "engine/transport/simple-obfs/tls.h"

#include "engine/common/clock/clock.h"
#include "engine/common/pool/pool.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstring>

namespace bk::transport::simple_obfs {
namespace {

// Appends v in network byte order, so 217 becomes 0x00 0xd9. Only the low 16 bits survive, so
// callers must keep lengths at or below 65535.
void Put16(std::string& s, std::size_t v) {
  s += static_cast<char>(v >> 8 & 0xff);
  s += static_cast<char>(v & 0xff);
}

std::string Random(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

}  // namespace

std::string makeClientHelloMsg(std::span<const std::byte> payload, const std::string& server) {
  const std::size_t d = payload.size(), s = server.size();
  std::string m;
  m.reserve(217 + d + s);
  m += "\x16\x03\x01";
  // Each length counts what follows it. The whole message is 217 + d + s bytes; less the 5-byte
  // record header that leaves 212, and less the 4-byte handshake header 208. Changing the size of
  // any field below means adjusting these sums.
  Put16(m, 212 + d + s);
  m += '\x01';
  m += '\x00';
  Put16(m, 208 + d + s);
  m += "\x03\x03";
  auto now = std::chrono::duration_cast<std::chrono::seconds>(DefaultClock().Now().time_since_epoch()).count();
  auto t = static_cast<std::uint32_t>(now);
  // Four big-endian time bytes and the 28 random ones after them fill the 32-byte random field of
  // the hello.
  m += static_cast<char>(t >> 24);
  m += static_cast<char>(t >> 16);
  m += static_cast<char>(t >> 8);
  m += static_cast<char>(t);
  m += Random(28);
  m += '\x20';
  m += Random(32);
  // The explicit length is needed because a plain literal would end at its first zero byte. 0x38
  // is 56, the size of the suites table.
  m += std::string("\x00\x38", 2);
  static const unsigned char suites[56] = {
      0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0, 0x2f,
      0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67, 0xc0, 0x0a,
      0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d,
      0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff};
  m.append(reinterpret_cast<const char*>(suites), sizeof suites);
  m += std::string("\x01\x00", 2);
  // The extensions add up to 79 fixed bytes: 4 for the ticket header, 9 around the server name,
  // and 8, 14, 36 and 8 for the constant blocks at the end.
  Put16(m, 79 + d + s);
  m += std::string("\x00\x23", 2);
  Put16(m, d);
  m.append(reinterpret_cast<const char*>(payload.data()), d);
  m += std::string("\x00\x00", 2);
  // Three nested lengths of the server name extension. For "cdn.example", 11 bytes long, they are
  // 16, 14 and 11: the outer one adds the list length field, the middle one the type byte and the
  // name length.
  Put16(m, s + 5);
  Put16(m, s + 3);
  m += '\x00';
  Put16(m, s);
  m += server;
  m += std::string("\x00\x0b\x00\x04\x03\x00\x01\x02", 8);
  m += std::string("\x00\x0a\x00\x0a\x00\x08\x00\x1d\x00\x17\x00\x19\x00\x18", 14);
  static const unsigned char sig[36] = {0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03,
                                        0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03,
                                        0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03};
  m.append(reinterpret_cast<const char*>(sig), sizeof sig);
  m += std::string("\x00\x16\x00\x00\x00\x17\x00\x00", 8);
  return m;
}

std::shared_ptr<TLSObfs> NewTLSObfs(net::ConnPtr c, std::string server) {
  return std::make_shared<TLSObfs>(std::move(c), std::move(server));
}

// Splits b into pieces of at most kMaxRecordPayload. An empty b sends nothing and leaves the hello
// for a later call.
awaitable<Result<std::size_t>> TLSObfs::Write(std::span<const std::byte> b) {
  std::size_t done = 0;
  while (done < b.size()) {
    auto piece = b.subspan(done, std::min(kMaxRecordPayload, b.size() - done));
    if (firstRequest_) {
      // Cleared before the write, so a hello that fails halfway is not sent a second time.
      firstRequest_ = false;
      std::string hello = makeClientHelloMsg(piece, server_);
      BK_CO_CHECK(co_await net::WriteAll(*c_, std::as_bytes(std::span(hello.data(), hello.size()))));
    } else {
      BK_CO_CHECK(co_await writeAppDataRecord(*c_, piece));
    }
    done += piece.size();
  }
  co_return done;
}

awaitable<Status> writeAppDataRecord(net::Conn& c, std::span<const std::byte> piece) {
  // Header and payload share one block so that they go out in a single write. The length field has
  // two bytes: 7232 is stored as 0x1c 0x40.
  pool::Block block = pool::Get(5 + piece.size());
  std::byte* p = block.data();
  p[0] = std::byte{0x17};
  p[1] = std::byte{0x03};
  p[2] = std::byte{0x03};
  p[3] = static_cast<std::byte>(piece.size() >> 8);
  p[4] = static_cast<std::byte>(piece.size());
  std::memcpy(p + 5, piece.data(), piece.size());
  co_return co_await net::WriteAll(c, {p, 5 + piece.size()});
}

awaitable<Result<std::size_t>> readRecord(net::Conn& c, std::span<std::byte> b, std::size_t skip,
                                          std::size_t& remain) {
  for (;;) {
    pool::Block scratch = pool::Get(skip + 2);
    // The skipped bytes are read and dropped without being checked; only the two length bytes
    // after them matter.
    BK_CO_CHECK(co_await net::ReadFull(c, scratch.full().first(skip + 2)));
    std::size_t len = static_cast<std::size_t>(scratch.data()[skip]) << 8 | static_cast<std::size_t>(scratch.data()[skip + 1]);
    // Empty records carry nothing; a read must return data.
    if (len == 0) {
      // Only the first record may sit behind a longer prefix. After it the usual 3 bytes of type
      // and version come before the length.
      skip = 3;
      continue;
    }
    if (len > b.size()) {
      // A single Read returns whatever has arrived instead of waiting for b to fill. With a
      // 16384-byte record and 1000 bytes read, remain becomes 15384.
      BK_CO_TRY(auto n, co_await c.Read(b));
      remain = len - n;
      co_return n;
    }
    BK_CO_CHECK(co_await net::ReadFull(c, b.first(len)));
    co_return len;
  }
}

// Never reads past the current record, since n is capped by remain, and lowers the counter only
// once the bytes are in.
awaitable<Result<std::size_t>> readRemain(net::Conn& c, std::span<std::byte> b, std::size_t& remain) {
  std::size_t n = std::min(remain, b.size());
  BK_CO_CHECK(co_await net::ReadFull(c, b.first(n)));
  remain -= n;
  co_return n;
}

// Not a coroutine itself: it passes on readRecord's awaitable, which refers to *c_ and remain_, so
// this object must outlive the wait.
awaitable<Result<std::size_t>> TLSObfs::read(std::span<std::byte> b, std::size_t skip) {
  return readRecord(*c_, b, skip, remain_);
}

awaitable<Result<std::size_t>> TLSObfs::Read(std::span<std::byte> b) {
  // Has to come first: with payload still pending, the next bytes on the wire are data and would
  // be misread as a header.
  if (remain_ > 0) co_return co_await readRemain(*c_, b, remain_);
  if (firstResponse_) {
    firstResponse_ = false;
    co_return co_await read(b, 105);
  }
  co_return co_await read(b, 3);
}

}  // namespace bk::transport::simple_obfs
