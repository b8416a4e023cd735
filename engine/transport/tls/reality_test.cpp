// The REALITY client against a REALITY server built on this library's
// server: authentication, the fallback to a real site, and failures.
#include "engine/transport/tls/reality.h"

#include "engine/common/clock/clock.h"
#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/x25519.h"
#include "engine/common/net/test_util.h"
#include "engine/transport/tls/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tls {
namespace {

using net::testing::RunCo;

// Makes a self-signed certificate, with the name both as subject and issuer and as DNS alternative
// name. The caller owns the result and keeps its own hold on key.
X509* NewCert(EVP_PKEY* key, const char* dnsName) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid for the fake clock's time as well as for today.
  ASN1_TIME_set(X509_getm_notBefore(x), 1'500'000'000);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dnsName), -1, -1, 0);
  X509_set_issuer_name(x, name);
  std::string san = std::string("DNS:") + dnsName;
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  // Ed25519 does its own hashing and takes no digest, hence the null pointer.
  X509_sign(x, key, EVP_PKEY_is_a(key, "ED25519") ? nullptr : EVP_sha256());
  return x;
}

std::shared_ptr<ServerConfig> ConfigWith(X509* cert, EVP_PKEY* key) {
  auto c = std::make_shared<ServerConfig>();
  c->Chain = sk_X509_new_null();
  // The stack takes cert without a new reference and the config stores key as a bare pointer, so
  // the caller must not free either while the config is in use.
  sk_X509_push(c->Chain, cert);
  c->Key = key;
  c->NextProtos = {"h2", "http/1.1"};
  c->ExtraSignatureSchemes = {0x0807};
  return c;
}

// What the REALITY server saw of the last hello.
struct Seen {
  bool authenticated = false;
  std::vector<uint16_t> groups;
  std::array<uint8_t, 16> token{};
};

// One server plays both parts. site_ holds the real site's certificate, and for each hello Answer
// may replace it with a proxy certificate. Since roots_ trusts the site's certificate, a test
// reaches the proxy, the real site or an untrusted site by changing just the public key or the
// roots.
class RealityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverPriv_ = crypto::X25519::GeneratePrivateKey().value();
    auto pub = crypto::X25519::PublicFromPrivate(serverPriv_).value();
    reality_.PublicKey = pub;
    // A short id of one byte, padded with zeros as RealityOptions::Parse would do.
    reality_.ShortID = {0xab, 0, 0, 0, 0, 0, 0, 0};
    // The "real site": an ordinary certificate for real.test.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = NewCert(key, "real.test");
    roots_ = ca::CertPool(X509_STORE_new(), ca::StoreDeleter{});
    // The store takes its own reference, so the same certificate can still go to ConfigWith.
    X509_STORE_add_cert(roots_.get(), cert);
    site_ = ConfigWith(cert, key);
    // Captures this, so the fixture has to outlive the handshakes that use site_.
    site_->ConfigForHello = [this](ByteView msg, const ParsedClientHello& ch) { return Answer(msg, ch); };
  }

  // Opens the token with the static key; an authenticated client gets a
  // fresh Ed25519 certificate signed with the shared key's HMAC.
  std::shared_ptr<const ServerConfig> Answer(ByteView msg, const ParsedClientHello& ch) {
    // Cleared for each hello, so an early return leaves authenticated false. Returning null keeps
    // the real site's certificate in play.
    seen_ = {};
    seen_.groups = ch.supportedGroups;
    ByteView clientX;
    for (auto& [g, k] : ch.keyShares) {
      // Chooses as the client does: the plain X25519 share wins wherever it stands in the list,
      // else the last 32 bytes of the hybrid share, after the ML-KEM key. Another choice would
      // give a different auth key.
      if (g == kGroupX25519) clientX = k;
      if (g == kGroupX25519MLKEM768 && clientX.empty()) clientX = ByteView(k).last(32);
    }
    auto shared = crypto::X25519::Agree(serverPriv_, clientX);
    if (!shared || ch.sessionId.size() != 32) return nullptr;
    Bytes authKey = RealityAuthKey(*shared, ch.random);
    Bytes aad(msg.begin(), msg.end());
    // Restores the hello as the client sealed it, with zeros for the session id at offset 39; with
    // the real bytes there the token would not open.
    std::fill_n(aad.begin() + 39, 32, 0);
    auto aead = crypto::Aead::Create(crypto::Aead::Kind::kAes256Gcm, authKey).value();
    auto plain = aead.Open(ByteView(ch.random).subspan(20), ch.sessionId, aad);
    if (!plain || plain->size() != 16) return nullptr;
    std::copy(plain->data(), plain->data() + 16, seen_.token.begin());
    // Compares all eight bytes, so the trailing zeros have to match too.
    if (!std::equal(reality_.ShortID.begin(), reality_.ShortID.end(), seen_.token.begin() + 8)) return nullptr;
    seen_.authenticated = true;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // The name does not matter, since the client compares the HMAC and returns before the name
    // check.
    X509* cert = NewCert(key, "anything.test");
    std::array<uint8_t, 32> pub{};
    size_t n = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
    Bytes sig = RealityCertSignature(authKey, pub);
    const ASN1_BIT_STRING* s = nullptr;
    X509_get0_signature(&s, nullptr, cert);
    // The pointer leads into the certificate itself, so this overwrites the signature made by
    // NewCert. It has to come after signing, which would replace the HMAC again.
    ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(s), sig.data(), int(sig.size()));
    return ConfigWith(cert, key);
  }

  // Both results start as failures, so a side that never ran cannot pass for a success.
  struct Outcome {
    Result<ConnPtr> client = Fail("not run");
    Result<ConnPtr> server = Fail("not run");
  };
  // Dials through GetRealityConn; after runs on the server side then.
  Outcome Dial(std::function<net::awaitable<void>(Outcome&)> after = nullptr) {
    // RunCo returns the finished outcome, so the lambda and what it captures by reference, after
    // included, stay alive as long as the coroutine needs them.
    return RunCo(io_, [&]() -> net::awaitable<Outcome> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto [a, b] = co_await net::testing::TcpPair();
      net::ConnPtr ca = a, cb = b;
      Outcome o;
      // Runs client and server side by side, as each handshake waits for messages from the other,
      // and goes on when both are done.
      auto [c, s] = co_await (GetRealityConn(Context::Background(), ca, "real.test", reality_,
                                             GetFingerprint("chrome").first, roots_) &&
                              Server(cb, site_));
      o.client = std::move(c);
      o.server = std::move(s);
      if (after) co_await after(o);
      co_return o;
    }());
  }

  crypto::X25519::PrivateKey serverPriv_;
  RealityConfig reality_;
  ca::CertPool roots_;
  std::shared_ptr<ServerConfig> site_;
  Seen seen_;
  boost::asio::io_context io_;
};

