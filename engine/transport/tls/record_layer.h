// TLS 1.3 record framing and protection. RecordReader cuts complete records
// out of a byte stream; RecordProtector seals and opens TLSInnerPlaintext
// with the per-record nonce (IV xor sequence number).
#pragma once

#include "engine/common/errors/error.h"
#include "engine/transport/tls/key_schedule.h"

#include <cstdint>
#include <optional>

namespace bk::tls {

enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 1 << 14;
// Ciphertext may exceed the plaintext limit by at most 256 bytes.
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

struct Record {
  ContentType type{};
  Bytes body;
};

class RecordReader {
 public:
  void Feed(ByteView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // The next complete record, nullopt while one is incomplete, or an error
  // for a record longer than any peer may send.
  Result<std::optional<Record>> Next();

 private:
  Bytes buf_;
  size_t off_ = 0;
};

class RecordProtector {
 public:
  static Result<RecordProtector> Create(const SuiteInfo& suite, const TrafficKeys& keys);

  // One whole record (header and ciphertext) carrying type and data.
  Bytes Seal(ContentType type, ByteView data, size_t padding = 0);
  // The inner type and plaintext of a protected record body.
  Result<Record> Open(ByteView body);
  uint64_t Sequence() const { return seq_; }

 private:
  RecordProtector(crypto::Aead a, SecretBytes iv) : aead_(std::move(a)), iv_(std::move(iv)) {}
  std::array<uint8_t, 12> Nonce() const;
  crypto::Aead aead_;
  SecretBytes iv_;
  uint64_t seq_ = 0;
};

// A plaintext record (ClientHello, alerts before keys exist).
Bytes PlainRecord(ContentType type, ByteView data, uint16_t legacyVersion = 0x0303);

}  // namespace bk::tls
