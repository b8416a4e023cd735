#include "engine/component/ca/tls_client.h"

#include "engine/common/async/mutex.h"
#include "engine/common/clock/clock.h"
#include "engine/common/net/relay.h"
#include "engine/log/log.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <arpa/inet.h>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::ca {
namespace {

std::string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

class TlsConn final : public net::Conn {
 public:
  TlsConn(net::ConnPtr inner, SSL* ssl, boost::asio::any_io_executor ex) : inner_(std::move(inner)), ssl_(ssl), wmu_(ex) {}
  ~TlsConn() override { SSL_free(ssl_); }

  net::awaitable<Status> Handshake() {
    for (;;) {
      int r = SSL_do_handshake(ssl_);
      BK_CO_CHECK(co_await flush());
      if (r == 1) co_return Ok();
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        BK_CO_CHECK(co_await fill());
        continue;
      }
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        ERR_clear_error();
        co_return Failf("tls: failed to verify certificate: x509: {}", X509_verify_cert_error_string(v));
      }
      co_return Fail(sslError("tls handshake"));
    }
  }

  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    if (b.empty()) co_return 0;
    for (;;) {
      std::size_t n = 0;
      int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
      if (r == 1) co_return n;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) co_return Fail(ErrEOF());
      if (e == SSL_ERROR_WANT_READ) {
        BK_CO_CHECK(co_await flush());
        BK_CO_CHECK(co_await fill());
        continue;
      }
      co_return Fail(sslError("tls read"));
    }
  }

  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    std::size_t done = 0;
    while (done < b.size()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, b.data() + done, b.size() - done, &n) != 1) co_return Fail(sslError("tls write"));
      done += n;
      BK_CO_CHECK(co_await flush());
    }
    co_return b.size();
  }

  Status Close() override {
    if (!closed_) {
      closed_ = true;
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    return inner_->Close();
  }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(net::Time t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Time t) override { return inner_->SetWriteDeadline(t); }
  net::Unwrappable* Upstream() const override { return inner_.get(); }
  SSL* ssl() const { return ssl_; }

 private:
  // Moves what OpenSSL produced to the wrapped stream; one writer at a time.
  net::awaitable<Status> flush() {
    BIO* w = SSL_get_wbio(ssl_);
    if (BIO_ctrl_pending(w) == 0) co_return Ok();
    auto guard = co_await wmu_.Lock();
    std::array<std::byte, 16384> buf;
    for (;;) {
      int n = BIO_read(w, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      BK_CO_CHECK(co_await net::WriteAll(*inner_, std::span(buf.data(), static_cast<std::size_t>(n))));
    }
    co_return Ok();
  }
  net::awaitable<Status> fill() {
    std::array<std::byte, 16384> buf;
    auto r = co_await inner_->Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    BIO_write(SSL_get_rbio(ssl_), buf.data(), static_cast<int>(*r));
    co_return Ok();
  }

  net::ConnPtr inner_;
  SSL* ssl_;
  async::AsyncMutex wmu_;
  bool closed_ = false;
};

bool isIpLiteral(const std::string& s) {
  unsigned char tmp[16];
  return s.find(':') != std::string::npos ? inet_pton(AF_INET6, s.c_str(), tmp) == 1
                                          : inet_pton(AF_INET, s.c_str(), tmp) == 1;
}

}  // namespace

ClientConfig::~ClientConfig() { SSL_CTX_free(ctx); }

Result<ClientConfigPtr> GetTLSConfig(const Option& opt) {
  auto cfg = std::make_shared<ClientConfig>();
  cfg->ctx = SSL_CTX_new(TLS_client_method());
  if (!cfg->ctx) return Fail(sslError("tls context"));
  SSL_CTX_set_min_proto_version(cfg->ctx, TLS1_2_VERSION);
  cfg->serverName = opt.ServerName;
  cfg->skipVerify = opt.InsecureSkipVerify;
  if (opt.ZeroTrust) {
    // The embedded bundle is empty here: nothing to trust but the system.
    log::Warnln("[TLS] zero-trust root set is empty; falling back to the system roots");
    cfg->roots = CertPool(X509_STORE_new(), StoreDeleter{});
    X509_STORE_set_default_paths(cfg->roots.get());
  } else {
    cfg->roots = GetCertPool();
  }
  SSL_CTX_set1_cert_store(cfg->ctx, cfg->roots.get());
  if (!opt.Fingerprint.empty()) {
    BK_TRY(auto pin, ParseFingerprint(opt.Fingerprint));
    cfg->pin = pin;
    cfg->nameCertVerify = opt.NameCertVerify;
  } else if (!opt.NameCertVerify.empty()) {
    cfg->nameCertVerify = opt.NameCertVerify;
  }
  if (!opt.NextProtos.empty()) {
    std::string wire;
    for (const auto& p : opt.NextProtos) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(cfg->ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  if (!opt.Certificate.empty() || !opt.PrivateKey.empty()) {
    BK_TRY(cfg->keyPair, NewTLSKeyPairLoader(opt.Certificate, opt.PrivateKey));
    // Asked per handshake, so a reloaded pair is used from the next dial on.
    SSL_CTX_set_cert_cb(
        cfg->ctx,
        [](SSL* ssl, void* arg) -> int {
          auto cert = static_cast<KeyPairLoader*>(arg)->Current();
          return cert && cert->UseOn(ssl) ? 1 : 0;
        },
        cfg->keyPair.get());
  }
  return ClientConfigPtr(std::move(cfg));
}

net::awaitable<Result<net::ConnPtr>> Client(ContextPtr ctx, ClientConfigPtr cfg, net::ConnPtr c) {
  SSL* ssl = SSL_new(cfg->ctx);
  if (!ssl) co_return Fail(sslError("tls session"));
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl);
  const std::string& name = cfg->serverName;
  if (!name.empty() && !isIpLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  bool libraryVerifies = !cfg->skipVerify && !cfg->pin && cfg->nameCertVerify.empty();
  if (libraryVerifies) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* p = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_time(p, std::chrono::system_clock::to_time_t(DefaultClock().Now()));
    if (!name.empty()) {
      if (isIpLiteral(name)) X509_VERIFY_PARAM_set1_ip_asc(p, name.c_str());
      else SSL_set1_host(ssl, name.c_str());
    }
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto t = std::make_shared<TlsConn>(c, ssl, ex);
  auto guard = net::SetupContextForConn(ctx->Done(), c);
  if (auto dl = ctx->Deadline()) (void)c->SetDeadline(*dl);
  auto st = co_await t->Handshake();
  if (ctx->Deadline()) (void)c->SetDeadline(net::kNoDeadline);
  if (!st) {
    Error e = st.error();
    guard->Finish(&e);
    co_return Fail(e);
  }
  guard->Finish(nullptr);
  if (cfg->pin || !cfg->nameCertVerify.empty()) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    Status v = cfg->pin ? VerifyFingerprint(*cfg->pin, chain, cfg->nameCertVerify.empty() ? name : cfg->nameCertVerify)
                        : VerifyName(cfg->roots.get(), chain, cfg->nameCertVerify);
    if (!v) co_return Fail(v.error());
  }
  co_return net::ConnPtr(t);
}

std::string NegotiatedProtocol(const net::Conn& c) {
  auto* t = dynamic_cast<const TlsConn*>(&c);
  if (!t) return {};
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(t->ssl(), &p, &len);
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

}  // namespace bk::ca
