#include "engine/component/ca/keypair.h"

#include "engine/common/clock/clock.h"
#include "engine/component/ca/tls_client.h"
#include "engine/constant/path.h"
#include "tests/support/temp_dir.h"

#include <openssl/pem.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

namespace bk::ca {
namespace {

std::string LeafFingerprint(const CertificatePtr& c) {
  int n = i2d_X509(c->Leaf(), nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  auto* w = der.data();
  i2d_X509(c->Leaf(), &w);
  return CalculateFingerprint(der);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

TEST(RandomKeyPair, EveryKindParsesBackWithItsFingerprint) {
  for (const char* kind : {"rsa", "p256", "p384", "ed25519", "", "dsa"}) {
    SCOPED_TRACE(kind);
    auto pair = NewRandomTLSKeyPair(kind);
    ASSERT_TRUE(pair) << pair.error().Message();
    EXPECT_TRUE(pair->KeyPem.starts_with("-----BEGIN PRIVATE KEY-----"));
    auto parsed = ParseKeyPair(pair->CertPem, pair->KeyPem);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(LeafFingerprint(*parsed), pair->Fingerprint);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber((*parsed)->Leaf())), 1);
  }
  auto a = NewRandomTLSKeyPair("p256").value();
  auto b = NewRandomTLSKeyPair("p256").value();
  EXPECT_EQ(ParseKeyPair(a.CertPem, b.KeyPem).error().Message(), "tls: private key does not match public key");
}

class KeyPairFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::move(*support::TempDir::Create("keypair"));
    std::filesystem::create_directories(dir_->Sub("home"));
    old_home_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_->Sub("home"));
  }
  void TearDown() override { constant::SetHomeDir(old_home_); }
  std::unique_ptr<support::TempDir> dir_;
  std::string old_home_;
};

TEST_F(KeyPairFiles, InlineEmptyAndRefusedPaths) {
  auto r1 = NewTLSKeyPairLoader("", "").value();
  auto r2 = NewTLSKeyPairLoader("", "").value();
  EXPECT_NE(LeafFingerprint(r1->Current()), LeafFingerprint(r2->Current()));
  EXPECT_EQ(EVP_PKEY_get_id(r1->Current()->Key()), EVP_PKEY_RSA);

  auto pair = NewRandomTLSKeyPair("p256").value();
  auto inl = NewTLSKeyPairLoader(pair.CertPem, pair.KeyPem).value();
  EXPECT_EQ(LeafFingerprint(inl->Current()), pair.Fingerprint);

  std::string outside = dir_->Sub("outside.crt");
  auto refused = NewTLSKeyPairLoader(outside, "key.pem");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "parse certificate failed, maybe format error:tls: failed to find any PEM data in certificate input, "
            "or path error: " +
                constant::Path().ErrNotSafePath(outside).Message());

  auto pool = LoadCertificates(pair.CertPem);
  ASSERT_TRUE(pool);
  WriteFile(dir_->Sub("home/ca.crt"), pair.CertPem);
  EXPECT_TRUE(LoadCertificates("ca.crt"));
  auto bad = LoadCertificates("missing.crt");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "parse certificate failed, maybe format error:invalid certificate: missing.crt, or path error: "));
}

TEST_F(KeyPairFiles, AWatchedPairKeepsTheOldOneOnGarbageAndSwitchesOnAValidRewrite) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  auto first = NewRandomTLSKeyPair("p256").value();
  WriteFile(dir_->Sub("home/tls.crt"), first.CertPem);
  WriteFile(dir_->Sub("home/tls.key"), first.KeyPem);
  auto loader = NewTLSKeyPairLoader("tls.crt", "tls.key", io.get_executor()).value();
  EXPECT_EQ(LeafFingerprint(loader->Current()), first.Fingerprint);

  // Runs the watcher until the pair changes, bounded.
  auto pump = [&](const std::string& until, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
      clock->Advance(std::chrono::milliseconds(100));
      io.restart();
      io.poll();
      if (!until.empty() && LeafFingerprint(loader->Current()) == until) return;
    }
  };
  WriteFile(dir_->Sub("home/tls.crt"), "garbage");
  pump("", 20);
  EXPECT_EQ(LeafFingerprint(loader->Current()), first.Fingerprint);

  auto second = NewRandomTLSKeyPair("ed25519").value();
  WriteFile(dir_->Sub("home/tls.key"), second.KeyPem);
  WriteFile(dir_->Sub("home/tls.crt"), second.CertPem);
  pump(second.Fingerprint, 200);
  EXPECT_EQ(LeafFingerprint(loader->Current()), second.Fingerprint);

  // A client configuration takes file paths too.
  Option opt;
  opt.Certificate = "tls.crt";
  opt.PrivateKey = "tls.key";
  EXPECT_TRUE(GetTLSConfig(opt));
  loader.reset();
  io.restart();
  io.poll();
}

}  // namespace
}  // namespace bk::ca
