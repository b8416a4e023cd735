/*
 * Serves the controller over TLS. NewServerTlsContext turns the settings into one OpenSSL context,
 * or into an error before a connection is taken. AcceptTLS then shares that context among the
 * accepted sockets and spawns ServeTLS for each, which does the handshake under a time limit and
 * passes the stream to the HTTP/2 or HTTP/1 code according to the protocol agreed by ALPN. The
 * closed flag in the shared server state ends the accept loop.
 */
#include "engine/hub/route/tls.h"

#include "engine/constant/path.h"
#include "engine/ntp/time.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fstream>

namespace bk::hub::route {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// PEM text as it is, or the file it names (relative to the home directory).
Result<std::string> LoadPem(const std::string& value) {
  // Inline text is recognised by the PEM opening marker anywhere in the value; a value without it
  // is taken as a path.
  if (value.find("-----BEGIN") != std::string::npos) return value;
  auto path = constant::Path().Resolve(value);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: no such file or directory", path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returning 1 tells OpenSSL to carry on after a chain error, so a certificate from an unknown
// issuer still passes. The modes that ask for a certificate without judging it rely on this.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

// Client certificates are judged by the engine's corrected clock, not the
// machine's, like every other time a peer checks.
int VerifyAtEngineTime(X509_STORE_CTX* x, void*) {
  // The time has to be set before X509_verify_cert runs, since that call compares the validity
  // dates with it.
  X509_STORE_CTX_set_time(x, 0, std::chrono::system_clock::to_time_t(ntp::Now()));
  return X509_verify_cert(x);
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // ALPN wire form: a length byte before each name, 3 + 9 = 12 bytes here. The array also holds
  // the literal's closing zero, hence sizeof minus 1 below.
  static const unsigned char kOurs[] = "\x02h2\x08http/1.1";
  // Our list comes first in the call, so its order decides: a client offering both names gets h2.
  if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, kOurs, sizeof kOurs - 1, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_OK;
  // NOACK lets the handshake go on without an agreed protocol, and ServeTLS then speaks HTTP/1.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> NewServerTlsContext(const Config& cfg) {
  auto listenErr = [](std::string e) { return Fail("External controller tls listen error: " + e); };
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  auto cert = LoadPem(cfg.Certificate);
  if (!cert) return listenErr(cert.error().Message());
  auto key = LoadPem(cfg.PrivateKey);
  if (!key) return listenErr(key.error().Message());
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(*cert), ec);
  // The key is loaded only if the certificate was, so ec still holds the first failure when it is
  // tested below.
  if (!ec) ctx->use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return listenErr("tls: failed to find any PEM data in certificate or key input: " + ec.message());
  if (SSL_CTX_check_private_key(raw) != 1) return listenErr("tls: private key does not match public key");

  std::string mode = cfg.ClientAuthType;
  // An empty or unrecognised mode is settled by the CA setting: with a CA it becomes
  // require-and-verify, without one it becomes empty and no client certificate is requested.
  if (mode != "request" && mode != "require-any" && mode != "verify-if-given" && mode != "require-and-verify")
    mode = cfg.ClientAuthCert.empty() ? "" : "require-and-verify";
  if (mode == "request") {
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, AcceptAny);
  } else if (mode == "require-any") {
    // FAIL_IF_NO_PEER_CERT makes the handshake fail when the client sends no certificate;
    // SSL_VERIFY_PEER alone, as for "request", lets it go on.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
  } else if (mode == "verify-if-given" || mode == "require-and-verify") {
    if (cfg.ClientAuthCert.empty()) return listenErr("client-auth-cert is required for " + mode);
    auto ca = LoadPem(cfg.ClientAuthCert);
    if (!ca) return listenErr(ca.error().Message());
    ctx->add_certificate_authority(asio::buffer(*ca), ec);
    if (ec) return listenErr("failed to parse client-auth-cert: " + ec.message());
    // Name the accepted CAs in the certificate request.
    BIO* bio = BIO_new_mem_buf(ca->data(), static_cast<int>(ca->size()));
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    // Reads certificates until none is left, so a bundle of three CAs gives three names. The name
    // is duplicated because the original belongs to the certificate freed next.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x)));
      X509_free(x);
    }
    // The loop ends through a failed read, which leaves an entry in this thread's OpenSSL error
    // queue. Left there, it could be mistaken for the failure of a later TLS call.
    ERR_clear_error();
    BIO_free(bio);
    // The context takes ownership of the list, so it isn't freed here.
    SSL_CTX_set_client_CA_list(raw, names);
    int flags = SSL_VERIFY_PEER;
    if (mode == "require-and-verify") flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(raw, flags, nullptr);
  }
  // No TLS library available here serves Encrypted Client Hello; starting
  // without it would silently expose the name the setting meant to hide.
  if (!cfg.EchKey.empty())
    return Fail(std::string("External controller tls serve error: ECH is not supported by the controller's TLS server"));
  // This replaces the whole chain check, and VerifyAtEngineTime calls the standard one itself. The
  // per-error callback chosen above, such as AcceptAny, therefore still applies.
  SSL_CTX_set_cert_verify_callback(raw, VerifyAtEngineTime, nullptr);
  SSL_CTX_set_alpn_select_cb(raw, SelectAlpn, nullptr);
  (void)OpenSSLError;
  return ctx;
}

