/*
 * Runs the server side of a TLS 1.3 handshake as one coroutine, from the ClientHello to a
 * connection ready for application data. Serve settles the hello and configuration first, then
 * suite, group, protocol and signature scheme, and only then answers. Each handshake message
 * enters the transcript in wire order, because the key schedule, the signature and both Finished
 * values are computed from its hash at exact points. The configuration supplies certificates,
 * preferences and callbacks, and failures end the coroutine with an error result.
 */
#include "engine/transport/tls/server.h"

#include "engine/transport/tls/conn_internal.h"
#include "engine/transport/tls/ech_hello.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tls {

// The stack owns its certificates, so they are freed along with it. EVP_PKEY_free accepts null,
// which covers a configuration that never got a key.
ServerConfig::~ServerConfig() {
  if (Chain) sk_X509_pop_free(Chain, X509_free);
  EVP_PKEY_free(Key);
}

// The shared pointer owns the chain and key as soon as they are stored, so every early return
// releases them through the destructor. Certificates are read until the PEM reader returns null,
// in the order of the text, and the leaf must come first.
Result<std::shared_ptr<ServerConfig>> ServerConfig::FromPem(std::string_view chainPem, std::string_view keyPem) {
  auto cfg = std::make_shared<ServerConfig>();
  cfg->Chain = sk_X509_new_null();
  BIO* b = BIO_new_mem_buf(chainPem.data(), int(chainPem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) sk_X509_push(cfg->Chain, x);
  BIO_free(b);
  b = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
  cfg->Key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (sk_X509_num(cfg->Chain) == 0) return Fail("tls: no certificate in PEM data");
  if (!cfg->Key) return Fail("tls: no private key in PEM data");
  // Only the first certificate is compared with the key; the others are not examined here.
  if (X509_check_private_key(sk_X509_value(cfg->Chain, 0), cfg->Key) != 1)
    return Fail("tls: private key does not match the certificate");
  return cfg;
}

namespace {

// The scheme this key signs with, if the client accepts it.
std::optional<uint16_t> PickScheme(EVP_PKEY* key, const std::vector<uint16_t>& offered) {
  // Stays empty for other key types and for EC curves not matched below, in which case the result
  // is nullopt.
  std::vector<uint16_t> mine;
  if (EVP_PKEY_is_a(key, "EC")) {
    char g[64] = {0};
    size_t n = 0;
    EVP_PKEY_get_utf8_string_param(key, "group", g, sizeof g, &n);
    std::string group(g, n);
    if (group == "prime256v1") mine = {0x0403};
    if (group == "secp384r1") mine = {0x0503};
  } else if (EVP_PKEY_is_a(key, "RSA")) {
    // The order here decides, not the client's: an offer of 0x0805 then 0x0804 yields 0x0804.
    mine = {0x0804, 0x0805, 0x0806};
  } else if (EVP_PKEY_is_a(key, "ED25519")) {
    mine = {0x0807};
  }
  for (auto s : mine)
    if (std::find(offered.begin(), offered.end(), s) != offered.end()) return s;
  return std::nullopt;
}

// Signs the transcript hash for CertificateVerify. The scheme must fit the key, which PickScheme
// ensures, since digest and padding are derived from the scheme alone.
Result<Bytes> Sign(EVP_PKEY* key, uint16_t scheme, ByteView hash) {
  static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
  // The signed content is 64 spaces, the 33-character context, a zero byte and the hash: 130 bytes
  // for a 32-byte hash. The fill value provides the spaces, so the separator has to be written
  // explicitly.
  Bytes content(64 + kContext.size() + 1 + hash.size(), 0x20);
  std::memcpy(content.data() + 64, kContext.data(), kContext.size());
  content[64 + kContext.size()] = 0;
  std::memcpy(content.data() + 64 + kContext.size() + 1, hash.data(), hash.size());
  // Ed25519 hashes internally and requires a null digest; the remaining schemes name theirs.
  const EVP_MD* md = scheme == 0x0807                       ? nullptr
                     : (scheme == 0x0503 || scheme == 0x0805) ? EVP_sha384()
                     : scheme == 0x0806                     ? EVP_sha512()
                                                            : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  size_t n = 0;
  if (!mctx || EVP_DigestSignInit(mctx.get(), &pctx, md, nullptr, key) != 1) return Fail("tls: signing failed");
  // The 0x08 schemes other than Ed25519 are RSA-PSS, where TLS 1.3 requires a salt as long as the
  // digest.
  if ((scheme >> 8) == 0x08 && scheme != 0x0807 &&
      (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return Fail("tls: signing failed");
  // The first call only asks for the maximum size. A DER-encoded ECDSA signature can be shorter,
  // so sig is cut to the length that the second call reports.
  if (EVP_DigestSign(mctx.get(), nullptr, &n, content.data(), content.size()) != 1) return Fail("tls: signing failed");
  Bytes sig(n);
  if (EVP_DigestSign(mctx.get(), sig.data(), &n, content.data(), content.size()) != 1)
    return Fail("tls: signing failed");
  sig.resize(n);
  return sig;
}

// Two lowercase digits per byte, high nibble first: 0x0A becomes "0a".
std::string Hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

}  // namespace

awaitable<Result<ConnPtr>> Conn::Impl::Serve(net::ConnPtr under, std::shared_ptr<const ServerConfig> cfg) {
  ConnPtr c = New(std::move(under), 0x0303);
  BK_CO_TRY(Bytes chMsg, co_await NextMessage(*c));
  if (chMsg[0] != kClientHelloType) co_return Fail("tls: unexpected message: expected client hello");
  BK_CO_TRY(auto ch, ParseClientHello(chMsg));
  bool echAccepted = false;
  if (cfg->GetEncryptedClientHelloKeys) {
    // A hello we cannot open is served as the outer one.
    if (auto inner = ech::OpenOffer(chMsg, cfg->GetEncryptedClientHelloKeys())) {
      BK_CO_TRY(auto innerHello, ParseClientHello(*inner));
      auto marker = std::find_if(innerHello.extensions.begin(), innerHello.extensions.end(),
                                 [](const Extension& e) { return e.type == ext::kEncryptedClientHello; });
      if (marker == innerHello.extensions.end() || marker->data != Bytes{ech::kInner})
        co_return Fail("tls: inner client hello without the ECH marker");
      // Message and parse are replaced together: the transcript and the ECH confirmation use the
      // bytes, while negotiation uses the parsed fields.
      chMsg = std::move(*inner);
      ch = std::move(innerHello);
      echAccepted = true;
    }
  }
  // Runs after ECH, so the callback sees the inner hello when one was opened. From here on,
  // preferences, certificate and key log come from the chosen configuration.
  if (cfg->ConfigForHello) {
    if (auto chosen = cfg->ConfigForHello(chMsg, ch)) cfg = std::move(chosen);
  }
  if (std::find(ch.versions.begin(), ch.versions.end(), 0x0304) == ch.versions.end())
    co_return Fail("tls: client offered only unsupported versions");

  std::optional<SuiteInfo> suite;
  // The server's order wins: the first configured suite that the client also lists is taken, and
  // later matches are skipped because suite is set.
  for (auto s : cfg->CipherSuites)
    if (!suite && std::find(ch.cipherSuites.begin(), ch.cipherSuites.end(), s) != ch.cipherSuites.end())
      suite = LookupSuite(s);
  if (!suite) co_return Fail("tls: no cipher suite supported by both client and server");
  // The transcript hash belongs to the suite, so the hello can be added only once the suite is
  // known.
  Transcript transcript(suite->md);
  transcript.Add(chMsg);
  // Returns a pointer into the hello's own shares, so it must be looked up again whenever ch is
  // replaced. A less preferred group with a share is chosen over a retry for a preferred group
  // without one.
  auto findShare = [&](const ParsedClientHello& h) -> const std::pair<uint16_t, Bytes>* {
    for (auto g : cfg->Groups)
      for (auto& ks : h.keyShares)
        if (ks.first == g) return &ks;
    return nullptr;
  };
  // ServerHello and HelloRetryRequest differ in the random and the share.
  auto serverHello = [&](ByteView rnd, uint16_t group, const Bytes* pub) {
    // The session id is echoed from ch as it stands at the call. A null pub writes the group
    // alone, which is the key share form of a HelloRetryRequest.
    Writer sh;
    sh.U16(0x0303);
    sh.Raw(rnd);
    auto sid = sh.Begin(1);
    sh.Raw(ch.sessionId);
    sh.End(sid);
    sh.U16(suite->id);
    sh.U8(0);
    auto exts = sh.Begin(2);
    sh.U16(ext::kSupportedVersions);
    sh.U16(2);
    sh.U16(0x0304);
    sh.U16(ext::kKeyShare);
    auto ksd = sh.Begin(2);
    sh.U16(group);
    if (pub) {
      auto kk = sh.Begin(2);
      sh.Raw(*pub);
      sh.End(kk);
    }
    sh.End(ksd);
    sh.End(exts);
    return HandshakeMessage(kServerHelloType, sh.Out());
  };
  bool ccsSent = false;
  const std::pair<uint16_t, Bytes>* share = findShare(ch);
  if (!share && echAccepted) co_return Fail("tls: HelloRetryRequest with ECH is not supported");
  if (!share) {
    // Zero means that no group was found. Here the client's supported groups count, since none of
    // its shares fit.
    uint16_t retryGroup = 0;
    for (auto g : cfg->Groups)
      if (!retryGroup && std::find(ch.supportedGroups.begin(), ch.supportedGroups.end(), g) != ch.supportedGroups.end())
        retryGroup = g;
    if (!retryGroup) co_return Fail("tls: no key share supported by both client and server");
    static constexpr uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                 0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    Bytes hrr = serverHello(ByteView(kRetryRandom, 32), retryGroup, nullptr);
    // After a retry the transcript starts with a synthetic message holding the hash of the first
    // hello instead of the hello itself. That hash must be taken before the reset.
    Bytes h1 = transcript.Current();
    transcript.Reset();
    Writer mh;
    mh.U8(kMessageHashType);
    mh.U24(uint32_t(h1.size()));
    mh.Raw(h1);
    transcript.Add(mh.Out());
    transcript.Add(hrr);
    BK_CO_CHECK(co_await SendPlain(*c, ContentType::kHandshake, hrr));
    // A session id signals middlebox compatibility mode, where one dummy ChangeCipherSpec follows
    // the server's first message. ccsSent stops a second one after the ServerHello.
    if (!ch.sessionId.empty()) {
      uint8_t ccs = 1;
      BK_CO_CHECK(co_await SendPlain(*c, ContentType::kChangeCipherSpec, ByteView(&ccs, 1)));
      ccsSent = true;
    }
    BK_CO_TRY(chMsg, co_await NextMessage(*c));
    if (chMsg[0] != kClientHelloType) co_return Fail("tls: unexpected message: expected client hello");
    BK_CO_TRY(ch, ParseClientHello(chMsg));
    transcript.Add(chMsg);
    // The transcript already runs on this suite's hash, so the second hello must still offer it.
    if (std::find(ch.cipherSuites.begin(), ch.cipherSuites.end(), suite->id) == ch.cipherSuites.end())
      co_return Fail("tls: client changed its cipher suites after HelloRetryRequest");
    share = findShare(ch);
    if (!share || share->first != retryGroup) co_return Fail("tls: client did not send the requested key share");
    State(*c).HelloRetried = true;
  }
  BK_CO_TRY(auto answer, RespondToShare(share->first, share->second));

  std::string alpn;
  // If either side has no protocol list, the handshake goes on without ALPN. If both have one, the
  // server's first match is used and no match is fatal.
  if (!ch.alpn.empty() && !cfg->NextProtos.empty()) {
    for (auto& p : cfg->NextProtos)
      if (alpn.empty() && std::find(ch.alpn.begin(), ch.alpn.end(), p) != ch.alpn.end()) alpn = p;
    if (alpn.empty()) co_return Fail("tls: client requested unsupported application protocols");
  }
  auto offeredSchemes = ch.signatureAlgorithms;
  offeredSchemes.insert(offeredSchemes.end(), cfg->ExtraSignatureSchemes.begin(), cfg->ExtraSignatureSchemes.end());
  auto scheme = PickScheme(cfg->Key, offeredSchemes);
  if (!scheme) co_return Fail("tls: client accepts no signature scheme of the certificate");

  std::array<uint8_t, 32> random{};
  if (!crypto::RandomBytes(random)) co_return Fail("tls: random source failed");
  // The last eight random bytes carry the ECH confirmation, which is computed over a ServerHello
  // with those bytes zeroed.
  if (echAccepted) std::fill(random.begin() + 24, random.end(), 0);
  Bytes shMsg = serverHello(ByteView(random), share->first, &answer.first);
  if (echAccepted) {
    Bytes confirm = ech::AcceptConfirmation(suite->md, chMsg, shMsg);
    // Offset 30 is the 4-byte message header, the 2-byte version and 24 random bytes. The patch
    // must precede transcript.Add, so that the hash covers what is sent.
    std::copy(confirm.begin(), confirm.end(), shMsg.begin() + 30);
  }
  transcript.Add(shMsg);
  Keys(*c).emplace(*suite);
  auto& ks = *Keys(*c);
  // The handshake secrets depend on the hash through ServerHello, so nothing later may have been
  // added yet.
  ks.SetHandshake(answer.second, transcript.Current());
  auto keyLog = [&](const char* label, ByteView secret) {
    if (cfg->KeyLogWriter) cfg->KeyLogWriter(fmt::format("{} {} {}", label, Hex(ch.random), Hex(secret)));
  };
  keyLog("CLIENT_HANDSHAKE_TRAFFIC_SECRET", ks.ClientHandshakeSecret());
  keyLog("SERVER_HANDSHAKE_TRAFFIC_SECRET", ks.ServerHandshakeSecret());
  BK_CO_CHECK(co_await SendPlain(*c, ContentType::kHandshake, shMsg));
  if (!ch.sessionId.empty() && !ccsSent) {
    uint8_t ccs = 1;
    BK_CO_CHECK(co_await SendPlain(*c, ContentType::kChangeCipherSpec, ByteView(&ccs, 1)));
  }
  // Protection begins after ServerHello and any ChangeCipherSpec went out in clear. The client's
  // secret covers what is read and the server's what is written.
  BK_CO_TRY(In(*c), RecordProtector::Create(*suite, ks.KeysFor(ks.ClientHandshakeSecret())));
  BK_CO_TRY(Out(*c), RecordProtector::Create(*suite, ks.KeysFor(ks.ServerHandshakeSecret())));

  Bytes flight;
  // Each message is hashed as it is queued, so the next one can use the hash of all before it,
  // although the flight is sent in one go.
  auto add = [&](uint8_t type, ByteView body) {
    Bytes m = HandshakeMessage(type, body);
    transcript.Add(m);
    flight.insert(flight.end(), m.begin(), m.end());
  };
  {
    Writer ee;
    auto e = ee.Begin(2);
    if (!alpn.empty()) {
      ee.U16(ext::kAlpn);
      auto d = ee.Begin(2);
      ee.Raw(EncodeAlpn({alpn}));
      ee.End(d);
    }
    ee.End(e);
    add(kEncryptedExtensionsType, ee.Out());
  }
  {
    Writer cert;
    // The request context is empty because no certificate request preceded it.
    cert.U8(0);
    auto list = cert.Begin(3);
    for (int i = 0; i < sk_X509_num(cfg->Chain); ++i) {
      unsigned char* der = nullptr;
      int n = i2d_X509(sk_X509_value(cfg->Chain, i), &der);
      if (n <= 0) co_return Fail("tls: bad server certificate");
      auto one = cert.Begin(3);
      cert.Raw(ByteView(der, size_t(n)));
      cert.End(one);
      OPENSSL_free(der);
      // A zero length for the extensions of this certificate entry.
      cert.U16(0);
    }
    cert.End(list);
    add(kCertificateType, cert.Out());
  }
  {
    // The hash now ends with Certificate, which is the range CertificateVerify signs. The Finished
    // value below also covers CertificateVerify.
    BK_CO_TRY(auto sig, Sign(cfg->Key, *scheme, transcript.Current()));
    Writer cv;
    cv.U16(*scheme);
    auto s = cv.Begin(2);
    cv.Raw(sig);
    cv.End(s);
    add(kCertificateVerifyType, cv.Out());
  }
  add(kFinishedType, ks.FinishedMac(ks.ServerHandshakeSecret(), transcript.Current()));
  BK_CO_CHECK(co_await SendProtected(*c, ContentType::kHandshake, flight));
  // Application secrets are bound to the hash through the server's Finished, so they are derived
  // before the client's reply is read.
  ks.SetApplication(transcript.Current());
  keyLog("CLIENT_TRAFFIC_SECRET_0", ks.ClientAppSecret());
  keyLog("SERVER_TRAFFIC_SECRET_0", ks.ServerAppSecret());
  keyLog("EXPORTER_SECRET", ks.ExporterSecret());

  BK_CO_TRY(Bytes fin, co_await NextMessage(*c));
  if (fin[0] != kFinishedType) co_return Fail("tls: unexpected message: expected finished");
  Bytes want = ks.FinishedMac(ks.ClientHandshakeSecret(), transcript.Current());
  // The first four bytes are the handshake header. A 32-byte MAC therefore needs a message of
  // exactly 36 bytes.
  if (fin.size() != 4 + want.size() || !crypto::ConstantTimeEqual(ByteView(fin).subspan(4), want))
    co_return Fail("tls: invalid client finished hash");
  // Bytes left over here arrived before the switch to application keys and would straddle the key
  // change.
  if (PendingHandshakeBytes(*c)) co_return Fail("tls: unexpected message: data after client finished");

  auto& st = State(*c);
  st.CipherSuite = suite->id;
  st.Group = share->first;
  st.NegotiatedProtocol = alpn;
  st.ServerName = ch.serverName;
  st.ECHAccepted = echAccepted;
  // The server's secret comes first and the client's second, the reverse of the client and server
  // order used for the key log.
  BK_CO_CHECK(StartApplication(*c, ks.ServerAppSecret(), ks.ClientAppSecret()));
  co_return c;
}

awaitable<Result<ConnPtr>> Server(net::ConnPtr c, std::shared_ptr<const ServerConfig> cfg) {
  co_return co_await Conn::Impl::Serve(std::move(c), std::move(cfg));
}

}  // namespace bk::tls
