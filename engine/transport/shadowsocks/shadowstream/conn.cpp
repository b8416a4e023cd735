/*
 * Applies a stream cipher to connections and to datagrams. Conn sets up each direction on first
 * use by sending or reading an unencrypted IV, then passes the traffic to a Writer or Reader that
 * holds the keystream for that direction. Datagrams stand alone: each starts with its own IV, and
 * PacketConn also skips those from senders other than the configured server. The keystream
 * position has to match the number of bytes on the wire, so operations in one direction must not
 * overlap.
 */
#include "engine/transport/shadowsocks/shadowstream/conn.h"

#include "engine/common/net/addr.h"
#include "engine/common/pool/pool.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace bk::transport::shadowsocks::shadowstream {

const Error& ErrShortPacket() {
  static const Error e("short packet");
  return e;
}

// Encrypts into buf_ in pieces of at most kBufSize, because the caller's bytes are const. The
// keystream moves on before each send, so after a failed send the same data cannot simply be
// written again on this stream. Empty input sends nothing.
awaitable<Result<std::size_t>> Writer::Write(std::span<const std::byte> b) {
  std::size_t done = 0;
  while (done < b.size()) {
    std::size_t n = std::min(kBufSize, b.size() - done);
    s_->XORKeyStream(buf_.data(), b.data() + done, n);
    BK_CO_CHECK(co_await net::WriteAll(*dst_, {buf_.data(), n}));
    done += n;
  }
  co_return done;
}

awaitable<Result<std::size_t>> Writer::ReadFrom(net::Conn& src) {
  std::size_t total = 0;
  for (;;) {
    auto r = co_await src.Read(buf_);
    // A failed read counts as zero bytes, so the cipher call does nothing and the error is handled
    // below. The end of src is the normal way out and returns the total.
    std::size_t n = r ? *r : 0;
    s_->XORKeyStream(buf_.data(), buf_.data(), n);
    if (n > 0) BK_CO_CHECK(co_await net::WriteAll(*dst_, {buf_.data(), n}));
    total += n;
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return total;
      co_return Fail(r.error());
    }
  }
}

awaitable<Result<std::size_t>> Reader::Read(std::span<std::byte> b) {
  BK_CO_TRY(auto n, co_await src_->Read(b));
  // Exactly the n received bytes are decrypted; covering all of b would push the keystream ahead
  // of the wire.
  s_->XORKeyStream(b.data(), b.data(), n);
  co_return n;
}

awaitable<Result<std::size_t>> Reader::WriteTo(net::Conn& dst) {
  std::size_t total = 0;
  for (;;) {
    auto r = co_await src_->Read(buf_);
    // Data is decrypted and forwarded before the error is looked at, and as in the Writer, an EOF
    // from the source ends the copy with the total.
    if (r && *r > 0) {
      s_->XORKeyStream(buf_.data(), buf_.data(), *r);
      BK_CO_CHECK(co_await net::WriteAll(dst, {buf_.data(), *r}));
      total += *r;
    }
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return total;
      co_return Fail(r.error());
    }
  }
}

// Creates the IV on the first call and returns the same one afterwards; a full-length writeIV_
// marks it as done. The result points into that member.
Result<std::span<const std::byte>> Conn::ObtainWriteIV() {
  const std::size_t n = cipher_->IVSize();
  if (writeIV_.size() == n) return std::span<const std::byte>(writeIV_);
  std::vector<std::byte> iv(n);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(n)) != 1)
    return Fail("crypto/rand: random source failed");
  writeIV_ = std::move(iv);
  return std::span<const std::byte>(writeIV_);
}

awaitable<Result<std::span<const std::byte>>> Conn::ObtainReadIV() {
  const std::size_t n = cipher_->IVSize();
  if (readIV_.size() == n) co_return std::span<const std::byte>(readIV_);
  // Filled as a local first, so that a failed or short read does not leave a full-length readIV_
  // that would pass for a received one.
  std::vector<std::byte> iv(n);
  BK_CO_CHECK(co_await net::ReadFull(*c_, iv));
  readIV_ = std::move(iv);
  co_return std::span<const std::byte>(readIV_);
}

awaitable<Status> Conn::InitReader() {
  BK_CO_TRY(auto iv, co_await ObtainReadIV());
  // The reader gets a plain pointer, so it depends on c_ keeping the connection alive.
  r_ = std::make_unique<Reader>(c_.get(), cipher_->Decrypter(iv));
  co_return Ok();
}

