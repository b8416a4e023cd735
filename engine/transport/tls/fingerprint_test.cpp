#include "engine/transport/tls/fingerprint.h"

#include <gtest/gtest.h>

#include <set>

namespace bk::tls {
namespace {

TEST(FingerprintTest, Lookup) {
  for (std::string_view none : {"", "none", "Chrome", "chrome133"}) {
    auto [id, ok] = GetFingerprint(none);
    EXPECT_FALSE(ok) << none;
    EXPECT_TRUE(id.IsZero());
  }
  const std::pair<const char*, ClientHelloID> table[] = {
      {"chrome", {"Chrome", "133", {}}},          {"firefox", {"Firefox", "148", {}}},
      {"safari16", {"Safari", "16.0", {}}},       {"360", {"360Browser", "7.5", {}}},
      {"chrome_pq_psk", {"Chrome", "115_PQ_PSK", {}}},
  };
  for (auto& [name, want] : table) {
    auto [id, ok] = GetFingerprint(name);
    EXPECT_TRUE(ok) << name;
    EXPECT_EQ(id, want) << name;
  }
}

TEST(FingerprintTest, RandomPickAndRandomizedSeedStayFixed) {
  auto first = GetFingerprint("random");
  ASSERT_TRUE(first.second);
  EXPECT_TRUE((std::set<std::string>{"Chrome", "Safari", "iOS", "Firefox"}).count(first.first.Client));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetFingerprint("random").first, first.first);

  auto r1 = GetFingerprint("randomized").first;
  EXPECT_EQ(r1.Client, "Randomized");
  EXPECT_EQ(r1.Version, "0");
  ASSERT_TRUE(r1.Seed);
  EXPECT_EQ(GetFingerprint("randomized").first.Seed, r1.Seed);
}

TEST(FingerprintTest, PresetSpecs) {
  EXPECT_TRUE(SpecFor(GetFingerprint("chrome").first));
  auto missing = SpecFor(GetFingerprint("safari").first);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "tls: hello preset Safari 26.3 is not available");
}

}  // namespace
}  // namespace bk::tls
