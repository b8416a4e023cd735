/*
 * Turns a byte stream into TLS records and back, in clear or under an AEAD. RecordReader hands out
 * one framed record per call, its body goes to RecordProtector::Open, and Seal builds the outgoing
 * counterpart. A RecordProtector serves one direction: Seal and Open advance the same counter,
 * which must match the peer's, so records have to be opened in the order they were sealed.
 */
#include "engine/transport/tls/record_layer.h"

namespace bk::tls {

Result<std::optional<Record>> RecordReader::Next() {
  // off_ marks the bytes already handed out, so a record is consumed without shifting the rest of
  // buf_.
  size_t avail = buf_.size() - off_;
  if (avail < kRecordHeaderSize) return std::optional<Record>{};
  const uint8_t* h = buf_.data() + off_;
  size_t len = (size_t(h[3]) << 8) | h[4];
  if (len > kMaxCiphertext) return Fail("tls: record overflow");
  if (avail < kRecordHeaderSize + len) return std::optional<Record>{};
  Record r;
  r.type = static_cast<ContentType>(h[0]);
  r.body.assign(h + kRecordHeaderSize, h + kRecordHeaderSize + len);
  off_ += kRecordHeaderSize + len;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > (1 << 16)) {
    // Moving the tail only after more than 65536 consumed bytes spreads its cost over several
    // records.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  return std::optional<Record>(std::move(r));
}

Result<RecordProtector> RecordProtector::Create(const SuiteInfo& suite, const TrafficKeys& keys) {
  auto a = crypto::Aead::Create(suite.aead, keys.key);
  if (!a || keys.iv.size() != 12) return Fail("tls: bad traffic key");
  return RecordProtector(std::move(*a), keys.iv);
}

std::array<uint8_t, 12> RecordProtector::Nonce() const {
  std::array<uint8_t, 12> n{};
  for (size_t i = 0; i < 12; ++i) n[i] = iv_.data()[i];
  // The counter goes big-endian into the last eight bytes: seq_ 1 changes only n[11], seq_ 256
  // only n[10], and n[0] to n[3] stay as in the IV.
  for (size_t i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Bytes RecordProtector::Seal(ContentType type, ByteView data, size_t padding) {
  // Five data bytes without padding give innerLen 6, outLen 22 and a record of 27 bytes.
  size_t innerLen = data.size() + 1 + padding;
  size_t outLen = innerLen + crypto::Aead::kTagSize;
  Bytes rec(kRecordHeaderSize + outLen);
  rec[0] = static_cast<uint8_t>(ContentType::kApplicationData);
  rec[1] = 0x03;
  rec[2] = 0x03;
  rec[3] = static_cast<uint8_t>(outLen >> 8);
  rec[4] = static_cast<uint8_t>(outLen);
  Bytes inner(innerLen, 0);
  std::copy(data.begin(), data.end(), inner.begin());
  inner[data.size()] = static_cast<uint8_t>(type);
  auto nonce = Nonce();
  // The header is authenticated as associated data, so its length must be final before this call.
  aead_.Seal(nonce, inner, ByteView(rec.data(), kRecordHeaderSize), rec.data() + kRecordHeaderSize);
  crypto::Wipe(inner);
  ++seq_;
  return rec;
}

Result<Record> RecordProtector::Open(ByteView body) {
  if (body.size() < crypto::Aead::kTagSize + 1 || body.size() > kMaxCiphertext)
    return Fail("tls: bad record mac");
  uint8_t hdr[kRecordHeaderSize] = {static_cast<uint8_t>(ContentType::kApplicationData), 0x03, 0x03,
                                    static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  Bytes inner(body.size() - crypto::Aead::kTagSize);
  auto nonce = Nonce();
  if (!aead_.Open(nonce, body, ByteView(hdr, sizeof hdr), inner.data())) return Fail("tls: bad record mac");
  // A failed tag returns before this step, leaving the expected sequence number unchanged.
  ++seq_;
  // The content type is the last non-zero byte; zeros after it are padding.
  size_t end = inner.size();
  while (end > 0 && inner[end - 1] == 0) --end;
  if (end == 0) return Fail("tls: unexpected message: record without content type");
  Record r;
  // For inner bytes 68 69 17 00 00, end drops from 5 to 3, the type is 0x17 and the body is 68 69.
  r.type = static_cast<ContentType>(inner[end - 1]);
  inner.resize(end - 1);
  if (inner.size() > kMaxPlaintext) return Fail("tls: record overflow");
  r.body = std::move(inner);
  return r;
}

Bytes PlainRecord(ContentType type, ByteView data, uint16_t legacyVersion) {
  Bytes rec;
  rec.reserve(kRecordHeaderSize + data.size());
  rec.push_back(static_cast<uint8_t>(type));
  rec.push_back(static_cast<uint8_t>(legacyVersion >> 8));
  rec.push_back(static_cast<uint8_t>(legacyVersion));
  rec.push_back(static_cast<uint8_t>(data.size() >> 8));
  rec.push_back(static_cast<uint8_t>(data.size()));
  rec.insert(rec.end(), data.begin(), data.end());
  return rec;
}

}  // namespace bk::tls
