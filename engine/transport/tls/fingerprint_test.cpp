/*
 * Checks the presets at two levels: the identities that names resolve to, and the hellos that
 * their specs produce. ShapeOf is the shared path for the second level; it builds, marshals and
 * parses a hello, so the assertions see what would be sent and not just the spec's lists. The
 * "random" pick and the "randomized" seed are drawn per process, so the tests assert properties
 * that hold for whichever values came up.
 */
#include "engine/transport/tls/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace bk::tls {
namespace {

TEST(FingerprintTest, Lookup) {
  // "Chrome" shows that lookup is case-sensitive, and "chrome133" that joining client and version
  // does not make a valid name.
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
  // These are the clients of the four weighted candidates; a new candidate has to be added here
  // too.
  EXPECT_TRUE((std::set<std::string>{"Chrome", "Safari", "iOS", "Firefox"}).count(first.first.Client));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetFingerprint("random").first, first.first);

  auto r1 = GetFingerprint("randomized").first;
  EXPECT_EQ(r1.Client, "Randomized");
  EXPECT_EQ(r1.Version, "0");
  ASSERT_TRUE(r1.Seed);
  EXPECT_EQ(GetFingerprint("randomized").first.Seed, r1.Seed);
}

// True when both bytes are equal and each ends in the nibble a. 0x3a3a passes; 0x3a4a passes the
// mask but fails because its bytes differ.
bool IsGreaseValue(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct Shape {
  std::vector<uint16_t> exts;  // GREASE as 0x0a0a
  ParsedClientHello hello;
};
// A failed build or parse surfaces through value(), so callers can use the result without checking
// it.
Shape ShapeOf(const ClientHelloSpec& spec) {
  auto st = BuildClientHello(spec, {"example.com", {}}).value();
  auto parsed = ParseClientHello(st.Marshal()).value();
  Shape s{{}, parsed};
  // Folds the GREASE values into one number, so that comparing two hellos shows a change of order
  // and not a change of GREASE value.
  for (auto& e : parsed.extensions) s.exts.push_back(IsGreaseValue(e.type) ? 0x0a0a : e.type);
  return s;
}

// The names are written out by hand, so a new table row is covered only once it is added to this
// list.
TEST(FingerprintTest, EveryTableEntryHasASpec) {
  for (const char* name : {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "chrome120",
                           "firefox120", "safari16", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                           "chrome_pq", "chrome_pq_psk", "randomized", "random"}) {
    auto spec = SpecFor(GetFingerprint(name).first);
    // Has to be an ASSERT, since the next statement dereferences spec.
    ASSERT_TRUE(spec) << name << ": " << spec.error().Message();
    auto shape = ShapeOf(*spec);
    EXPECT_EQ(shape.hello.serverName, "example.com") << name;
    EXPECT_EQ(shape.hello.versions.front() == 0x0304 || IsGreaseValue(shape.hello.versions.front()), true) << name;
    EXPECT_FALSE(shape.hello.keyShares.empty()) << name;
  }
  auto missing = SpecFor({"Opera", "1", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "tls: hello preset Opera 1 is not available");
}

TEST(FingerprintTest, FirefoxShape) {
  auto shape = ShapeOf(SpecFor(GetFingerprint("firefox").first).value());
  // Fixed order, no GREASE anywhere, three key shares led by the hybrid one.
  const std::vector<uint16_t> order = {0, 23, 0xff01, 10, 11, 35, 16, 5, 34, 51, 43, 13, 45, 28, 27, 0xfe0d};
  EXPECT_EQ(shape.exts, order);
  // Builds a second hello to show that the order does not move between hellos.
  EXPECT_EQ(ShapeOf(SpecFor(GetFingerprint("firefox").first).value()).exts, order);
  EXPECT_EQ(shape.hello.cipherSuites.front(), 0x1301);
  EXPECT_EQ(shape.hello.cipherSuites[1], 0x1303);
  ASSERT_EQ(shape.hello.keyShares.size(), 3u);
  EXPECT_EQ(shape.hello.keyShares[0].first, kGroupX25519MLKEM768);
  EXPECT_EQ(shape.hello.keyShares[1].first, kGroupX25519);
  EXPECT_EQ(shape.hello.keyShares[2].first, kGroupP256);
  EXPECT_EQ(shape.hello.versions, (std::vector<uint16_t>{0x0304, 0x0303}));
  for (auto c : shape.hello.cipherSuites) EXPECT_FALSE(IsGreaseValue(c));
  // The older Firefox has neither the hybrid group nor certificate compression.
  auto old = ShapeOf(SpecFor(GetFingerprint("firefox120").first).value());
  // 27 is the certificate compression extension, which the newer Firefox sends just before 0xfe0d.
  EXPECT_EQ(std::count(old.exts.begin(), old.exts.end(), 27), 0);
  EXPECT_EQ(old.hello.keyShares.size(), 2u);
  EXPECT_EQ(old.hello.supportedGroups.front(), kGroupX25519);
}

TEST(FingerprintTest, GreaseAndOrderRulesByFamily) {
  struct Case {
    const char* name;
    bool grease, shuffled, padding, pq;
  } cases[] = {
      {"chrome", true, true, false, true},          {"chrome120", true, true, false, false},
      {"chrome_psk", true, false, true, false},     {"chrome_psk_shuffle", true, true, false, false},
      {"chrome_padding_psk_shuffle", true, true, true, false},
      {"chrome_pq", true, true, false, true},       {"safari", true, false, false, true},
      {"safari16", true, false, true, false},       {"ios", true, false, true, false},
      {"edge", true, false, true, false},           {"360", true, false, true, false},
      {"qq", true, false, true, false},             {"android", false, false, true, false},
  };
  // The spec is made once per case and reused, so any movement seen below comes from building the
  // hello and not from choosing the preset.
  for (auto& c : cases) {
    auto spec = SpecFor(GetFingerprint(c.name).first).value();
    auto a = ShapeOf(spec);
    if (c.grease) {
      // GREASE leads the suites, groups, versions and extensions, and one
      // more GREASE extension closes the list (before padding).
      EXPECT_TRUE(IsGreaseValue(a.hello.cipherSuites.front())) << c.name;
      EXPECT_TRUE(IsGreaseValue(a.hello.supportedGroups.front())) << c.name;
      EXPECT_TRUE(IsGreaseValue(a.hello.versions.front())) << c.name;
      EXPECT_EQ(a.exts.front(), 0x0a0a) << c.name;
      EXPECT_EQ(std::count(a.exts.begin(), a.exts.end(), 0x0a0a), 2) << c.name;
      // Finds the closing GREASE entry, stepping over padding if that comes last. chrome_psk has
      // 18 extensions ending in padding, so the index is 18 - 2 = 16.
      size_t last = a.exts.size() - (a.exts.back() == ext::kPadding ? 2 : 1);
      EXPECT_EQ(a.exts[last], 0x0a0a) << c.name;
    } else {
      for (auto t : a.exts) EXPECT_NE(t, 0x0a0a) << c.name;
    }
    // Looks at the built hello, so a padding preset must really emit the extension for this server
    // name, not merely list it.
    EXPECT_EQ(std::count(a.exts.begin(), a.exts.end(), ext::kPadding) == 1, c.padding) << c.name;
    EXPECT_EQ(std::count(a.hello.supportedGroups.begin(), a.hello.supportedGroups.end(), kGroupX25519MLKEM768) == 1,
              c.pq)
        << c.name;
    // A shuffled preset changes its order between hellos; a fixed one never.
    bool moved = false;
    // One reshuffle could repeat the first order by chance, so up to eight are tried and the loop
    // stops at the first difference. For a fixed preset all eight must match.
    for (int i = 0; i < 8 && !moved; ++i) moved = ShapeOf(spec).exts != a.exts;
    EXPECT_EQ(moved, c.shuffled) << c.name;
  }
}

TEST(FingerprintTest, RandomizedShapeFollowsTheSeed) {
  auto id = GetFingerprint("randomized").first;
  auto a = SpecFor(id).value(), b = SpecFor(id).value();
  EXPECT_EQ(a.extensions, b.extensions);
  EXPECT_EQ(a.cipherSuites, b.cipherSuites);
  // Equal specs must also lead to equal orders once built, so no further shuffling may happen at
  // that stage.
  EXPECT_EQ(ShapeOf(a).exts, ShapeOf(b).exts);
  bool differs = false;
  for (uint64_t seed = 1; seed < 20; ++seed) {
    auto s = SpecFor({"Randomized", "0", seed}).value();
    // A single differing seed is enough; requiring all of them to differ could fail on a
    // coincidence with the process's own seed.
    differs = differs || s.extensions != a.extensions;
    // TLS 1.3 is always on top and P-256 never the first key share.
    auto shape = ShapeOf(s);
    EXPECT_TRUE(shape.hello.versions.front() == 0x0304 || IsGreaseValue(shape.hello.versions.front()));
    // Skips a leading GREASE share to reach the first real one. It exists for each seed because
    // Randomized always includes X25519.
    size_t first = IsGreaseValue(shape.hello.keyShares.front().first) ? 1 : 0;
    EXPECT_NE(shape.hello.keyShares[first].first, kGroupP256) << seed;
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace bk::tls