awaitable<Status> Conn::InitWriter() {
  BK_CO_TRY(auto iv, ObtainWriteIV());
  // The IV has to be on the wire before any ciphertext. w_ is set only after that, so if the send
  // fails the next write starts here again with the same IV.
  BK_CO_CHECK(co_await net::WriteAll(*c_, iv));
  w_ = std::make_unique<Writer>(c_.get(), cipher_->Encrypter(iv));
  co_return Ok();
}

awaitable<Result<std::size_t>> Conn::Read(std::span<std::byte> b) {
  // The first read waits for the peer's IV before it can return any data.
  if (!r_) BK_CO_CHECK(co_await InitReader());
  co_return co_await r_->Read(b);
}
awaitable<Result<std::size_t>> Conn::WriteTo(net::Conn& dst) {
  if (!r_) BK_CO_CHECK(co_await InitReader());
  co_return co_await r_->WriteTo(dst);
}
awaitable<Result<std::size_t>> Conn::Write(std::span<const std::byte> b) {
  // Runs before the length of b matters, so even an empty first write sends the IV.
  if (!w_) BK_CO_CHECK(co_await InitWriter());
  co_return co_await w_->Write(b);
}
awaitable<Result<std::size_t>> Conn::ReadFrom(net::Conn& src) {
  if (!w_) BK_CO_CHECK(co_await InitWriter());
  co_return co_await w_->ReadFrom(src);
}

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c) {
  const std::size_t iv = c.IVSize();
  // Checked before anything is written, so dst is untouched on failure. There is no tag: 100 bytes
  // with a 16-byte IV need 116.
  if (dst.size() < iv + plaintext.size()) return Fail(ErrShortBuffer());
  if (RAND_bytes(reinterpret_cast<unsigned char*>(dst.data()), static_cast<int>(iv)) != 1)
    return Fail("crypto/rand: random source failed");
  c.Encrypter(dst.first(iv))->XORKeyStream(dst.data() + iv, plaintext.data(), plaintext.size());
  return dst.first(iv + plaintext.size());
}

// The result is the part of pkt behind the IV, decrypted where it lies. A packet that holds only
// an IV gives an empty span.
Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> pkt, const Cipher& c) {
  const std::size_t iv = c.IVSize();
  if (pkt.size() < iv) return Fail(ErrShortPacket());
  auto data = pkt.subspan(iv);
  c.Decrypter(pkt.first(iv))->XORKeyStream(data.data(), data.data(), data.size());
  return data;
}

// Without a configured server every sender passes; with one, a missing address is refused. If
// either side has no IP and port form, the textual addresses are compared instead.
bool PacketConn::FromServer(const net::AddrPtr& from) const {
  if (!server_) return true;
  if (!from) return false;
  auto want = server_->AddrPort();
  auto got = from->AddrPort();
  if (want && got) {
    // Compare without zones and with IPv4-mapped forms folded.
    return want->Port() == got->Port() && want->Addr().Unmap().WithZone({}) == got->Addr().Unmap().WithZone({});
  }
  return server_->String() == from->String();
}

awaitable<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) {
  pool::Block block = pool::Get(kMaxPacketSize);
  BK_CO_TRY(auto pkt, Pack(block.full().first(kMaxPacketSize), b, *cipher_));
  BK_CO_CHECK(co_await pc_->WriteTo(pkt, to));
  // Reports the payload length; the IV in front is not counted.
  co_return b.size();
}

awaitable<Result<net::PacketRead>> PacketConn::ReadFrom(std::span<std::byte> b) {
  for (;;) {
    BK_CO_TRY(auto rd, co_await pc_->ReadFrom(b));
    // A datagram from elsewhere does not end the call; its bytes in b are overwritten by the next
    // receive.
    if (!FromServer(rd.addr)) continue;
    BK_CO_TRY(auto pt, UnpackInplace(b.first(rd.n), *cipher_));
    // Moves the plaintext over the IV to the front of b; the ranges can overlap.
    std::memmove(b.data(), pt.data(), pt.size());
    co_return net::PacketRead{pt.size(), rd.addr};
  }
}

awaitable<Result<net::PacketData>> PacketConn::WaitReadFrom() {
  for (;;) {
    BK_CO_TRY(auto pd, co_await pc_->WaitReadFrom());
    if (!FromServer(pd.addr)) continue;
    BK_CO_TRY(auto pt, UnpackInplace(pd.data.Bytes(), *cipher_));
    // The bytes are already decrypted in place and no tag follows them, so skipping the IV is all
    // that remains.
    pd.data.Advance(static_cast<std::size_t>(cipher_->IVSize()));
    (void)pt;
    co_return pd;
  }
}

}  // namespace bk::transport::shadowsocks::shadowstream
