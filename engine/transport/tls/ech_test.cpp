// ECHConfigList parsing, the "ECH KEYS" loader and ECH handshakes between
// the client and server of this library.
#include "engine/transport/tls/ech.h"

#include "engine/common/crypto/x25519.h"
#include "engine/common/net/test_util.h"
#include "engine/transport/tls/fingerprint.h"
#include "engine/transport/tls/record_layer.h"
#include "engine/transport/tls/server.h"
#include "engine/transport/tls/wire.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::tls::ech {
namespace {

using net::testing::RunCo;

struct KeyPair {
  Bytes priv, pub;
};
KeyPair NewKey() {
  auto priv = crypto::X25519::GeneratePrivateKey().value();
  auto pub = crypto::X25519::PublicFromPrivate(priv).value();
  return {Bytes(priv.v.begin(), priv.v.end()), Bytes(pub.begin(), pub.end())};
}

// Writes suites (1,1) and (1,3), a maximum name length of 32 and no extensions. With a 32-byte key
// and "public.test" the contents take 62 bytes, 66 with the header. Another version changes only
// the first field, so a skip can come from nothing but the version.
Bytes MakeConfig(uint8_t id, ByteView pub, std::string_view name, uint16_t version = kVersion) {
  Writer w;
  w.U16(version);
  auto len = w.Begin(2);
  w.U8(id);
  w.U16(kKemX25519HkdfSha256);
  auto k = w.Begin(2);
  w.Raw(pub);
  w.End(k);
  auto cs = w.Begin(2);
  w.U16(1);
  w.U16(1);
  w.U16(1);
  w.U16(3);
  w.End(cs);
  w.U8(32);
  auto n = w.Begin(1);
  w.Raw(name);
  w.End(n);
  w.U16(0);
  w.End(len);
  return std::move(w.Out());
}

// Joins the configurations as they are, so tests can also pass broken ones behind a correct list
// length.
Bytes ListOf(std::initializer_list<Bytes> configs) {
  Writer w;
  auto l = w.Begin(2);
  for (auto& c : configs) w.Raw(c);
  w.End(l);
  return std::move(w.Out());
}

std::string KeysPem(ByteView body, std::string_view type = "ECH KEYS") {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio(b, std::string(type).c_str(), "", body.data(), long(body.size()));
  char* p = nullptr;
  // p points into the BIO's own buffer, so the text has to be copied before BIO_free.
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

// Private key first, then config, as UnmarshalECHKeys reads them. Entries carry no count, so
// several can simply be joined.
Bytes KeyEntry(ByteView priv, ByteView config) {
  Writer w;
  auto a = w.Begin(2);
  w.Raw(priv);
  w.End(a);
  auto b = w.Begin(2);
  w.Raw(config);
  w.End(b);
  return std::move(w.Out());
}

// The second configuration is well formed apart from its version, so it must drop out without an
// error. Comparing raw with good shows that the header is kept.
TEST(EchConfigList, ParsesAndSkipsOtherVersions) {
  auto key = NewKey();
  Bytes good = MakeConfig(7, key.pub, "public.test");
  auto list = ParseECHConfigList(ListOf({good, MakeConfig(1, key.pub, "old.test", 0xFE0A)}));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const auto& c = list->front();
  EXPECT_EQ(c.raw, good);
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, kKemX25519HkdfSha256);
  EXPECT_EQ(c.PublicKey, key.pub);
  ASSERT_EQ(c.SymmetricCipherSuite.size(), 2u);
  EXPECT_EQ(c.SymmetricCipherSuite[1].AEADID, 3);
  EXPECT_EQ(c.MaxNameLength, 32);
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "public.test");
  // Only the other version: an empty list, no error.
  auto other = ParseECHConfigList(ListOf({MakeConfig(1, key.pub, "x", 0x0001)}));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

// Checks the message and the named field for each kind of damage. A field of "-" marks errors of
// the list itself, which carry no EchConfigErr; an empty field is an EchConfigErr that names none.
TEST(EchConfigList, ErrorTable) {
  auto key = NewKey();
  Bytes good = MakeConfig(7, key.pub, "public.test");
  // A configuration cut inside its cipher suites: header, id, kem, key,
  // then a suite block holding n bytes.
  auto cutSuites = [&](size_t n) {
    Writer w;
    w.U16(kVersion);
    auto len = w.Begin(2);
    w.U8(1);
    w.U16(kKemX25519HkdfSha256);
    auto k = w.Begin(2);
    w.Raw(key.pub);
    w.End(k);
    auto cs = w.Begin(2);
    w.Raw(Bytes(n, 1));
    w.End(cs);
    w.End(len);
    return ListOf({w.Out()});
  };
  Bytes badLength = ListOf({good});
  badLength[1] ^= 1;
  // The good configuration parses first; the 3 bytes left are too few for a version and a length.
  Bytes trailing = ListOf({good, Bytes{0xFE, 0x0D, 0}});
  // Declares 0x40, 64 bytes of contents, but holds 2: 6 bytes in all where 68 are needed.
  Bytes shortLen = ListOf({Bytes{0xFE, 0x0D, 0x00, 0x40, 1, 2}});
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
    std::string field;
  } cases[] = {
      {"empty input", {}, "tls: malformed ECHConfigList", "-"},
      {"list length mismatch", badLength, "tls: malformed ECHConfigList", "-"},
      {"three trailing bytes", trailing, "tls: malformed ECHConfig", ""},
      {"declared length past the end", shortLen, "tls: malformed ECHConfig, invalid length field", "length"},
      {"aead id cut", cutSuites(3), "tls: malformed ECHConfig, invalid cipher_suites aead_id field",
       "cipher_suites aead_id"},
      {"kdf id cut", cutSuites(1), "tls: malformed ECHConfig, invalid cipher_suites kdf_id field",
       "cipher_suites kdf_id"},
      {"no public name", cutSuites(4), "tls: malformed ECHConfig, invalid maximum_name_length field",
       "maximum_name_length"},
  };
  for (auto& c : cases) {
    auto r = ParseECHConfigList(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    auto* node = r.error().As<EchConfigErr>();
    if (c.field == "-") {
      EXPECT_EQ(node, nullptr) << c.name;
    } else {
      ASSERT_NE(node, nullptr) << c.name;
      EXPECT_EQ(node->Field(), c.field) << c.name;
    }
  }
}

// Two joined entries must load in order, with a line break after the block allowed. In the failing
// cases a damaged frame gives the bare message, while a good frame with bad contents gets the
// "parse ECH keys" prefix.
TEST(EchKeys, PemBlockTable) {
  auto key = NewKey();
  Bytes config = MakeConfig(3, key.pub, "public.test");
  Bytes two = KeyEntry(key.priv, config);
  Bytes second = KeyEntry(NewKey().priv, config);
  two.insert(two.end(), second.begin(), second.end());
  auto ok = ParseECHKeysPem(KeysPem(two) + "\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Config, config);
  EXPECT_EQ((*ok)[0].PrivateKey, key.priv);
  EXPECT_FALSE((*ok)[0].SendAsRetry);

  Bytes pastEnd = KeyEntry(key.priv, config);
  // The byte just before the config is the low byte of its length. The config has 66 bytes, so it
  // now claims 67 and the entry ends one short.
  pastEnd[pastEnd.size() - config.size() - 1] += 1;  // config length one too long
  // The doubled block fails on the text after the first END line. In the last case the private key
  // claims 5 bytes and 1 follows.
  struct Case {
    std::string pem, want;
  } cases[] = {
      {KeysPem(two) + KeysPem(two), "invalid ECH keys pem"},
      {KeysPem(two, "PRIVATE KEY"), "invalid ECH keys pem"},
      {"not pem at all", "invalid ECH keys pem"},
      {KeysPem({}), "parse ECH keys: empty ECH keys"},
      {KeysPem(pastEnd), "parse ECH keys: error parsing config"},
      {KeysPem(Bytes{0, 5, 1}), "parse ECH keys: error parsing private key"},
  };
  for (auto& c : cases) {
    auto r = ParseECHKeysPem(c.pem);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Covers three ways through LoadECHKey: empty text leaves the function unset, PEM text installs
// it, and a refused path reports an error.
TEST(EchKeys, LoadInlineAndRefusedPath) {
  auto key = NewKey();
  ServerConfig cfg;
  ASSERT_TRUE(LoadECHKey("", cfg));
  EXPECT_FALSE(cfg.GetEncryptedClientHelloKeys);
  ASSERT_TRUE(LoadECHKey(KeysPem(KeyEntry(key.priv, MakeConfig(1, key.pub, "p"))), cfg));
  ASSERT_TRUE(cfg.GetEncryptedClientHelloKeys);
  EXPECT_EQ(cfg.GetEncryptedClientHelloKeys().size(), 1u);
  // The text is tried as PEM first, so the message opens with the format error. Only the part
  // before the path reason is compared.
  auto bad = LoadECHKey("/proc/self/../../etc/ech.pem", cfg);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: "))
      << bad.error().Message();
}

// The bytes 1, 2, 3 are no valid ECHConfigList, which shows that ClientHandle stores them
// unparsed. The last check covers a Config without a function, which succeeds and changes nothing.
TEST(EchClientConfig, ClientHandle) {
  tls::Config cfg;
  cfg.ServerName = "server.test";
  Config fixed;
  std::string asked;
  fixed.GetEncryptedClientHelloConfigList = [&](ContextPtr, const std::string& name) -> Result<Bytes> {
    asked = name;
    return Bytes{1, 2, 3};
  };
  ASSERT_TRUE(fixed.ClientHandleUTLS(nullptr, cfg));
  EXPECT_EQ(asked, "server.test");
  EXPECT_EQ(cfg.EncryptedClientHelloConfigList, (Bytes{1, 2, 3}));
  Config failing;
  failing.GetEncryptedClientHelloConfigList = [](ContextPtr, const std::string&) -> Result<Bytes> {
    return Fail("no HTTPS record");
  };
  auto r = failing.ClientHandle(nullptr, cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "resolve ECH config error: no HTTPS record");
  EXPECT_TRUE(Config{}.ClientHandle(nullptr, cfg));
}

// A certificate for both the inner and the public name.
std::pair<std::string, std::string> Cert() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("server.test"), -1, -1,
                             0);
  // Issuer and subject are the same and the key signs its own certificate, so the fixture can use
  // it as the client's root too.
  X509_set_issuer_name(x, name);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:server.test,DNS:public.test");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields and the extension set above.
  X509_sign(x, key, EVP_sha256());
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

// Keeps what the client writes, to look at the hello on the wire.
class RecordingConn : public net::testing::OpaqueConn {
 public:
  using OpaqueConn::OpaqueConn;
  Bytes written;
  net::awaitable<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    auto p = reinterpret_cast<const uint8_t*>(b.data());
    written.insert(written.end(), p, p + b.size());
    co_return co_await OpaqueConn::Write(b);
  }
};

// SetUp gives the server a certificate and the key for config id 9, and makes the client trust
// that certificate. A test then sets only the client's ECHConfigList and calls Run, which
// handshakes over a TCP pair and returns both ends.
class EchHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cert, key] = Cert();
    scfg_ = ServerConfig::FromPem(cert, key).value();
    ca::CertPool pool(X509_STORE_new(), ca::StoreDeleter{});
    BIO* b = BIO_new_mem_buf(cert.data(), int(cert.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    X509_STORE_add_cert(pool.get(), x);
    X509_free(x);
    ccfg_.ServerName = "server.test";
    ccfg_.RootCAs = pool;
    serverKey_ = NewKey();
    config_ = MakeConfig(9, serverKey_.pub, "public.test");
    ASSERT_TRUE(LoadECHKey(KeysPem(KeyEntry(serverKey_.priv, config_)), *scfg_));
  }

  // The results start as errors, so a side that was not run cannot pass for a success.
  struct Outcome {
    Result<ConnPtr> client = Fail("not run"), server = Fail("not run");
    ParsedClientHello wire;  // the first hello as sent
    std::string serverRead;  // the server's first read after a failed client
  };
  Outcome Run(const ClientHelloSpec& spec) {
    return RunCo(io_, [&]() -> net::awaitable<Outcome> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto [a, b] = co_await net::testing::TcpPair();
      auto rec = std::make_shared<RecordingConn>(a);
      net::ConnPtr cb = b;
      auto hello = BuildClientHello(spec, {ccfg_.ServerName, {}}).value();
      Outcome o;
      // Both sides must run at the same time, since each waits for the other's messages. A failed
      // handshake comes back as a Result and not as an exception, so && still waits for the other
      // side and the outcome holds both.
      auto [c, s] = co_await (Handshake(rec, ccfg_, hello) && Server(cb, scfg_));
      o.client = std::move(c);
      o.server = std::move(s);
      // The first record the client writes is its unencrypted ClientHello, so parsing it shows
      // what an observer on the network would see.
      RecordReader rr;
      rr.Feed(rec->written);
      auto first = rr.Next();
      if (first && *first) {
        auto parsed = ParseClientHello((*first)->body);
        if (parsed) o.wire = std::move(*parsed);
      }
      // The server can complete its handshake although the client gave up; reading one byte brings
      // out the alert the client left.
      if (!o.client && o.server) {
        std::array<std::byte, 1> buf{};
        auto n = co_await (*o.server)->Read(buf);
        o.serverRead = n ? "data" : n.error().Message();
      }
      // Sends five bytes through the connection to show that the traffic keys of both ends match.
      // A mismatch turns client into an error, so the test's own check on it fails.
      if (o.client && o.server) {
        std::array<std::byte, 5> buf{};
        (void)co_await net::WriteAll(**o.client, net::testing::Bytes("inner"));
        (void)co_await net::ReadFull(**o.server, buf);
        if (std::string(reinterpret_cast<char*>(buf.data()), 5) != "inner") o.client = Fail("data lost");
      }
      co_return o;
    }());
  }

