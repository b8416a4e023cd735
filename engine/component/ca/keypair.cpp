#include "engine/component/ca/keypair.h"

#include "engine/common/async/runtime.h"
#include "engine/common/fswatch/file_watcher.h"
#include "engine/constant/path.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

namespace bk::ca {
namespace {

std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<CertificatePtr> loadFiles(const std::string& certPath, const std::string& keyPath) {
  BK_TRY(auto cert, readFile(certPath));
  BK_TRY(auto key, readFile(keyPath));
  return ParseKeyPair(cert, key);
}

std::string pemOf(int (*write)(BIO*, void*), void* obj) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!write(b.get(), obj)) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

EVP_PKEY* generate(std::string_view kind) {
  if (kind == "p256") return EVP_EC_gen("P-256");
  if (kind == "p384") return EVP_EC_gen("P-384");
  if (kind == "ed25519") return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  return EVP_RSA_gen(2048);
}

}  // namespace

Certificate::~Certificate() {
  for (X509* c : chain_) X509_free(c);
  EVP_PKEY_free(key_);
}

bool Certificate::UseOn(SSL* ssl) const {
  if (SSL_use_certificate(ssl, Leaf()) != 1 || SSL_use_PrivateKey(ssl, key_) != 1) return false;
  for (std::size_t i = 1; i < chain_.size(); ++i)
    if (SSL_add1_chain_cert(ssl, chain_[i]) != 1) return false;
  return true;
}

bool Certificate::UseOn(SSL_CTX* ctx) const {
  if (SSL_CTX_use_certificate(ctx, Leaf()) != 1 || SSL_CTX_use_PrivateKey(ctx, key_) != 1) return false;
  for (std::size_t i = 1; i < chain_.size(); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, chain_[i]) != 1) return false;
  return true;
}

Result<CertificatePtr> ParseKeyPair(std::string_view certPem, std::string_view keyPem) {
  std::vector<X509*> chain;
  auto cb = memBio(certPem);
  while (X509* c = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) chain.push_back(c);
  ERR_clear_error();
  auto free = [&] {
    for (X509* c : chain) X509_free(c);
  };
  if (chain.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  auto kb = memBio(keyPem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!key) {
    free();
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(chain.front(), key) != 1) {
    free();
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return std::make_shared<const Certificate>(std::move(chain), key);
}

KeyPairLoader::~KeyPairLoader() {
  if (watcher_) watcher_->Close();
}

CertificatePtr KeyPairLoader::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

void KeyPairLoader::Reload() {
  if (certPath_.empty()) return;
  auto fresh = loadFiles(certPath_, keyPath_);
  if (!fresh) return;
  std::unique_lock lock(mu_);
  current_ = std::move(*fresh);
}

Result<KeyPairLoaderPtr> NewTLSKeyPairLoader(std::string certificate, std::string privateKey,
                                            const boost::asio::any_io_executor& ex) {
  if (certificate.empty() && privateKey.empty()) {
    BK_TRY(auto random, NewRandomTLSKeyPair("rsa"));
    certificate = std::move(random.CertPem);
    privateKey = std::move(random.KeyPem);
  }
  auto inline_ = ParseKeyPair(certificate, privateKey);
  if (inline_) return std::make_shared<KeyPairLoader>(std::move(*inline_));

  const auto& p = constant::Path();
  std::string certPath = p.Resolve(certificate);
  std::string keyPath = p.Resolve(privateKey);
  Result<CertificatePtr> loaded = Fail("");
  if (!p.IsSafePath(certPath)) {
    loaded = Fail(p.ErrNotSafePath(certPath));
  } else if (!p.IsSafePath(keyPath)) {
    loaded = Fail(p.ErrNotSafePath(keyPath));
  } else {
    loaded = loadFiles(certPath, keyPath);
  }
  if (!loaded) {
    return Failf("parse certificate failed, maybe format error:{}, or path error: {}", inline_.error().Message(),
                 loaded.error().Message());
  }
  auto loader = std::make_shared<KeyPairLoader>(std::move(*loaded));
  loader->certPath_ = certPath;
  loader->keyPath_ = keyPath;
  // The watcher holds the loader weakly, so releasing the loader stops it.
  std::weak_ptr<KeyPairLoader> weak = loader;
  auto w = fswatch::FileWatcher::New(std::vector<std::string>{certPath, keyPath}, [weak] {
    if (auto l = weak.lock()) l->Reload();
  });
  if (w) {
    auto exec = ex ? ex : async::Runtime::Default().NextExecutor();
    if ((*w)->Start(exec)) loader->watcher_ = std::move(*w);
  }
  return loader;
}

Result<CertPool> LoadCertificates(const std::string& certificate) {
  auto addAll = [](X509_STORE* pool, std::string_view pem) {
    int added = 0;
    auto b = memBio(pem);
    while (X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(pool, c) == 1) ++added;
      X509_free(c);
    }
    ERR_clear_error();
    return added;
  };
  CertPool pool(X509_STORE_new(), StoreDeleter{});
  if (addAll(pool.get(), certificate) > 0) return pool;
  Error first(fmt::format("invalid certificate: {}", certificate));
  const auto& p = constant::Path();
  std::string path = p.Resolve(certificate);
  Error second("");
  if (!p.IsSafePath(path)) {
    second = p.ErrNotSafePath(path);
  } else {
    auto content = readFile(path);
    if (content && addAll(pool.get(), *content) > 0) return pool;
    second = content ? Error("no certificate found") : content.error();
  }
  return Failf("parse certificate failed, maybe format error:{}, or path error: {}", first.Message(), second.Message());
}

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view kind) {
  EVP_PKEY* key = generate(kind);
  if (!key) return Fail(sslError("generate key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOwner(key, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  constexpr long kYear = 365L * 24 * 3600;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kYear);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kYear);
  X509_set_pubkey(cert.get(), key);
  // Ed25519 signs without a separate digest.
  const EVP_MD* md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), key, md) <= 0) return Fail(sslError("x509: sign certificate"));

  RandomKeyPair out;
  out.CertPem = pemOf([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert.get());
  out.KeyPem = pemOf(
      [](BIO* b, void* k) {
        return PEM_write_bio_PKCS8PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  if (out.CertPem.empty() || out.KeyPem.empty()) return Fail(sslError("encode key pair"));
  int n = i2d_X509(cert.get(), nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  auto* w = der.data();
  i2d_X509(cert.get(), &w);
  out.Fingerprint = CalculateFingerprint(der);
  return out;
}

}  // namespace bk::ca