namespace {

awaitable<void> ServeTLS(std::shared_ptr<detail::ServerState> state, ssl::stream<tcp::socket> stream,
                         std::string remote) {
  // The handshake has the header time-out of the first request.
  auto limit = GetLimits().HeaderTimeout;
  // Shared between this coroutine and the watchdog, which may wake long after the connection has
  // ended. The flag is set as soon as the handshake returns, so the watchdog touches the socket
  // only while the handshake is pending.
  auto weak_done = std::make_shared<bool>(false);
  auto* sock = &stream.lowest_layer();
  auto watchdog = [limit, weak_done, sock]() -> awaitable<void> {
    co_await DefaultClock().Sleep(limit);
    if (!*weak_done) {
      boost::system::error_code ec;
      // Closing the socket makes the pending handshake finish with an error, which ends ServeTLS.
      sock->close(ec);
    }
  };
  auto ex = stream.get_executor();
  async::Spawn(ex, watchdog);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  *weak_done = true;
  if (ec) co_return;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  // Without an agreed protocol len stays 0, so the test fails before proto is read.
  if (len == 2 && proto[0] == 'h' && proto[1] == '2') {
    co_await RunHttp2(std::move(state), std::move(stream), std::move(remote));
    co_return;
  }
  co_await detail::RunHttp1(std::move(state), std::move(stream), boost::beast::flat_buffer{}, std::move(remote));
}

}  // namespace

awaitable<void> AcceptTLS(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<detail::ServerState> state,
                          std::shared_ptr<ssl::context> ctx) {
  while (!state->closed) {
    auto& io = async::Runtime::Default().Next();
    auto [ec, sock] = co_await acc->async_accept(io, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // These errors mean the acceptor itself is finished. Others, such as running out of
      // descriptors, may pass, so the loop waits 50 ms and tries again instead of spinning.
      if (state->closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      co_await DefaultClock().Sleep(std::chrono::milliseconds(50));
      continue;
    }
    boost::system::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    // The peer may already be gone, in which case its address can't be read and remote stays
    // empty.
    std::string remote = pec ? std::string{} : fmt::format("{}:{}", peer.address().to_string(), peer.port());
    auto ex = sock.get_executor();
    // The stream keeps ctx alive for its whole life.
    ssl::stream<tcp::socket> stream(tcp::socket(std::move(sock)), *ctx);
    // Spawned, not awaited, so a slow handshake doesn't hold up the next accept.
    async::Spawn(ex, ServeTLS(state, std::move(stream), std::move(remote)));
    (void)ctx;
  }
}

}  // namespace bk::hub::route