  std::shared_ptr<ServerConfig> scfg_;
  tls::Config ccfg_;
  KeyPair serverKey_;
  Bytes config_;
  boost::asio::io_context io_;
};

// The first byte is the hello type. Only 0, the outer form with a sealed payload, counts; the
// marker in an inner hello has 1.
bool HasEch(const ParsedClientHello& h) {
  for (auto& e : h.extensions)
    if (e.type == ext::kEncryptedClientHello && !e.data.empty() && e.data[0] == 0) return true;
  return false;
}

// The first list entry has another version, so PickConfig has to use the second. The wire must
// show public.test while the server's state reports server.test, for two different hello shapes.
TEST_F(EchHandshakeTest, AcceptedWithThePublicNameOutside) {
  ccfg_.EncryptedClientHelloConfigList = ListOf({MakeConfig(1, NewKey().pub, "x", 0x0001), config_});
  auto chrome = SpecFor(GetFingerprint("chrome").first).value();
  for (const ClientHelloSpec* spec : {static_cast<const ClientHelloSpec*>(&chrome), &DefaultSpec()}) {
    auto o = Run(*spec);
    ASSERT_TRUE(o.client) << o.client.error().Message();
    ASSERT_TRUE(o.server) << o.server.error().Message();
    EXPECT_EQ(o.wire.serverName, "public.test");
    EXPECT_TRUE(HasEch(o.wire));
    EXPECT_EQ((*o.server)->State().ServerName, "server.test");
    EXPECT_TRUE((*o.server)->State().ECHAccepted);
    EXPECT_TRUE((*o.client)->State().ECHAccepted);
    // Equal exporter output shows that both ends derived the same secrets, which needs the
    // server's rebuilt inner hello to equal the one the client hashed.
    EXPECT_EQ((*o.client)->ExportKeyingMaterial("EXPORTER-t", {}, 16).value(),
              (*o.server)->ExportKeyingMaterial("EXPORTER-t", {}, 16).value());
  }
}

