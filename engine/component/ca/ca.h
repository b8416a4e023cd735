// The engine's trust: one process-wide root pool, certificate pins, and the
// client TLS settings every outbound and engine request completes here.
#pragma once

#include "engine/common/errors/error.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <span>
#include <string>

namespace bk::ca {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using CertPool = std::shared_ptr<X509_STORE>;

// True when DISABLE_SYSTEM_CA / DISABLE_EMBED_CA (read once) hold a true value.
bool SystemCADisabled();

CertPool GetCertPool();
// PEM text (every CERTIFICATE block) or one DER certificate as bytes.
Status AddCertificate(std::string_view text);
void ResetCertificate();

// SHA-256 of DER bytes as 64 lower-case hex digits.
std::string CalculateFingerprint(std::span<const std::uint8_t> der);
// A pin: 64 hex digits, colons anywhere, spaces at both ends.
Result<std::array<std::uint8_t, 32>> ParseFingerprint(std::string_view text);

// Checks the peer chain (leaf first) against a pin: a leaf match accepts at
// once; a match further up verifies the leaf against the pinned one for
// name at the engine clock's time.
Status VerifyFingerprint(const std::array<std::uint8_t, 32>& pin, STACK_OF(X509) * chain, const std::string& name);
// The leaf verified for name against pool with the rest as intermediates.
Status VerifyName(X509_STORE* pool, STACK_OF(X509) * chain, const std::string& name);

}  // namespace bk::ca
