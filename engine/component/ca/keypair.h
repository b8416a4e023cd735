// Certificate and key pairs for the engine's TLS ends: inline PEM or files
// (reloaded when they change), client-CA pools, and throw-away self-signed
// pairs.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/component/ca/ca.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace bk::fswatch {
class FileWatcher;
}

namespace bk::ca {

// A certificate chain (leaf first) with its private key.
class Certificate {
 public:
  Certificate(std::vector<X509*> chain, EVP_PKEY* key) : chain_(std::move(chain)), key_(key) {}
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* Leaf() const { return chain_.front(); }
  const std::vector<X509*>& Chain() const { return chain_; }
  EVP_PKEY* Key() const { return key_; }
  // Installs the pair on a connection (or a context's default).
  bool UseOn(SSL* ssl) const;
  bool UseOn(SSL_CTX* ctx) const;

 private:
  std::vector<X509*> chain_;
  EVP_PKEY* key_;
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// Parses a PEM chain and its matching private key.
Result<CertificatePtr> ParseKeyPair(std::string_view certPem, std::string_view keyPem);

class KeyPairLoader {
 public:
  explicit KeyPairLoader(CertificatePtr c) : current_(std::move(c)) {}
  ~KeyPairLoader();
  // The last pair that loaded successfully.
  CertificatePtr Current() const;
  // Loads the files again; a failure keeps the previous pair.
  void Reload();

 private:
  friend Result<std::shared_ptr<KeyPairLoader>> NewTLSKeyPairLoader(std::string, std::string,
                                                                    const boost::asio::any_io_executor&);
  mutable std::shared_mutex mu_;
  CertificatePtr current_;
  std::string certPath_, keyPath_;
  std::shared_ptr<fswatch::FileWatcher> watcher_;
};
using KeyPairLoaderPtr = std::shared_ptr<KeyPairLoader>;

// Both empty: a fresh self-signed RSA pair. Otherwise inline PEM, else two
// paths under the home directory or the safe paths, watched on ex (when it
// is given) so that a valid rewrite replaces the pair.
Result<KeyPairLoaderPtr> NewTLSKeyPairLoader(std::string certificate, std::string privateKey,
                                            const boost::asio::any_io_executor& ex = {});

// A pool of client certificate authorities from inline PEM or a file.
Result<CertPool> LoadCertificates(const std::string& certificate);

struct RandomKeyPair {
  std::string CertPem;
  std::string KeyPem;
  std::string Fingerprint;
};
// kind: "rsa" (2048 bits), "p256", "p384", "ed25519"; anything else is rsa.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view kind);

}  // namespace bk::ca
