/*
 * Dials a server by the REALITY scheme: it builds a browser-like ClientHello, puts an encrypted
 * token into its session id and runs a TLS handshake that accepts either a certificate carrying
 * the right HMAC or an ordinary valid one. GetRealityConn prepares the hello and hands the
 * handshake a VerifyConnection callback; the two share the auth key and a flag through
 * shared_ptrs. With the flag set, the caller gets the connection; otherwise Fallback takes it over
 * and the caller gets an error. The token is sealed last, because it covers the whole marshalled
 * hello.
 */
#include "engine/transport/tls/reality.h"

#include "engine/common/async/runtime.h"
#include "engine/common/clock/clock.h"
#include "engine/common/crypto/aead.h"
#include "engine/common/net/addr.h"
#include "engine/log/log.h"
#include "engine/transport/tls/wire.h"

#include <openssl/x509.h>

#include <random>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tls {

namespace {

// Before the session id come 4 bytes of handshake header, 2 of version, 32 of random and 1 length
// byte: 4 + 2 + 32 + 1 = 39.
constexpr size_t kSessionIdAt = 39;

// HPACK integer with an n-bit prefix.
void HpackInt(Writer& w, uint8_t first, int bits, size_t v) {
  // With a 4-bit prefix max is 15, so 58 becomes 0x0f and then 58 - 15 = 43 as 0x2b. A value equal
  // to max still needs a second byte, 0.
  size_t max = (size_t(1) << bits) - 1;
  if (v < max) {
    w.U8(uint8_t(first | v));
    return;
  }
  w.U8(uint8_t(first | max));
  v -= max;
  while (v >= 128) {
    w.U8(uint8_t(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  w.U8(uint8_t(v));
}
// Literal header field without indexing, name from the static table.
void HpackLiteral(Writer& w, size_t nameIndex, std::string_view value) {
  HpackInt(w, 0x00, 4, nameIndex);
  // The zero top bit marks the string as plain text, not Huffman-coded.
  HpackInt(w, 0x00, 7, value.size());
  w.Raw(value);
}
// Writes the nine-byte HTTP/2 frame header and the payload; the length field does not count the
// header.
void Frame(Writer& w, uint8_t type, uint8_t flags, uint32_t stream, ByteView payload) {
  w.U24(uint32_t(payload.size()));
  w.U8(type);
  w.U8(flags);
  w.U16(uint16_t(stream >> 16));
  w.U16(uint16_t(stream));
  w.Raw(payload);
}

// Behaves like a browser that loaded the page: one HTTP/2 GET with a
// padding cookie, a pause, then close. Owns conn from the start.
awaitable<void> Fallback(ConnPtr conn, std::string serverName, std::string client) {
  std::mt19937 rng(std::random_device{}());
  Writer hp;
  hp.U8(0x82);  // :method GET
  hp.U8(0x87);  // :scheme https
  hp.U8(0x84);  // :path /
  HpackLiteral(hp, 1, serverName);  // :authority
  HpackLiteral(hp, 58, client);     // user-agent
  // Gives 30 to 61 zeros, so the length of the request varies from visit to visit.
  HpackLiteral(hp, 32, "padding=" + std::string(30 + rng() % 32, '0'));  // cookie
  Writer out;
  // HTTP/2 wants this preface first and a SETTINGS frame, here an empty one, right after it.
  out.Raw(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  Frame(out, 4, 0, 0, {});
  Frame(out, 1, 0x05, 1, hp.Out());  // END_STREAM | END_HEADERS
  auto sent = co_await net::WriteAll(*conn, std::as_bytes(std::span(out.Out())));
  if (!sent) {
    (void)conn->Close();
    co_return;
  }
  // Wait for the response headers, acknowledging the server's settings.
  Bytes buf;
  std::array<std::byte, 4096> chunk;
  bool answered = false;
  while (!answered) {
    auto n = co_await conn->Read(chunk);
    if (!n) {
      (void)conn->Close();
      co_return;
    }
    auto p = reinterpret_cast<const uint8_t*>(chunk.data());
    buf.insert(buf.end(), p, p + *n);
    // A read may end inside a frame, so just whole frames are taken and the rest waits in buf for
    // more bytes.
    while (buf.size() >= 9) {
      size_t len = (size_t(buf[0]) << 16) | (size_t(buf[1]) << 8) | buf[2];
      if (buf.size() < 9 + len) break;
      uint8_t type = buf[3], flags = buf[4];
      // Flag 1 marks a SETTINGS frame as an acknowledgement, which must not be acknowledged in
      // turn.
      if (type == 4 && !(flags & 1)) {
        Writer ack;
        Frame(ack, 4, 1, 0, {});
        (void)co_await net::WriteAll(*conn, std::as_bytes(std::span(ack.Out())));
      }
      if (type == 1) answered = true;
      buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(9 + len));
    }
  }
  // Sleeps for 5 to 14 seconds.
  co_await DefaultClock().Sleep(std::chrono::seconds(5 + rng() % 10));
  (void)conn->Close();
}

}  // namespace

// Salts with the first 20 bytes of the random, so helloRandom must hold at least that many;
// GetRealityConn uses the other 12 as the nonce.
Bytes RealityAuthKey(ByteView shared, ByteView helloRandom) {
  Bytes prk = HkdfExtract(EVP_sha256(), helloRandom.first(20), shared);
  return HkdfExpand(EVP_sha256(), prk, crypto::AsBytes(std::string_view("REALITY")), 32);
}

// The MAC is 64 bytes, the length of an Ed25519 signature, so it fits the field it replaces.
Bytes RealityCertSignature(ByteView authKey, ByteView ed25519Public) {
  return Hmac(EVP_sha512(), authKey, ed25519Public);
}

awaitable<Result<ConnPtr>> GetRealityConn(ContextPtr ctx, net::ConnPtr conn, std::string serverName,
                                          RealityConfig rc, ClientHelloID id, ca::CertPool roots) {
  BK_CO_TRY(auto spec, SpecFor(id));
  BK_CO_TRY(auto hello, BuildClientHello(spec, {serverName, {}}));
  // Has to happen before Marshal, since the sealed token also covers the list of groups.
  if (!rc.SupportX25519MLKEM768) hello.RemoveGroup(kGroupX25519MLKEM768);
  if (hello.sessionId.size() != 32) co_return Fail("REALITY: the hello has no 32-byte session id");
  // The token cannot cover itself, so the hello is marshalled with zeros in its place; the server
  // has to zero the same 32 bytes before it opens the token.
  std::fill(hello.sessionId.begin(), hello.sessionId.end(), 0);
  Bytes raw = hello.Marshal();
  if (raw.size() < kSessionIdAt + 32) co_return Fail("REALITY: the hello is too short");

  // Plain token: 1, 8, 2, the low five bytes of the Unix time, the short id.
  std::array<uint8_t, 16> token{};
  auto now = std::chrono::duration_cast<std::chrono::seconds>(DefaultClock().Now().time_since_epoch()).count();
  // Writes all eight bytes, highest first; the three constants below then replace the top three.
  for (int i = 0; i < 8; ++i) token[size_t(i)] = uint8_t(uint64_t(now) >> (56 - 8 * i));
  std::copy(rc.ShortID.begin(), rc.ShortID.end(), token.begin() + 8);
  token[0] = 1;
  token[1] = 8;
  token[2] = 2;

  // The classical X25519 share, else the X25519 half of the hybrid one.
  KeySharePtr share;
  if (auto it = hello.keyShares.find(kGroupX25519); it != hello.keyShares.end()) share = it->second;
  if (!share)
    if (auto it = hello.keyShares.find(kGroupX25519MLKEM768); it != hello.keyShares.end()) share = it->second;
  if (hello.keyShares.empty()) co_return Fail("nil keyShareKeys");
  if (!share) co_return Fail("nil ecdheKey");
  // Pairs the hello's own ephemeral key with the server's static key; the server gets the same
  // secret from its static key and the share in the hello.
  BK_CO_TRY(auto shared, share->AgreeX25519(rc.PublicKey));
  if (shared.size() == 0) co_return Fail("nil auth_key");
  auto authKey = std::make_shared<Bytes>(RealityAuthKey(shared, hello.random));
  auto aead = crypto::Aead::Create(crypto::Aead::Kind::kAes256Gcm, *authKey);
  if (!aead) co_return Fail("REALITY: cipher setup failed");
  // The 16-byte token and the 16-byte GCM tag fill the 32-byte session id exactly, so the hello
  // keeps its length.
  Bytes sealed = aead->Seal(ByteView(hello.random).subspan(20), token, raw);
  hello.sessionId = sealed;

  auto verified = std::make_shared<bool>(false);
  Config cfg;
  cfg.ServerName = serverName;
  cfg.InsecureSkipVerify = true;  // the check below decides
  cfg.ExtraSignatureSchemes = {0x0807};  // the proxy signs with its Ed25519 key
  auto local = conn->LocalAddr();
  cfg.VerifyConnection = [authKey, verified, serverName, roots, local](const ConnectionState& st) -> Status {
    log::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}",
                 local ? local->String() : "", st.Group == kGroupX25519MLKEM768);
    const Bytes& der = st.PeerCertificates.front();
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, long(der.size())), X509_free);
    if (!leaf) return Fail("tls: failed to parse certificate from server");
    EVP_PKEY* key = X509_get0_pubkey(leaf.get());
    // An Ed25519 certificate may be the proxy's. Its signature field is compared with the HMAC,
    // which takes the auth key to compute; on a mismatch control falls through to the ordinary
    // chain check.
    if (key && EVP_PKEY_is_a(key, "ED25519")) {
      std::array<uint8_t, 32> pub{};
      size_t n = pub.size();
      const ASN1_BIT_STRING* sig = nullptr;
      X509_get0_signature(&sig, nullptr, leaf.get());
      if (EVP_PKEY_get_raw_public_key(key, pub.data(), &n) == 1 && n == 32 && sig) {
        Bytes want = RealityCertSignature(*authKey, pub);
        // The lengths are compared first so that the view below stays inside the signature's data.
        if (size_t(ASN1_STRING_length(sig)) == want.size() &&
            crypto::ConstantTimeEqual(ByteView(ASN1_STRING_get0_data(sig), want.size()), want)) {
          *verified = true;
          return Ok();
        }
      }
    }
    // Not the proxy: it must be the real site, with a valid certificate.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
        sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
    // A certificate that does not parse is left out; the chain owns the others and its deleter
    // frees them.
    for (const auto& c : st.PeerCertificates) {
      const unsigned char* q = c.data();
      if (X509* x = d2i_X509(nullptr, &q, long(c.size()))) sk_X509_push(chain.get(), x);
    }
    ca::CertPool pool = roots;
    if (!pool) {
      pool = ca::CertPool(X509_STORE_new(), ca::StoreDeleter{});
      X509_STORE_set_default_paths(pool.get());
    }
    // Success here leaves *verified false, which later tells the real site from the proxy.
    return ca::VerifyName(pool.get(), chain.get(), serverName);
  };

  // A failed handshake, a refused certificate included, returns here, so no fallback visit
  // follows.
  BK_CO_TRY(auto tlsConn, co_await HandshakeContext(ctx, conn, std::move(cfg), std::move(hello)));
  log::Debugln("REALITY Authentication: {}, AEAD: {}", *verified, "AES-256-GCM");
  if (*verified) co_return tlsConn;
  auto ex = co_await boost::asio::this_coro::executor;
  // Spawned so that the caller gets its error without waiting for the visit to end.
  async::Spawn(ex, Fallback(tlsConn, serverName, id.Client));
  co_return Fail("REALITY authentication failed");
}

}  // namespace bk::tls
