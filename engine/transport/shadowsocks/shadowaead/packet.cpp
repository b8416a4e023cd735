/*
 * Seals and opens single datagrams laid out as salt, ciphertext and tag. Pack and Unpack work in
 * buffers the caller supplies; PacketConn puts them around another packet connection, sending from
 * a pooled block and opening received data inside the buffer it arrived in. Nothing carries over
 * between datagrams, because each one brings the salt its AEAD is built from.
 */
#include "engine/transport/shadowsocks/shadowaead/packet.h"

#include "engine/common/pool/pool.h"
#include "engine/transport/shadowsocks/shadowaead/conn.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

namespace bk::transport::shadowsocks::shadowaead {

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& c) {
  const std::size_t salt = c.SaltSize();
  if (dst.size() < salt) return Fail(ErrShortBuffer());
  if (RAND_bytes(reinterpret_cast<unsigned char*>(dst.data()), static_cast<int>(salt)) != 1)
    return Fail("crypto/rand: random source failed");
  BK_TRY(auto aead, c.Encrypter(dst.first(salt)));
  // The tag size is known only once the AEAD exists, so this check comes after the salt was
  // written; on failure dst has already been changed.
  if (dst.size() < salt + plaintext.size() + aead->Overhead()) return Fail(ErrShortBuffer());
  // The nonce is cut from this array, so NonceSize() must not exceed 32.
  std::array<std::byte, 32> zero{};
  BK_CHECK(aead->Seal(dst.data() + salt, std::span(zero).first(aead->NonceSize()), plaintext));
  return dst.first(salt + plaintext.size() + aead->Overhead());
}

Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& c) {
  const std::size_t salt = c.SaltSize();
  if (pkt.size() < salt) return Fail(ErrShortPacket());
  BK_TRY(auto aead, c.Decrypter(pkt.first(salt)));
  const std::size_t tag = aead->Overhead();
  if (pkt.size() < salt + tag) return Fail(ErrShortPacket());
  // Only the plaintext has to fit: a 100-byte packet with a 16-byte salt and a 16-byte tag needs
  // 68 bytes in dst.
  if (salt + dst.size() + tag < pkt.size()) return Fail(ErrShortBuffer());
  std::array<std::byte, 32> zero{};
  BK_CHECK(aead->Open(dst.data(), std::span(zero).first(aead->NonceSize()), pkt.subspan(salt)));
  return dst.first(pkt.size() - salt - tag);
}

awaitable<Result<std::size_t>> PacketConn::WriteTo(std::span<const std::byte> b, const net::AddrPtr& to) {
  // pkt points into this block, so the block has to live until the send has finished.
  pool::Block block = pool::Get(kMaxPacketSize);
  BK_CO_TRY(auto pkt, Pack(block.full().first(kMaxPacketSize), b, *cipher_));
  BK_CO_CHECK(co_await pc_->WriteTo(pkt, to));
  co_return b.size();
}

awaitable<Result<net::PacketRead>> PacketConn::ReadFrom(std::span<std::byte> b) {
  BK_CO_TRY(auto rd, co_await pc_->ReadFrom(b));
  const std::size_t salt = cipher_->SaltSize();
  // Has to come before the call below, since taking b.subspan(salt) from a shorter buffer is
  // undefined.
  if (rd.n < salt) co_return Fail(ErrShortPacket());
  auto pt = Unpack(b.subspan(salt), b.first(rd.n), *cipher_);
  if (!pt) co_return Fail(pt.error());
  // The plaintext lies salt bytes into b and the caller expects it at the front; the two ranges
  // can overlap, which rules out memcpy.
  std::memmove(b.data(), pt->data(), pt->size());
  co_return net::PacketRead{pt->size(), rd.addr};
}

awaitable<Result<net::PacketData>> PacketConn::WaitReadFrom() {
  BK_CO_TRY(auto pd, co_await pc_->WaitReadFrom());
  const std::size_t salt = cipher_->SaltSize();
  auto data = pd.data.Bytes();
  if (data.size() < salt) co_return Fail(ErrShortPacket());
  auto pt = Unpack(data.subspan(salt), data, *cipher_);
  if (!pt) co_return Fail(pt.error());
  // Trims the salt off the front and then the tag off the end, so the plaintext is returned
  // without being moved.
  pd.data.Advance(salt);
  pd.data.Truncate(pt->size());
  co_return pd;
}

}  // namespace bk::transport::shadowsocks::shadowaead
