/*
 * Keeps the process-wide root pool and checks peer certificates against it or against a SHA-256
 * pin. The pool is built on first use, and a mutex guards building, adding and replacing it.
 * VerifyName trusts a given pool, while VerifyFingerprint trusts only the pinned certificate;
 * unless the leaf itself is pinned, both end in verifyLeaf, which applies the engine clock, the
 * server purpose and the name.
 */
#include "engine/component/ca/ca.h"

#include "engine/common/clock/clock.h"
#include "engine/log/log.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace bk::ca {
namespace {

bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  // The match is exact, so other spellings such as "yes" or "on" count as false, as does an unset
  // variable.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (std::strcmp(v, t) == 0) return true;
  return false;
}

std::mutex g_mu;
CertPool g_pool;

CertPool newPool() {
  X509_STORE* s = X509_STORE_new();
  if (!SystemCADisabled()) {
    // A failed load is not fatal: the pool goes on without the default paths, and the error queue
    // is cleared so later OpenSSL calls do not report it.
    if (X509_STORE_set_default_paths(s) != 1) ERR_clear_error();
  }
  // The embedded root bundle is empty in this build.
  return CertPool(s, StoreDeleter{});
}

int addPem(X509_STORE* s, std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  int n = 0;
  // Reads until no further PEM block parses; that final miss leaves an error, cleared below. The
  // store takes its own reference, so each certificate is freed here whether it was added or not.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(s, x) == 1) ++n;
    X509_free(x);
  }
  ERR_clear_error();
  BIO_free(bio);
  return n;
}

// The chain must hold at least a leaf at index 0, which both callers make sure of. Certificates in
// untrusted help build the path but are not trusted themselves.
Status verifyLeaf(X509_STORE* roots, STACK_OF(X509) * chain, const std::string& name, STACK_OF(X509) * untrusted) {
  X509* leaf = sk_X509_value(chain, 0);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, roots, leaf, untrusted);
  X509_VERIFY_PARAM* p = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_time(p, std::chrono::system_clock::to_time_t(DefaultClock().Now()));
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  if (!name.empty()) {
    // An IP address is tried first; text that does not parse as one is checked as a host name. An
    // empty name skips this step, leaving chain, purpose and time.
    if (X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(p, name.c_str(), name.size());
    }
  }
  int ok = X509_verify_cert(ctx);
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  ERR_clear_error();
  if (ok == 1) return Ok();
  return Failf("x509: {}", X509_verify_cert_error_string(err));
}

}  // namespace

bool SystemCADisabled() {
  // Read once, so a change to the environment has no effect later, even after ResetCertificate.
  static const bool off = envTrue("DISABLE_SYSTEM_CA");
  return off;
}

CertPool GetCertPool() {
  std::lock_guard l(g_mu);
  if (!g_pool) g_pool = newPool();
  // The caller shares the live store: certificates added later show up in it, but after
  // ResetCertificate it still holds the old store until it asks again.
  return g_pool;
}

Status AddCertificate(std::string_view text) {
  if (text.empty()) return Fail("certificate is empty");
  std::lock_guard l(g_mu);
  if (!g_pool) g_pool = newPool();
  // PEM is tried first; if it adds no certificate, the same bytes are parsed as DER.
  if (addPem(g_pool.get(), text) > 0) return Ok();
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(text.size()));
  if (!x) {
    ERR_clear_error();
    return Fail("add certificate failed");
  }
  X509_STORE_add_cert(g_pool.get(), x);
  X509_free(x);
  return Ok();
}

void ResetCertificate() {
  std::lock_guard l(g_mu);
  g_pool = newPool();
}

std::string CalculateFingerprint(std::span<const std::uint8_t> der) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High four bits first: 0xa3 gives 'a' and then '3'.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

Result<std::array<std::uint8_t, 32>> ParseFingerprint(std::string_view text) {
  // These browser names belong to another option, so they get a message that points there instead
  // of a hex decode error.
  for (const char* b : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"}) {
    if (text == b)
      return Fail(
          "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
          "`client-fingerprint`");
  }
  // Colons are dropped before the ends are trimmed, so a space beside an outer colon goes too. A
  // space between digits stays and fails as an invalid byte.
  std::string s;
  for (char c : text)
    if (c != ':') s.push_back(c);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::vector<std::uint8_t> out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]);
    // -1 means a character that is not hex and -2 means the text ended after the high digit. For
    // "abc" the second round has hi 12 and lo -2, which reports an odd length.
    int lo = i + 1 < s.size() ? val(s[i + 1]) : -2;
    if (hi < 0 || lo == -1) {
      std::size_t at = hi < 0 ? i : i + 1;
      return Fail(Error::Wrap("fingerprint string decode error",
                              Error::Format("encoding/hex: invalid byte: U+{:04X} {:?}", static_cast<unsigned char>(s[at]),
                                            std::string(1, s[at]))));
    }
    if (lo == -2)
      return Fail(Error::Wrap("fingerprint string decode error", Error("encoding/hex: odd length hex string")));
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  if (out.size() != 32) return Fail("fingerprint string length error,need sha256 fingerprint");
  std::array<std::uint8_t, 32> pin{};
  std::copy(out.begin(), out.end(), pin.begin());
  return pin;
}

Status VerifyFingerprint(const std::array<std::uint8_t, 32>& pin, STACK_OF(X509) * chain, const std::string& name) {
  int n = chain ? sk_X509_num(chain) : 0;
  for (int i = 0; i < n; ++i) {
    X509* x = sk_X509_value(chain, i);
    unsigned char md[32];
    unsigned int len = 0;
    X509_digest(x, EVP_sha256(), md, &len);
    if (len != 32 || std::memcmp(md, pin.data(), 32) != 0) continue;
    // A pinned leaf is accepted on the digest alone; name, dates and chain are not looked at.
    if (i == 0) return Ok();
    X509_STORE* only = X509_STORE_new();
    X509_STORE_add_cert(only, x);
    STACK_OF(X509)* mid = sk_X509_new_null();
    // Only certificates between the leaf and the pinned one serve as intermediates: a match at
    // index 2 passes just index 1, and a match at index 1 passes none.
    for (int j = 1; j < i; ++j) sk_X509_push(mid, sk_X509_value(chain, j));
    auto st = verifyLeaf(only, chain, name, mid);
    // Frees the stack but not the certificates in it, which still belong to chain.
    sk_X509_free(mid);
    X509_STORE_free(only);
    return st;
  }
  return Fail("certificate fingerprints do not match");
}

Status VerifyName(X509_STORE* pool, STACK_OF(X509) * chain, const std::string& name) {
  if (!chain || sk_X509_num(chain) == 0) return Fail("tls: no peer certificates");
  STACK_OF(X509)* mid = sk_X509_new_null();
  // Everything after the leaf is offered as an untrusted intermediate; trust comes from pool
  // alone.
  for (int j = 1; j < sk_X509_num(chain); ++j) sk_X509_push(mid, sk_X509_value(chain, j));
  auto st = verifyLeaf(pool, chain, name, mid);
  sk_X509_free(mid);
  return st;
}

}  // namespace bk::ca
