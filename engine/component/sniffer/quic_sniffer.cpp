/*
 * Watches a UDP flow while it is forwarded and pulls the server name out of the QUIC handshake.
 * Send passes each datagram to readQUICData, which walks its coalesced packets, decrypts the
 * Initial ones, gathers CRYPTO bytes in buffer_ and asks tryAssemble for a name. A found name, an
 * error, Close or a timeout leads to close(), which drops the gathered bytes and wakes DoSniff so
 * that it can hand a name to replaceDomain_. lock_ guards the sniffing state and doneMu_ guards
 * done_; where both are held, lock_ is taken first.
 */
#include "engine/component/sniffer/quic_sniffer.h"

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/hkdf.h"
#include "engine/component/sniffer/tls_sniffer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace bk::component::sniffer {

namespace {

constexpr std::size_t kScratchSize = 16384;
// Caps the end offset of CRYPTO data, which bounds how far buffer_ can grow. An end of exactly
// 65536 is still accepted.
constexpr std::uint64_t kMaxCrypto = 65536;

// The type codes depend on the version: a first byte of 0xd3 gives (0xd3 >> 4) & 3 = 1, which is
// an Initial in the last row but not in the first two.
constexpr quicStructure kVersions[] = {
    {0xff00001d, 0, 3, {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                        0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99}, "quic"},
    {0x00000001, 0, 3, {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                        0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a}, "quic"},
    {0x6b3343cf, 1, 0, {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                        0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9}, "quicv2"},
};

// Builds the TLS 1.3 HkdfLabel by hand: two bytes of output length, one byte of label length, the
// prefixed label, and a zero for the empty context. For N = 16 and "quic hp" the info starts 00 10
// 0d, since the full label has 13 bytes.
template <std::size_t N>
std::array<std::uint8_t, N> hkdfExpandLabel(std::span<const std::uint8_t> secret, const std::string& label) {
  std::vector<std::uint8_t> info;
  const std::string full = "tls13 " + label;
  info.push_back(static_cast<std::uint8_t>(N >> 8));
  info.push_back(static_cast<std::uint8_t>(N & 0xff));
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  std::array<std::uint8_t, N> out{};
  crypto::HkdfSha256Expand(secret, info, out);
  return out;
}

// A reader of QUIC variable-length integers and raw bytes over a span.
class Cursor {
 public:
  explicit Cursor(Bytes d, std::size_t pos = 0) : d_(d), pos_(pos) {}
  // The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. For 44 9e they are 01,
  // so two bytes are read and v = (0x04 << 8) | 0x9e = 1182. On short input it returns false and
  // leaves both v and the position alone.
  bool Varint(std::uint64_t& v) {
    if (pos_ >= d_.size()) return false;
    const std::size_t len = std::size_t{1} << (d_[pos_] >> 6);
    if (d_.size() - pos_ < len) return false;
    v = d_[pos_] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | d_[pos_ + i];
    pos_ += len;
    return true;
  }
  bool Skip(std::uint64_t n) {
    // Compares with what is left instead of adding first, because n is read from the packet and
    // may be huge.
    if (n > d_.size() - pos_) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  std::size_t Pos() const { return pos_; }
  std::size_t Left() const { return d_.size() - pos_; }

 private:
  Bytes d_;
  std::size_t pos_;
};

bool AesBlock(const std::array<std::uint8_t, 16>& key, const std::uint8_t* in, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int n = 0;
  // Padding is off so that 16 bytes in give exactly 16 bytes out.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Picks the full number nearest to the one expected next. With largest = 254, truncated = 1 and
// bits = 8, expected is 255 and the candidate is 1; as 1 <= 255 - 128, one window is added and the
// result is 257. A largest of -1 means nothing was received yet, so 0 is expected.
std::int64_t DecodePacketNumber(std::int64_t largest, std::int64_t truncated, int bits) {
  const std::int64_t expected = largest + 1;
  const std::int64_t win = std::int64_t{1} << bits;
  const std::int64_t hwin = win / 2;
  const std::int64_t candidate = (expected & ~(win - 1)) | truncated;
  if (candidate <= expected - hwin && candidate < (std::int64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace

const quicStructure* findQUICStructure(std::uint32_t version) {
  for (const auto& s : kVersions) {
    if (s.ver == version) return &s;
  }
  return nullptr;
}

// Only the client's direction is derived, so packets sent by the server do not decrypt with these
// keys. The "client in" step is the same for each version; the salt and the last three labels
// differ.
quicLabels expandLabels(std::span<const std::uint8_t> dcid, const quicStructure& s) {
  auto initial = crypto::HkdfSha256Extract(s.initialSalt, dcid);
  const auto client = hkdfExpandLabel<32>(std::span<const std::uint8_t>(initial.data(), 32), "client in");
  const std::string prefix = s.labelPrefix;
  return quicLabels{hkdfExpandLabel<16>(client, prefix + " hp"), hkdfExpandLabel<16>(client, prefix + " key"),
                    hkdfExpandLabel<12>(client, prefix + " iv")};
}

constant::PacketSenderPtr QUICSniffer::WrapperSender(constant::PacketSenderPtr sender,
                                                     constant::sniffer::ReplaceDomain replace) {
  return std::make_shared<quicPacketSender>(std::move(sender), std::move(replace));
}

quicPacketSender::quicPacketSender(constant::PacketSenderPtr sender, constant::sniffer::ReplaceDomain replace,
                                   std::chrono::milliseconds wait)
    : replaceDomain_(std::move(replace)), sender_(std::move(sender)), wait_(wait) {}

void quicPacketSender::Send(constant::PacketAdapterPtr packet) {
  bool closed;
  {
    // The lock is released before readQUICData runs, because the steps below it take lock_
    // themselves and a shared_mutex cannot be locked twice by one thread.
    std::shared_lock lock(lock_);
    closed = closed_;
  }
  if (!closed && !readQUICData(AsBytes(packet->Data()))) close();
  // Sniffing never holds a datagram back or changes it.
  sender_->Send(std::move(packet));
}

Status quicPacketSender::DoSniff(constant::MetadataPtr metadata) {
  bool finished;
  {
    std::unique_lock lk(doneMu_);
    // The predicate lets a call that comes after close() return at once, and ignores spurious
    // wakeups.
    finished = doneCv_.wait_for(lk, wait_, [&] { return done_; });
  }
  if (finished) {
    std::string name;
    {
      std::shared_lock lock(lock_);
      name = result_;
    }
    if (!name.empty() && replaceDomain_) replaceDomain_(metadata, name);
  } else {
    close();
  }
  return sender_->DoSniff(std::move(metadata));
}

void quicPacketSender::Close() {
  sender_->Close();
  close();
}

// Runs its body once, however sniffing ends. result_ is kept, since DoSniff and Result read it
// afterwards. done_ is set under doneMu_ so that a waiter between its check and its sleep cannot
// miss the notification.
void quicPacketSender::close() {
  std::unique_lock lock(lock_);
  if (closed_) return;
  closed_ = true;
  buffer_ = pool::Block();
  receivedCryptoData_.clear();
  contiguousCryptoEnd_ = 0;
  {
    std::lock_guard lk(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

std::string quicPacketSender::Result() const {
  std::shared_lock lock(lock_);
  return result_;
}

bool quicPacketSender::Closed() const {
  std::shared_lock lock(lock_);
  return closed_;
}

Status quicPacketSender::readQUICData(Bytes datagram) {
  std::size_t pos = 0;
  bool first = true;
  while (pos < datagram.size()) {
    BK_TRY(std::size_t consumed, readQUICPacket(datagram.subspan(pos), first));
    // Zero would make this loop spin forever, and too large a value would move pos past the
    // datagram.
    if (consumed == 0 || consumed > datagram.size() - pos) return Fail(ErrNotQUIC());
    pos += consumed;
    first = false;
  }
  // Assembly waits until the whole datagram is read, so the order of CRYPTO frames within it does
  // not matter.
  BK_TRY(std::string name, tryAssemble());
  if (!name.empty()) {
    {
      std::unique_lock lock(lock_);
      // Must be stored before close(), which wakes DoSniff to read it.
      result_ = std::move(name);
    }
    close();
  }
  return Ok();
}

Result<const quicStructure*> quicPacketSender::getQUICStructure(std::uint32_t version) {
  std::unique_lock lock(lock_);
  // The first accepted version fixes the row for the whole flow. The bare pointer stays valid
  // because the table is static.
  if (structure_ != nullptr) return structure_;
  const quicStructure* s = findQUICStructure(version);
  if (s == nullptr) return Fail(ErrNotQUIC());
  structure_ = s;
  return s;
}

Result<std::size_t> quicPacketSender::readQUICPacket(Bytes p, bool first) {
  if (p.empty()) return Fail(ErrNotQUIC());
  const std::uint8_t b0 = p[0];
  // A short header carries no length, so such a packet takes the rest of the datagram. It cannot
  // open one here, as no Initial would have come before it.
  if ((b0 & 0x80) == 0) {
    if (first) return Fail(ErrNotQUICInitial());
    return p.size();
  }
  if ((b0 & 0x40) == 0) return Fail(ErrNotQUICInitial());
  if (p.size() < 6) return Fail(ErrNotQUIC());
  const std::uint32_t version = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                (std::uint32_t{p[3]} << 8) | p[4];
  BK_TRY(const quicStructure* st, getQUICStructure(version));
  std::size_t pos = 5;
  const std::size_t dcid_len = p[pos++];
  if (dcid_len == 0 || p.size() - pos < dcid_len) return Fail(ErrNotQUIC());
  const Bytes dcid = p.subspan(pos, dcid_len);
  pos += dcid_len;
  if (pos >= p.size()) return Fail(ErrNotQUIC());
  const std::size_t scid_len = p[pos++];
  if (p.size() - pos < scid_len) return Fail(ErrNotQUIC());
  pos += scid_len;
  const std::uint8_t type = (b0 >> 4) & 3;
  // A Retry has no length field either, so this test must come before the length is read.
  if (type == st->typeRetry) return p.size();
  Cursor c(p, pos);
  if (type == st->typeInitial) {
    std::uint64_t token = 0;
    if (!c.Varint(token) || !c.Skip(token)) return Fail(ErrNotQUIC());
  }
  std::uint64_t length = 0;
  // The length counts the packet number, the payload and the tag, so end is where the next
  // coalesced packet starts.
  if (!c.Varint(length) || length > c.Left()) return Fail(ErrNotQUIC());
  const std::size_t pn_offset = c.Pos();
  const std::size_t end = pn_offset + static_cast<std::size_t>(length);
  if (type != st->typeInitial) return end;

  // The plaintext is a view into this block, which therefore has to live until readQUICFrames
  // returns.
  pool::Block scratch = pool::Get(kScratchSize);
  auto plain = decryptQUICInitialPacket(p, pn_offset, end, dcid, *st, scratch);
  if (!plain) {
    // A failed decryption skips just this packet; other errors end sniffing.
    if (plain.error() == ErrQUICDecrypt()) return end;
    return Fail(plain.error());
  }
  BK_CHECK(readQUICFrames(*plain));
  return end;
}

Result<quicPacketSender::Decrypted> quicPacketSender::decryptWith(Bytes p, std::size_t pn_offset, std::size_t end,
                                                                  const quicLabels& l, std::int64_t largest,
                                                                  pool::Block& scratch) {
  // The header-protection sample is 16 bytes taken 4 bytes after pn_offset, whatever the real
  // packet number length, hence 20 bytes at least.
  if (end < pn_offset + 20) return Fail(ErrNotQUIC());
  std::uint8_t mask[16];
  if (!AesBlock(l.hp, p.data() + pn_offset + 4, mask)) return Fail(ErrQUICDecrypt());
  // The length bits are themselves masked: 0xc0 with mask byte 0x43 gives (0x83 & 3) + 1 = 4
  // bytes.
  const std::size_t pn_len = static_cast<std::size_t>(((p[0] ^ mask[0]) & 3) + 1);
  const std::size_t header_len = pn_offset + pn_len;
  if (end - header_len < crypto::Aead::kTagSize) return Fail(ErrQUICDecrypt());
  const std::size_t plain_len = end - header_len - crypto::Aead::kTagSize;
  // A packet that does not fit the scratch space is left alone.
  if (header_len + plain_len > scratch.capacity()) return Fail(ErrQUICDecrypt());
  auto* buf = reinterpret_cast<std::uint8_t*>(scratch.data());
  // The header is unmasked in a copy, as the datagram is still to be forwarded, and the clear
  // header is the AEAD's associated data.
  std::memcpy(buf, p.data(), header_len);
  buf[0] ^= mask[0] & 0x0f;
  std::int64_t truncated = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    buf[pn_offset + i] ^= mask[1 + i];
    truncated = (truncated << 8) | buf[pn_offset + i];
  }
  const std::int64_t pn = DecodePacketNumber(largest, truncated, static_cast<int>(8 * pn_len));
  std::array<std::uint8_t, 12> nonce = l.iv;
  // The packet number is xored in big-endian order into the last eight bytes of the IV, so packet
  // number 2 alters only nonce[11].
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(static_cast<std::uint64_t>(pn) >> (56 - 8 * i));
  auto aead = crypto::Aead::Create(crypto::Aead::Kind::kAes128Gcm, l.key);
  if (!aead) return Fail(ErrQUICDecrypt());
  if (!aead->Open(nonce, p.subspan(header_len, end - header_len), Bytes(buf, header_len), buf + header_len)) {
    return Fail(ErrQUICDecrypt());
  }
  return Decrypted{Bytes(buf + header_len, plain_len), pn};
}

Result<Bytes> quicPacketSender::decryptQUICInitialPacket(Bytes p, std::size_t pn_offset, std::size_t end, Bytes dcid,
                                                         const quicStructure& st, pool::Block& scratch) {
  std::unique_lock lock(lock_);
  auto make_key = [&](std::int64_t largest) {
    return quicInitialKey{std::vector<std::uint8_t>(dcid.begin(), dcid.end()), expandLabels(dcid, st), largest};
  };
  if (initialKeys_.empty()) initialKeys_.push_back(make_key(-1));
  bool same = false;
  std::optional<Error> last;
  std::int64_t largest = -1;
  // Tries each known key, since a packet may be sealed under keys from an earlier connection ID
  // than the one it carries. Only a successful decryption raises a slot's largest number, so
  // forged headers cannot shift the decoding.
  for (auto& slot : initialKeys_) {
    same |= std::equal(slot.destConnID.begin(), slot.destConnID.end(), dcid.begin(), dcid.end());
    largest = std::max(largest, slot.largestPacketNumber);
    auto r = decryptWith(p, pn_offset, end, slot.labels, slot.largestPacketNumber, scratch);
    if (r) {
      slot.largestPacketNumber = std::max(slot.largestPacketNumber, r->packetNumber);
      return r->plaintext;
    }
    last = r.error();
  }
  if (same) return Fail(*last);
  // The client moved to another Destination Connection ID.
  quicInitialKey key = make_key(largest);
  BK_TRY(Decrypted d, decryptWith(p, pn_offset, end, key.labels, key.largestPacketNumber, scratch));
  key.largestPacketNumber = d.packetNumber;
  // Slot 0 keeps the first ID's keys and slot 1 the latest other ID's, so at most two sets are
  // held. A new key is stored only after it has opened a packet.
  if (initialKeys_.size() == 1) {
    initialKeys_.push_back(std::move(key));
  } else {
    initialKeys_[1] = std::move(key);
  }
  return d.plaintext;
}

Status quicPacketSender::readQUICFrames(Bytes plain) {
  Cursor c(plain);
  auto eof = [] { return Fail(ErrUnexpectedEOF()); };
  while (c.Left() > 0) {
    {
      std::shared_lock lock(lock_);
      if (closed_) return Ok();
    }
    while (c.Left() > 0 && plain[c.Pos()] == 0) c.Skip(1);
    if (c.Left() == 0) break;
    std::uint64_t type = 0;
    if (!c.Varint(type)) return eof();
    switch (type) {
      case 0x01:
        break;
      case 0x02:
      case 0x03: {
        std::uint64_t v = 0, ranges = 0;
        if (!c.Varint(v) || !c.Varint(v) || !c.Varint(ranges) || !c.Varint(v)) return eof();
        // A huge range count ends early, because Varint fails once the plaintext runs out.
        for (std::uint64_t i = 0; i < ranges; ++i) {
          if (!c.Varint(v) || !c.Varint(v)) return eof();
        }
        if (type == 0x03 && (!c.Varint(v) || !c.Varint(v) || !c.Varint(v))) return eof();
        break;
      }
      case 0x06: {
        std::uint64_t offset = 0, length = 0;
        if (!c.Varint(offset) || !c.Varint(length) || length > c.Left()) return eof();
        const Bytes data = plain.subspan(c.Pos(), static_cast<std::size_t>(length));
        c.Skip(length);
        BK_CHECK(addCryptoData(offset, data));
        break;
      }
      case 0x1c: {
        std::uint64_t v = 0, reason = 0;
        if (!c.Varint(v) || !c.Varint(v) || !c.Varint(reason) || !c.Skip(reason)) return eof();
        break;
      }
      default:
        return Fail(ErrNotQUICInitial());
    }
  }
  return Ok();
}

Status quicPacketSender::addCryptoData(std::uint64_t offset, Bytes data) {
  if (data.empty()) return Ok();
  if (offset > kMaxCrypto || offset + data.size() > kMaxCrypto) return Fail(ErrShortBuffer());
  std::unique_lock lock(lock_);
  if (closed_) return Ok();
  const std::size_t end = static_cast<std::size_t>(offset) + data.size();
  // Growing copies the old bytes, including those beyond a gap, because receivedCryptoData_ still
  // marks them as received.
  if (buffer_.capacity() < end) {
    pool::Block grown = pool::Get(end);
    if (buffer_.size() > 0) std::memcpy(grown.data(), buffer_.data(), buffer_.size());
    buffer_ = std::move(grown);
  } else if (buffer_.size() < end) {
    buffer_.resize(end);
  }
  std::memcpy(buffer_.data() + offset, data.data(), data.size());
  receivedCryptoData_.setRange(offset, end);
  // The contiguous end moves only when this range covers it, and then jumps over ranges that
  // arrived earlier. With 100..200 held, adding 0..100 moves it from 0 to 200.
  if (contiguousCryptoEnd_ >= offset && contiguousCryptoEnd_ < end) {
    contiguousCryptoEnd_ = receivedCryptoData_.firstUnset(contiguousCryptoEnd_, buffer_.size());
  }
  return Ok();
}

Result<std::string> quicPacketSender::tryAssemble() const {
  std::shared_lock lock(lock_);
  // An empty string means no name yet and keeps sniffing open, whereas an error ends it.
  if (closed_ || contiguousCryptoEnd_ == 0) return std::string();
  const auto* b = reinterpret_cast<const std::uint8_t*>(buffer_.data());
  // The first four bytes are the handshake type and a 24-bit length, so a wrong type or an
  // oversized message is refused before the rest arrives.
  if (contiguousCryptoEnd_ >= 4) {
    if (b[0] != 1) return Fail(ErrNotClientHello());
    const std::uint64_t len = (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
    if (len + 4 > kMaxCrypto) return Fail(ErrShortBuffer());
  }
  auto name = ReadClientHello(Bytes(b, static_cast<std::size_t>(contiguousCryptoEnd_)));
  if (name) return name;
  // A hello that is merely incomplete reports the length it needs; up to the cap that means
  // waiting for more data.
  if (auto need = NeedLength(name.error())) {
    if (*need <= static_cast<std::int64_t>(kMaxCrypto)) return std::string();
    return Fail(ErrShortBuffer());
  }
  return name;
}

}  // namespace bk::component::sniffer
