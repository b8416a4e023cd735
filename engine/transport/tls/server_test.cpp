// Client and server of this library against each other over loopback TCP:
// the hybrid post-quantum group, suites, ALPN, names and the exporter.
#include "engine/transport/tls/server.h"

#include "engine/common/net/test_util.h"
#include "engine/transport/tls/fingerprint.h"
#include "engine/transport/tls/uclient.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong delete when
// it inlines a large frame; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tls {
namespace {

using net::testing::RunCo;

// A self-signed certificate for "server.test" with a key of the given
// group, as PEM (certificate, key).
std::pair<std::string, std::string> SelfSigned(const char* curve) {
  // Key, certificate and extension are raw OpenSSL objects, freed by hand once both PEM strings
  // exist.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which is needed for extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day ahead, so a small clock difference does not matter.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("server.test"), -1, -1,
                             0);
  // Issuer equals subject, so the certificate can serve as its own root in the client's pool.
  X509_set_issuer_name(x, name);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:server.test");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  // Runs a writer against a memory BIO and returns the text. The string copies the bytes before
  // BIO_free, because p points into the BIO.
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p, size_t(n));
    BIO_free(b);
    return s;
  };
  std::string cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  std::string k = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, k};
}

// Builds a trust store holding just this certificate. X509_STORE_add_cert takes its own reference,
// so the local one is released afterwards.
ca::CertPool PoolWith(const std::string& pem) {
  ca::CertPool pool(X509_STORE_new(), ca::StoreDeleter{});
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  X509_STORE_add_cert(pool.get(), x);
  X509_free(x);
  return pool;
}

// Flips a bit of the next byte read once armed, as a faulty path would.
class FlippingConn : public net::testing::OpaqueConn {
 public:
  using OpaqueConn::OpaqueConn;
  // Set by the test once the handshake is over; cleared by the read that does the damage, so just
  // one byte is changed.
  bool armed = false;
  net::awaitable<Result<std::size_t>> Read(std::span<std::byte> b) override {
    auto r = co_await OpaqueConn::Read(b);
    // Index 6 lies past the 5-byte record header when a read begins at a record, so the ciphertext
    // is hit and not the length. Shorter reads pass unchanged and leave the flag set.
    if (r && armed && *r > 6) {
      b[6] ^= std::byte{1};
      armed = false;
    }
    co_return r;
  }
};

struct Pair {
  ConnPtr client, server;
};