TEST_F(EchHandshakeTest, RejectedWhenTheServerHasOtherKeys) {
  auto other = NewKey();
  // Keeps the server's config id 9 but with a foreign public key. OpenOffer thus finds a
  // configuration by id and fails only when opening the payload, so the rejection is due to the
  // key and not to an unknown id.
  ccfg_.EncryptedClientHelloConfigList = ListOf({MakeConfig(9, other.pub, "public.test")});
  auto o = Run(DefaultSpec());
  ASSERT_FALSE(o.client);
  EXPECT_EQ(o.client.error().Message(), "tls: server rejected ECH");
  // The server finished with the outer hello and then hears why we left.
  ASSERT_TRUE(o.server) << o.server.error().Message();
  EXPECT_FALSE((*o.server)->State().ECHAccepted);
  EXPECT_EQ((*o.server)->State().ServerName, "public.test");
  EXPECT_EQ(o.serverRead, "tls: remote error: alert 121");
  EXPECT_EQ(o.wire.serverName, "public.test");
}

// An empty list means a hello without ECH and with the real name visible. A list with only another
// version parses to no configurations, and PickConfig's error then fails the client instead of
// letting it go on without ECH.
TEST_F(EchHandshakeTest, EmptyOrUnusableLists) {
  ccfg_.EncryptedClientHelloConfigList = Bytes{};
  auto o = Run(DefaultSpec());
  ASSERT_TRUE(o.client) << o.client.error().Message();
  EXPECT_EQ(o.wire.serverName, "server.test");
  EXPECT_FALSE((*o.client)->State().ECHAccepted);

  ccfg_.EncryptedClientHelloConfigList = ListOf({MakeConfig(1, serverKey_.pub, "x", 0x0001)});
  o = Run(DefaultSpec());
  ASSERT_FALSE(o.client);
  EXPECT_EQ(o.client.error().Message(), "tls: EncryptedClientHelloConfigList contains no valid configs");
}

}  // namespace
}  // namespace bk::tls::ech