TEST_F(RealityTest, AuthenticatedByTheProxyCertificate) {
  // Fixes the time so that the token's timestamp can be compared exactly.
  ScopedFakeClock clock;
  auto o = Dial([](Outcome& o) -> net::awaitable<void> {
    if (!o.client || !o.server) co_return;
    std::array<std::byte, 5> buf{};
    (void)co_await net::WriteAll(**o.client, net::testing::Bytes("proxy"));
    auto r = co_await net::ReadFull(**o.server, buf);
    // The coroutine reports lost data by turning the client's result into a failure, which the
    // assertion after Dial then shows.
    if (!r || std::string(reinterpret_cast<char*>(buf.data()), 5) != "proxy") o.client = Fail("data lost");
  });
  ASSERT_TRUE(o.client) << o.client.error().Message();
  ASSERT_TRUE(o.server) << o.server.error().Message();
  EXPECT_TRUE(seen_.authenticated);
  // Token: 1, 8, 2, the low bytes of the engine clock's Unix time, short id.
  EXPECT_EQ(seen_.token[0], 1);
  EXPECT_EQ(seen_.token[1], 8);
  EXPECT_EQ(seen_.token[2], 2);
  uint64_t t = 0;
  // 1,700,000,000 is 0x6553f100, so the five bytes are 00 65 53 f1 00, highest first.
  for (int i = 3; i < 8; ++i) t = (t << 8) | seen_.token[size_t(i)];
  EXPECT_EQ(t, 1'700'000'000u);
  EXPECT_EQ(seen_.token[8], 0xab);
  for (int i = 9; i < 16; ++i) EXPECT_EQ(seen_.token[size_t(i)], 0);
  // Without the server's support the hybrid group is not offered.
  EXPECT_EQ(std::count(seen_.groups.begin(), seen_.groups.end(), kGroupX25519MLKEM768), 0);
  EXPECT_EQ((*o.client)->State().Group, kGroupX25519);
}

TEST_F(RealityTest, HybridHalfWhenTheServerSupportsIt) {
  // The client now keeps the hybrid group in its hello, and the handshake has to settle on it
  // while the token still opens.
  reality_.SupportX25519MLKEM768 = true;
  auto o = Dial();
  ASSERT_TRUE(o.client) << o.client.error().Message();
  EXPECT_TRUE(seen_.authenticated);
  EXPECT_EQ((*o.client)->State().Group, kGroupX25519MLKEM768);
}

TEST_F(RealityTest, RealSiteGetsABrowserVisitThenClose) {
  ScopedFakeClock clock;
  // This key does not belong to serverPriv_, so the token fails to open and the server answers as
  // the real site. Its certificate is in roots_, so the handshake itself succeeds.
  reality_.PublicKey = crypto::X25519::PublicFromPrivate(crypto::X25519::GeneratePrivateKey().value()).value();
  std::string request;
  bool closed = false;
  auto o = Dial([&](Outcome& o) -> net::awaitable<void> {
    if (o.client || !o.server) co_return;
    auto& site = **o.server;
    // The visit: an HTTP/2 preface, settings and one GET.
    std::array<std::byte, 4096> buf{};
    // The cookie is the last header, so finding it means the whole request has come. It can be
    // searched as text because the header strings are not Huffman-coded.
    while (request.find("padding=") == std::string::npos) {
      auto n = co_await site.Read(buf);
      if (!n) co_return;
      request.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    // Settings, then response headers (:status 200).
    const uint8_t answer[] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0x05, 0, 0, 0, 1, 0x88};
    (void)co_await net::WriteAll(site, std::as_bytes(std::span(answer)));
    if (!co_await net::ReadFull(site, std::span(buf).first(9))) co_return;  // the settings ack
    auto ex = co_await boost::asio::this_coro::executor;
    // Lets the client run until it sleeps on the fake clock; if time moved earlier, the sleep
    // would start from the later time. The limit keeps a client that never sleeps from hanging the
    // test.
    for (int i = 0; i < 10000 && clock->Sleepers() == 0; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    // It waits at least 5 seconds before it leaves.
    clock->Advance(std::chrono::seconds(4));
    // Gives a sleeper that woke too early the turns it needs to leave, which the next check would
    // notice.
    for (int i = 0; i < 100; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    if (clock->Sleepers() == 0) co_return;
    // 4 + 11 = 15 seconds in total, past the longest pause of 14.
    clock->Advance(std::chrono::seconds(11));
    for (;;) {
      auto n = co_await site.Read(buf);
      if (!n) break;
    }
    // Set once reading from the client has failed, which shows that it closed the connection after
    // its pause.
    closed = true;
  });
  ASSERT_FALSE(o.client);
  EXPECT_EQ(o.client.error().Message(), "REALITY authentication failed");
  EXPECT_FALSE(seen_.authenticated);
  EXPECT_TRUE(request.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_NE(request.find("real.test"), std::string::npos);
  EXPECT_NE(request.find("Chrome"), std::string::npos);
  EXPECT_TRUE(closed);
}

TEST_F(RealityTest, UntrustedCertificateFailsWithoutFallback) {
  reality_.PublicKey = crypto::X25519::PublicFromPrivate(crypto::X25519::GeneratePrivateKey().value()).value();
  // An empty store trusts nothing, so the site's certificate is refused during the handshake and
  // the caller sees that error in place of the authentication one.
  roots_ = ca::CertPool(X509_STORE_new(), ca::StoreDeleter{});
  auto o = Dial();
  ASSERT_FALSE(o.client);
  EXPECT_NE(o.client.error().Message(), "REALITY authentication failed");
  EXPECT_NE(o.client.error().Message().find("certificate"), std::string::npos) << o.client.error().Message();
}

}  // namespace
}  // namespace bk::tls