class TlsServerTest : public ::testing::Test {
 protected:
  // Creates a new certificate on each call and remembers it in pem_. It has to run before
  // ClientCfg, whose roots are built from that field.
  std::shared_ptr<ServerConfig> ServerCfg(const char* curve = "P-256") {
    auto [cert, key] = SelfSigned(curve);
    pem_ = cert;
    return ServerConfig::FromPem(cert, key).value();
  }
  Config ClientCfg() {
    Config c;
    c.ServerName = "server.test";
    c.RootCAs = PoolWith(pem_);
    return c;
  }
  // Runs both handshakes over one loopback connection and returns the two ends, or an error naming
  // the outcome of each side. Without a hello it builds the default one from the client's name and
  // protocols; a given hello is used as it is. With clientSide set, the client's end is wrapped
  // and handed back so that the test can disturb it later.
  Result<Pair> Connect(Config ccfg, std::shared_ptr<const ServerConfig> scfg, std::optional<ClientHelloState> hello,
                       std::shared_ptr<FlippingConn>* clientSide = nullptr) {
    return RunCo(io_, [&]() -> net::awaitable<Result<Pair>> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto [a, b] = co_await net::testing::TcpPair();
      net::ConnPtr ca = a, cb = b;
      if (clientSide) {
        *clientSide = std::make_shared<FlippingConn>(a);
        ca = *clientSide;
      }
      if (!hello) {
        HelloParams p{ccfg.ServerName, ccfg.NextProtos};
        hello = BuildClientHello(DefaultSpec(), p).value();
      }
      // Both sides must run together, since each waits for messages of the other. Failures come
      // back as values, so the outcome of both is available for the report.
      auto [c, s] = co_await (Handshake(ca, ccfg, *hello) && Server(cb, scfg));
      if (!c || !s)
        co_return Fail(fmt::format("client: {}; server: {}", c ? "ok" : c.error().Message(),
                                   s ? "ok" : s.error().Message()));
      co_return Pair{*c, *s};
    }());
  }
  // One message each way.
  void Exchange(Pair& p) {
    // Sends 12 bytes to the server and 2 bytes back, reading exact counts because a stream need
    // not keep write boundaries. Only the first message is compared; the reply is checked by its
    // arrival.
    auto st = RunCo(io_, [&]() -> net::awaitable<Status> {
      std::array<std::byte, 64> b{};
      BK_CO_CHECK(co_await net::WriteAll(*p.client, net::testing::Bytes("hello server")));
      BK_CO_CHECK(co_await net::ReadFull(*p.server, std::span(b).first(12)));
      if (std::string(reinterpret_cast<char*>(b.data()), 12) != "hello server") co_return Fail("server got garbage");
      BK_CO_CHECK(co_await net::WriteAll(*p.server, net::testing::Bytes("hi")));
      BK_CO_CHECK(co_await net::ReadFull(*p.client, std::span(b).first(2)));
      co_return Ok();
    }());
    EXPECT_TRUE(st) << st.error().Message();
  }

  // Certificate of the latest ServerCfg call, trusted by later ClientCfg calls.
  std::string pem_;
  boost::asio::io_context io_;
};

// The empty list passes no protocols of its own, so any ALPN offer comes from the preset.
ClientHelloState ChromeHello(const std::string& name) {
  auto spec = SpecFor(GetFingerprint("chrome").first).value();
  return BuildClientHello(spec, {name, {}}).value();
}

// Checks that both ends report the same negotiated values and derive the same exported key.
TEST_F(TlsServerTest, HybridGroupAlpnNameAndExporter) {
  auto scfg = ServerCfg();
  scfg->NextProtos = {"http/1.1"};
  auto p = Connect(ClientCfg(), scfg, ChromeHello("server.test"));
  ASSERT_TRUE(p) << p.error().Message();
  for (auto* c : {p->client.get(), p->server.get()}) {
    EXPECT_EQ(c->State().Group, kGroupX25519MLKEM768);
    EXPECT_EQ(c->State().NegotiatedProtocol, "http/1.1");
    EXPECT_TRUE(c->State().HandshakeComplete);
  }
  EXPECT_EQ(p->server->State().ServerName, "server.test");
  // Equal output on both ends shows that they share the exporter secret; the differing label below
  // shows that the label enters the derivation.
  EXPECT_EQ(p->client->ExportKeyingMaterial("EXPORTER-x", {}, 16).value(),
            p->server->ExportKeyingMaterial("EXPORTER-x", {}, 16).value());
  EXPECT_NE(p->client->ExportKeyingMaterial("EXPORTER-x", {}, 16).value(),
            p->client->ExportKeyingMaterial("EXPORTER-y", {}, 16).value());
  Exchange(*p);
}

TEST_F(TlsServerTest, WithoutHybridGroupTheServerTakesX25519) {
  auto hello = ChromeHello("server.test");
  // Removing the group from the built hello makes the server fall through to the next entry of its
  // default list.
  hello.RemoveGroup(kGroupX25519MLKEM768);
  auto p = Connect(ClientCfg(), ServerCfg(), hello);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->client->State().Group, kGroupX25519);
  Exchange(*p);
}

