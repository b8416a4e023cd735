/*
 * Carries a byte stream as sealed chunks over another connection. Conn sets up each direction on
 * first use: the first write sends a random salt, the first read takes the peer's, and each salt
 * yields the AEAD for that direction. Writer and Reader then each count a nonce up from zero, one
 * step per sealed block and so two per full chunk. Both ends must process the same blocks in the
 * same order, so calls in one direction must not overlap.
 */
#include "engine/transport/shadowsocks/shadowaead/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace bk::transport::shadowsocks::shadowaead {

const Error& ErrZeroChunk() {
  static const Error e("zero chunk");
  return e;
}
const Error& ErrShortPacket() {
  static const Error e("short packet");
  return e;
}

void Increment(std::span<std::byte> nonce) {
  // The carry runs from the first byte on: ff 00 becomes 00 01, and a nonce of only ff bytes wraps
  // to zero.
  for (auto& b : nonce) {
    b = static_cast<std::byte>(static_cast<unsigned>(b) + 1);
    if (b != std::byte{0}) return;
  }
}

awaitable<Status> Writer::WriteChunk(std::byte* buf, std::size_t n) {
  const std::size_t tag = aead_->Overhead();
  // A view of nonce_, not a copy, so the second Seal sees the incremented value.
  const auto nonce = std::span<const std::byte>(nonce_.data(), aead_->NonceSize());
  // The length goes out high byte first: 300 is 01 2c.
  buf[0] = static_cast<std::byte>(n >> 8);
  buf[1] = static_cast<std::byte>(n);
  BK_CO_CHECK(aead_->Seal(buf, nonce, {buf, 2}));
  Increment({nonce_.data(), aead_->NonceSize()});
  // Sealing adds a tag to the 2 length bytes, so with a 16-byte tag the payload starts at offset
  // 18, where the callers have placed it.
  std::byte* payload = buf + 2 + tag;
  BK_CO_CHECK(aead_->Seal(payload, nonce, {payload, n}));
  Increment({nonce_.data(), aead_->NonceSize()});
  co_return co_await net::WriteAll(*dst_, {buf, 2 + tag + n + tag});
}

awaitable<Result<std::size_t>> Writer::Write(std::span<const std::byte> b) {
  pool::Block block = pool::Get(kBufSize);
  std::byte* buf = block.data();
  const std::size_t tag = aead_->Overhead();
  if (b.empty()) {
    // A lone zero-length block: the end of a request on a reused stream.
    const auto nonce = std::span<const std::byte>(nonce_.data(), aead_->NonceSize());
    buf[0] = buf[1] = std::byte{0};
    BK_CO_CHECK(aead_->Seal(buf, nonce, {buf, 2}));
    Increment({nonce_.data(), aead_->NonceSize()});
    // Only the sealed length is sent, with no payload block; ReadChunk likewise stops right after
    // a zero length.
    BK_CO_CHECK(co_await net::WriteAll(*dst_, {buf, 2 + tag}));
    co_return 0;
  }
  std::size_t done = 0;
  while (done < b.size()) {
    // 40000 bytes become chunks of 16383, 16383 and 7234.
    std::size_t n = std::min(kPayloadSizeMask, b.size() - done);
    std::memcpy(buf + 2 + tag, b.data() + done, n);
    done += n;
    auto st = co_await WriteChunk(buf, n);
    if (!st) co_return Fail(st.error());
  }
  co_return done;
}

awaitable<Result<std::size_t>> Writer::ReadFrom(net::Conn& src) {
  pool::Block block = pool::Get(kBufSize);
  std::byte* buf = block.data();
  const std::size_t tag = aead_->Overhead();
  std::size_t total = 0;
  for (;;) {
    // Reads straight into the payload position, so the data is sealed without another copy.
    auto r = co_await src.Read({buf + 2 + tag, kPayloadSizeMask});
    // A failed read counts as zero bytes and its chunk is written before the error is examined, so
    // the end of src also sends a zero chunk.
    std::size_t n = r ? *r : 0;
    total += n;
    auto st = co_await WriteChunk(buf, n);
    if (!st) co_return Fail(st.error());
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return total;
      co_return Fail(r.error());
    }
  }
}

