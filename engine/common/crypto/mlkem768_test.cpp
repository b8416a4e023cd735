#include "engine/common/crypto/mlkem768.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/common/crypto/keccak.h"
#include "engine/common/crypto/test_util_test.h"

namespace bk::crypto {
namespace {

using testing::Hex;
using testing::ReadFile;
using testing::TestDataPath;
using testing::ToHex;

// Reads "name = hex" records; a record ends where its first name repeats.
std::vector<std::map<std::string, std::string>> ReadRecords(const std::string& file, const std::string& first) {
  std::vector<std::map<std::string, std::string>> out;
  std::istringstream in(ReadFile(TestDataPath(file)));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 3);
    if (name == first || out.empty()) out.emplace_back();
    out.back().emplace(name, value);  // keeps the first value of a name
  }
  return out;
}

// These vectors predate the final seed hash, which appends k = 3 to d; the
// rest of key generation and all of encapsulation are unchanged.
void CheckFullRecord(const std::map<std::string, std::string>& r) {
  auto rs = Sha3_512::Hash(Hex(r.at("d")));
  if (r.count("ρ")) {
    ASSERT_EQ(ToHex(ByteView(rs).first(32)), r.at("ρ"));
  }
  auto kp = MlKem768::KeyGenFromRhoSigma(ByteView(rs).first(32), ByteView(rs).subspan(32), Hex(r.at("z")));
  EXPECT_EQ(ToHex(kp.ek), r.at("ek"));
  EXPECT_EQ(ToHex(kp.dk), r.at("dk"));
  auto enc = MlKem768::Encapsulate(kp.ek, Hex(r.at("m")));
  ASSERT_TRUE(enc);
  EXPECT_EQ(ToHex(enc->first), r.at("c"));
  EXPECT_EQ(ToHex(enc->second), r.at("K"));
  auto dec = MlKem768::Decapsulate(kp.dk, enc->first);
  ASSERT_TRUE(dec);
  EXPECT_EQ(ToHex(*dec), r.at("K"));
}

TEST(MlKem768, IntermediateValuesVector) {
  auto recs = ReadRecords("mlkem768/intermediate.txt", "d");
  ASSERT_EQ(recs.size(), 1u);
  CheckFullRecord(recs[0]);
}

TEST(MlKem768, UnluckyMatrixSampling) {
  auto recs = ReadRecords("mlkem768/unluckysample.txt", "d");
  ASSERT_FALSE(recs.empty());
  for (auto& r : recs) CheckFullRecord(r);
}

// Implicit rejection must compare every byte, zero bytes included.
TEST(MlKem768, DecapsulationRejectionVectors) {
  auto recs = ReadRecords("mlkem768/strcmp.txt", "dk");
  ASSERT_FALSE(recs.empty());
  for (auto& r : recs) {
    auto k = MlKem768::Decapsulate(Hex(r.at("dk")), Hex(r.at("c")));
    ASSERT_TRUE(k);
    EXPECT_EQ(ToHex(*k), r.at("K"));
  }
}

TEST(MlKem768, RandomRoundTripAndTamperedCiphertext) {
  Bytes d(32, 1), z(32, 2);
  auto kp = MlKem768::KeyGen(d, z);
  auto enc = MlKem768::Encapsulate(kp.ek);
  ASSERT_TRUE(enc);
  auto k = MlKem768::Decapsulate(kp.dk, enc->first);
  ASSERT_TRUE(k);
  EXPECT_EQ(ToHex(*k), ToHex(enc->second));
  auto c = enc->first;
  c[100] ^= 1;
  auto bad = MlKem768::Decapsulate(kp.dk, c);
  ASSERT_TRUE(bad);
  EXPECT_NE(ToHex(*bad), ToHex(enc->second));
}

TEST(MlKem768, RejectsMalformedInputs) {
  auto kp = MlKem768::KeyGen(Bytes(32, 3), Bytes(32, 4));
  Bytes ek(kp.ek.begin(), kp.ek.end());
  // A coefficient of 4095 is not reduced modulo q.
  ek[0] = 0xff;
  ek[1] |= 0x0f;
  EXPECT_FALSE(MlKem768::Encapsulate(ek, Bytes(32, 5)));
  EXPECT_FALSE(MlKem768::Encapsulate(ByteView(kp.ek).first(100), Bytes(32, 5)));
  EXPECT_FALSE(MlKem768::Decapsulate(kp.dk, Bytes(10)));
  Bytes dk(kp.dk.v.begin(), kp.dk.v.end());
  dk[1152 + 1184] ^= 1;  // the stored hash of ek
  EXPECT_FALSE(MlKem768::Decapsulate(dk, Bytes(MlKem768::kCiphertextSize)));
}

}  // namespace
}  // namespace bk::crypto