// Edits a preset hello before it is sent and checks the effect through the negotiated state.
TEST_F(TlsServerTest, FingerprintedClientWithEdits) {
  auto scfg = ServerCfg();
  scfg->NextProtos = {"h2", "http/1.1"};
  auto r = RunCo(io_, [&]() -> net::awaitable<Result<ConnectionState>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await net::testing::TcpPair();
    // A plain connection has the empty state.
    if (GetTLSConnectionState(*a).HandshakeComplete || GetTLSConnectionState(*a).Version) co_return Fail("state");
    BK_CO_TRY(auto u, UClient(a, ClientCfg(), GetFingerprint("chrome").first));
    // The edits must come before Handshake, which sends the hello. The server prefers h2, so a
    // result of http/1.1 means that h2 was no longer offered.
    BK_CO_CHECK(BuildWebsocketHandshakeState(*u));
    BK_CO_CHECK(BuildRemovedX25519MLKEM768HandshakeState(*u));
    net::ConnPtr cb = b;
    auto [c, s] = co_await (u->Handshake() && Server(cb, scfg));
    if (!c) co_return Fail(c.error());
    if (!s) co_return Fail(s.error());
    co_return GetTLSConnectionState(**c);
  }());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Group, kGroupX25519);
  EXPECT_EQ(r->NegotiatedProtocol, "http/1.1");
  EXPECT_EQ(r->Version, 0x0304);
  // An unknown preset is reported as an error result, even with a null connection.
  EXPECT_FALSE(UClient(nullptr, ClientCfg(), ClientHelloID{"Opera", "1", {}}));
}

// One server configuration and its certificate serve all presets; each preset gets its own
// connection, and data is exchanged after the handshake.
TEST_F(TlsServerTest, EveryPresetCompletesAHandshake) {
  auto scfg = ServerCfg();
  scfg->NextProtos = {"h2", "http/1.1"};
  for (const char* name : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "chrome120",
                           "firefox120", "safari16", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                           "chrome_pq", "chrome_pq_psk", "randomized"}) {
    auto spec = SpecFor(GetFingerprint(name).first).value();
    auto p = Connect(ClientCfg(), scfg, BuildClientHello(spec, {"server.test", {}}).value());
    ASSERT_TRUE(p) << name << ": " << p.error().Message();
    // A randomized shape may leave ALPN out.
    if (std::string_view(name) != "randomized") {
      EXPECT_FALSE(p->client->State().NegotiatedProtocol.empty()) << name;
    }
    Exchange(*p);
  }
}

TEST_F(TlsServerTest, HelloRetryRequestForAGroupWithoutShare) {
  // The default hello shares X25519 only; a P-384-only server asks again.
  auto scfg = ServerCfg();
  // With a single group and no share for it, the server has to take its retry path, and the second
  // hello must bring a P-384 share.
  scfg->Groups = {kGroupP384};
  auto p = Connect(ClientCfg(), scfg, std::nullopt);
  ASSERT_TRUE(p) << p.error().Message();
  for (auto* c : {p->client.get(), p->server.get()}) {
    // The flag is expected on both ends, which tells a retry apart from a handshake that found its
    // share at once.
    EXPECT_TRUE(c->State().HelloRetried);
    EXPECT_EQ(c->State().Group, kGroupP384);
  }
  Exchange(*p);
  // A group the client does not support at all fails.
  scfg->Groups = {kGroupX25519MLKEM768};
  EXPECT_FALSE(Connect(ClientCfg(), scfg, std::nullopt));
}

TEST_F(TlsServerTest, SuitesAndCertificateKinds) {
  // The curve also selects the signature: P-256 signs with 0x0403 and P-384 with 0x0503, so the
  // cases cover two schemes besides the three suites.
  const std::pair<uint16_t, const char*> cases[] = {
      {kAes128GcmSha256, "P-256"}, {kAes256GcmSha384, "P-384"}, {kChaCha20Poly1305Sha256, "P-256"}};
  for (auto [suite, curve] : cases) {
    SCOPED_TRACE(suite);
    auto scfg = ServerCfg(curve);
    // A single entry leaves the server no other choice, so a wrong suite cannot pass through
    // fallback.
    scfg->CipherSuites = {suite};
    auto p = Connect(ClientCfg(), scfg, std::nullopt);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->client->State().CipherSuite, suite);
    Exchange(*p);
  }
}