awaitable<Result<std::size_t>> Reader::ReadChunk(std::span<std::byte> b) {
  const std::size_t tag = aead_->Overhead();
  const auto nonce = std::span<const std::byte>(nonce_.data(), aead_->NonceSize());
  BK_CO_CHECK(co_await net::ReadFull(*src_, b.first(2 + tag)));
  auto opened = aead_->Open(b.data(), nonce, b.first(2 + tag));
  Increment({nonce_.data(), aead_->NonceSize()});
  if (!opened) co_return Fail(opened.error());
  // The mask clears the top two bits, so n is at most 16383 and the payload with its tag fits the
  // buffer size that ReadChunk requires.
  std::size_t n = ((static_cast<std::size_t>(b[0]) << 8) | static_cast<std::size_t>(b[1])) & kPayloadSizeMask;
  if (n == 0) co_return Fail(ErrZeroChunk());
  auto full = co_await net::ReadFull(*src_, b.first(n + tag));
  if (!full) {
    // A stream that ends before a started payload block ends inside a chunk.
    if (full.error().Is(ErrEOF())) co_return Fail(ErrUnexpectedEOF());
    co_return Fail(full.error());
  }
  opened = aead_->Open(b.data(), nonce, b.first(n + tag));
  Increment({nonce_.data(), aead_->NonceSize()});
  if (!opened) co_return Fail(opened.error());
  co_return n;
}

awaitable<Result<std::size_t>> Reader::Read(std::span<std::byte> b) {
  if (!buf_) {
    // A large enough buffer, 16399 bytes with a 16-byte tag, is decoded into directly; a smaller
    // one goes through a pooled block.
    if (b.size() >= aead_->Overhead() + kPayloadSizeMask) co_return co_await ReadChunk(b);
    pool::Block block = pool::Get(kBufSize);
    auto n = co_await ReadChunk(block.full());
    if (!n) co_return Fail(n.error());
    block.resize(*n);
    buf_ = std::move(block);
    off_ = 0;
  }
  // Serves one chunk at a time: a 100-byte payload read with a 40-byte buffer returns 40, 40 and
  // 20.
  std::size_t n = std::min(b.size(), buf_.size() - off_);
  std::memcpy(b.data(), buf_.data() + off_, n);
  off_ += n;
  if (off_ == buf_.size()) {
    // An empty buf_ is what tells the next Read to decode a new chunk.
    buf_ = pool::Block();
    off_ = 0;
  }
  co_return n;
}

awaitable<Result<std::size_t>> Reader::WriteTo(net::Conn& dst) {
  if (!buf_) {
    buf_ = pool::Get(kBufSize);
    buf_.resize(0);
    off_ = 0;
  }
  std::size_t total = 0;
  for (;;) {
    // Sends what an earlier Read left over before decoding more, and advances by the count
    // written, so a short write continues where it stopped.
    while (off_ < buf_.size()) {
      auto w = co_await dst.Write({buf_.data() + off_, buf_.size() - off_});
      if (!w) co_return Fail(w.error());
      off_ += *w;
      total += *w;
    }
    auto n = co_await ReadChunk(buf_.full());
    if (!n) {
      buf_ = pool::Block();
      off_ = 0;
      // End of stream between chunks is the normal finish; a zero chunk comes back as ErrZeroChunk
      // instead.
      if (n.error().Is(ErrEOF())) co_return total;
      co_return Fail(n.error());
    }
    buf_.resize(*n);
    off_ = 0;
  }
}

awaitable<Status> Conn::InitReader() {
  std::array<std::byte, 64> salt;
  auto s = std::span(salt).first(cipher_->SaltSize());
  BK_CO_CHECK(co_await net::ReadFull(*c_, s));
  BK_CO_TRY(auto aead, cipher_->Decrypter(s));
  // The reader keeps a raw pointer; c_ is declared before r_ and w_, so it is destroyed after
  // them.
  r_.emplace(c_.get(), std::move(aead));
  co_return Ok();
}

awaitable<Status> Conn::InitWriter() {
  std::array<std::byte, 64> salt;
  auto s = std::span(salt).first(cipher_->SaltSize());
  // A fresh salt gives each connection its own subkey, which is why the nonce can start from zero
  // every time.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(s.size())) != 1)
    co_return Fail("crypto/rand: random source failed");
  BK_CO_TRY(auto aead, cipher_->Encrypter(s));
  // The salt must precede the first chunk, since the peer cannot derive the subkey without it.
  BK_CO_CHECK(co_await net::WriteAll(*c_, s));
  w_.emplace(c_.get(), std::move(aead));
  co_return Ok();
}

awaitable<Result<std::size_t>> Conn::Read(std::span<std::byte> b) {
  if (!r_) BK_CO_CHECK(co_await InitReader());
  co_return co_await r_->Read(b);
}
awaitable<Result<std::size_t>> Conn::WriteTo(net::Conn& dst) {
  if (!r_) BK_CO_CHECK(co_await InitReader());
  co_return co_await r_->WriteTo(dst);
}
awaitable<Result<std::size_t>> Conn::Write(std::span<const std::byte> b) {
  if (!w_) BK_CO_CHECK(co_await InitWriter());
  co_return co_await w_->Write(b);
}
awaitable<Result<std::size_t>> Conn::ReadFrom(net::Conn& src) {
  if (!w_) BK_CO_CHECK(co_await InitWriter());
  co_return co_await w_->ReadFrom(src);
}

}  // namespace bk::transport::shadowsocks::shadowaead
