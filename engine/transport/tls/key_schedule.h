// TLS 1.3 key derivation: cipher-suite parameters, the running transcript
// hash, HKDF with the suite's hash, and the secrets of one connection.
#pragma once

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/bytes.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace bk::tls {

using crypto::ByteView;
using crypto::Bytes;
using crypto::SecretBytes;

inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChaCha20Poly1305Sha256 = 0x1303;

struct SuiteInfo {
  uint16_t id = 0;
  const EVP_MD* md = nullptr;
  size_t hashLen = 0;
  crypto::Aead::Kind aead{};
  size_t keyLen = 0;
};
// nullopt for a suite this client does not speak.
std::optional<SuiteInfo> LookupSuite(uint16_t id);

Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Bytes HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t len);
// HKDF-Expand-Label with the "tls13 " prefix.
Bytes HkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t len);
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data);
Bytes Digest(const EVP_MD* md, ByteView data);

// Hash over the handshake messages so far; Current() does not end it.
class Transcript {
 public:
  explicit Transcript(const EVP_MD* md);
  Transcript(const Transcript&) = delete;
  void Add(ByteView msg);
  // Starts over (HelloRetryRequest replaces the first hello).
  void Reset();
  Bytes Current() const;
  const EVP_MD* Md() const { return md_; }

 private:
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Traffic key and IV of one direction.
struct TrafficKeys {
  SecretBytes key;
  SecretBytes iv;
};

// The secrets of one full handshake without PSK, in the order they exist.
class KeySchedule {
 public:
  explicit KeySchedule(const SuiteInfo& s);
  const SuiteInfo& Suite() const { return suite_; }

  // After the key exchange: handshake traffic secrets from the shared secret
  // and the transcript hash through ServerHello.
  void SetHandshake(ByteView shared, ByteView helloHash);
  // After the server Finished: application and exporter secrets.
  void SetApplication(ByteView serverFinishedHash);

  const Bytes& EarlySecret() const { return early_; }
  const Bytes& ClientHandshakeSecret() const { return cHs_; }
  const Bytes& ServerHandshakeSecret() const { return sHs_; }
  const Bytes& ClientAppSecret() const { return cAp_; }
  const Bytes& ServerAppSecret() const { return sAp_; }
  const Bytes& ExporterSecret() const { return exp_; }

  TrafficKeys KeysFor(ByteView secret) const;
  // verify_data of a Finished message sent under baseSecret.
  Bytes FinishedMac(ByteView baseSecret, ByteView transcriptHash) const;
  // The next generation of an application traffic secret (KeyUpdate).
  Bytes NextSecret(ByteView secret) const;
  // RFC 8446 section 7.5.
  Bytes Export(std::string_view label, ByteView context, size_t len) const;

 private:
  SuiteInfo suite_;
  Bytes early_, hs_, master_;
  Bytes cHs_, sHs_, cAp_, sAp_, exp_;
};

}  // namespace bk::tls