// A record that fails authentication must end reading for good, even if intact data follows.
TEST_F(TlsServerTest, CorruptedRecordFailsEveryLaterRead) {
  std::shared_ptr<FlippingConn> path;
  auto p = Connect(ClientCfg(), ServerCfg(), std::nullopt, &path);
  ASSERT_TRUE(p) << p.error().Message();
  // Armed only now, so that the handshake records pass undamaged.
  path->armed = true;
  auto errs = RunCo(io_, [&]() -> net::awaitable<std::pair<std::string, std::string>> {
    (void)co_await net::WriteAll(*p->server, net::testing::Bytes("first"));
    (void)co_await net::WriteAll(*p->server, net::testing::Bytes("second"));
    std::array<std::byte, 64> b{};
    auto r1 = co_await p->client->Read(b);
    // The second read must repeat the error of the first and must not deliver "second".
    auto r2 = co_await p->client->Read(b);
    co_return std::pair{r1 ? std::string("data") : r1.error().Message(), r2 ? std::string("data") : r2.error().Message()};
  }());
  EXPECT_EQ(errs.first, "tls: bad record mac");
  EXPECT_EQ(errs.second, "tls: bad record mac");
}

// Cancellation has to end a handshake that is waiting for a peer that stays silent.
TEST_F(TlsServerTest, CancelledContextEndsAStalledHandshake) {
  auto r = RunCo(io_, [&]() -> net::awaitable<Result<ConnPtr>> {
    auto [a, b] = co_await net::testing::TcpPair();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto hello = BuildClientHello(DefaultSpec(), {"server.test", {}}).value();
    // The peer never answers; cancelling from another task ends the wait.
    auto ex = co_await boost::asio::this_coro::executor;
    auto stop = [cancel = cancel]() -> net::awaitable<void> {
      cancel();
      co_return;
    };
    // The function object itself is passed, not its awaitable, so the captured cancel lives as
    // long as the spawned coroutine. It runs while the handshake below is suspended on the same
    // executor.
    boost::asio::co_spawn(ex, stop, boost::asio::detached);
    auto out = co_await HandshakeContext(ctx, a, ClientCfg(), std::move(hello));
    (void)b->Close();
    co_return out;
  }());
  EXPECT_FALSE(r);
}

TEST_F(TlsServerTest, FailuresOnBothSides) {
  // The client refuses a certificate for another name.
  auto scfg = ServerCfg();
  Config wrong = ClientCfg();
  // The certificate is trusted but names only server.test, so the name check is what must fail.
  wrong.ServerName = "other.test";
  auto r = Connect(wrong, scfg, std::nullopt);
  ASSERT_FALSE(r);
  // The combined message says "client: ok" when the client succeeded; its absence shows that the
  // client itself refused.
  EXPECT_EQ(r.error().Message().find("client: ok"), std::string::npos) << r.error().Message();

  // No protocol in common.
  scfg->NextProtos = {"h2"};
  Config c = ClientCfg();
  c.NextProtos = {"http/1.1"};
  // Both lists are non-empty and share nothing, which is the case the server treats as fatal. The
  // hello takes its protocols from c because none was passed in.
  r = Connect(c, scfg, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("unsupported application protocols"), std::string::npos) << r.error().Message();

  // A key that does not belong to the certificate.
  auto [cert, key] = SelfSigned("P-256");
  // The same curve still gives a fresh key, so cert and key2 are both well formed and only the
  // match between them fails.
  auto [cert2, key2] = SelfSigned("P-256");
  EXPECT_FALSE(ServerConfig::FromPem(cert, key2));
}

}  // namespace
}  // namespace bk::tls
