/*
 * Checks the plain, keyed and derive modes against a JSON file of known answers, through both the
 * incremental and the one-call interfaces. It also checks that a key of the wrong length is
 * refused.
 */
#include "engine/common/crypto/blake3.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/common/crypto/test_util_test.h"

namespace bk::crypto {
namespace {

using testing::ReadFile;
using testing::TestDataPath;
using testing::ToHex;

TEST(Blake3, PublishedVectors) {
  auto j = nlohmann::json::parse(ReadFile(TestDataPath("blake3/test_vectors.json")));
  std::string key = j["key"], context = j["context_string"];
  ASSERT_EQ(key.size(), 32u);
  ASSERT_GT(j["cases"].size(), 10u);
  for (auto& c : j["cases"]) {
    size_t len = c["input_len"];
    Bytes input(len);
    for (size_t i = 0; i < len; ++i) input[i] = static_cast<uint8_t>(i % 251);
    SCOPED_TRACE(len);
    std::string want_hash = c["hash"], want_keyed = c["keyed_hash"], want_derive = c["derive_key"];
    // Two hex digits make one byte, so the expected text sets how much extended output to request.
    // The one-call forms return 32 bytes and are compared with the first 64 digits.
    size_t xof = want_hash.size() / 2;

    Blake3 h;
    // Feed in uneven pieces so chunk and block edges land mid-update.
    for (size_t i = 0; i < len; i += 333) h.Update(ByteView(input).subspan(i, std::min<size_t>(333, len - i)));
    Bytes out(xof);
    h.Finalize(out);
    EXPECT_EQ(ToHex(out), want_hash);
    EXPECT_EQ(ToHex(Blake3::Hash(input)), want_hash.substr(0, 64));

    auto k = Blake3::Keyed(AsBytes(key));
    ASSERT_TRUE(k);
    k->Update(input);
    k->Finalize(out);
    EXPECT_EQ(ToHex(out), want_keyed);
    EXPECT_EQ(ToHex(*Blake3::KeyedHash(AsBytes(key), input)), want_keyed.substr(0, 64));

    EXPECT_EQ(ToHex(Blake3::DeriveKey(context, input, xof)), want_derive);
  }
  EXPECT_FALSE(Blake3::Keyed(AsBytes("short key")));
}

}  // namespace
}  // namespace bk::crypto
