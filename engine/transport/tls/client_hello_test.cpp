/*
 * Checks the hello builder by marshalling its result and parsing it again, so most assertions look
 * at what would go on the wire. The Chrome tests cover the preset's contents and its shuffled
 * order, and the edit tests compare a state before and after a change. The remaining tests cover
 * server names, ALPN, padding and malformed input. Since randoms and GREASE values differ per
 * hello, the tests compare shapes and relations, not fixed bytes.
 */
#include "engine/transport/tls/client_hello.h"

#include "engine/transport/tls/fingerprint.h"

#include <gtest/gtest.h>

#include <set>

namespace bk::tls {
namespace {

// On a parse failure this records the error and returns an empty hello, so the calling test runs
// on. Callers therefore assert list sizes before they index into them.
ParsedClientHello Parse(const ClientHelloState& st) {
  auto p = ParseClientHello(st.Marshal());
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : ParsedClientHello{};
}

std::vector<uint16_t> Types(const ParsedClientHello& h) {
  std::vector<uint16_t> t;
  for (auto& e : h.extensions) t.push_back(e.type);
  return t;
}

// The empty ALPN list in the params leaves the preset's own protocols in force.
ClientHelloState Chrome(const std::string& name = "example.com") {
  auto spec = SpecFor(GetFingerprint("chrome").first).value();
  return BuildClientHello(spec, {name, {}}).value();
}

TEST(ChromeHelloTest, ShapeGreaseAndShares) {
  auto st = Chrome();
  auto h = Parse(st);
  EXPECT_EQ(h.legacyVersion, 0x0303);
  EXPECT_EQ(h.sessionId.size(), 32u);
  EXPECT_EQ(h.serverName, "example.com");
  EXPECT_EQ(st.recordVersion, 0x0301);

  ASSERT_EQ(h.cipherSuites.size(), 16u);
  EXPECT_TRUE(IsGrease(h.cipherSuites[0]));
  EXPECT_EQ(std::vector<uint16_t>(h.cipherSuites.begin() + 1, h.cipherSuites.begin() + 4),
            (std::vector<uint16_t>{0x1301, 0x1302, 0x1303}));

  // GREASE opens and closes the list, with two different values; the last
  // one carries a single zero byte.
  auto types = Types(h);
  ASSERT_GE(types.size(), 3u);
  EXPECT_TRUE(IsGrease(types.front()));
  EXPECT_TRUE(IsGrease(types.back()));
  EXPECT_NE(types.front(), types.back());
  EXPECT_TRUE(h.extensions.front().data.empty());
  EXPECT_EQ(h.extensions.back().data, Bytes{0});
  // A set is used because the extensions between the two GREASE ends are shuffled and have no
  // fixed order.
  std::set<uint16_t> middle(types.begin() + 1, types.end() - 1);
  EXPECT_EQ(middle, (std::set<uint16_t>{ext::kServerName, ext::kExtendedMasterSecret, ext::kRenegotiationInfo,
                                        ext::kSupportedGroups, ext::kEcPointFormats, ext::kSessionTicket, ext::kAlpn,
                                        ext::kStatusRequest, ext::kSignatureAlgorithms, ext::kSct, ext::kKeyShare,
                                        ext::kPskKeyExchangeModes, ext::kSupportedVersions,
                                        ext::kCompressCertificate, ext::kApplicationSettings,
                                        ext::kEncryptedClientHello}));
  EXPECT_EQ(middle.size(), types.size() - 2);  // no duplicates

  ASSERT_EQ(h.supportedGroups.size(), 5u);
  EXPECT_TRUE(IsGrease(h.supportedGroups[0]));
  EXPECT_EQ(std::vector<uint16_t>(h.supportedGroups.begin() + 1, h.supportedGroups.end()),
            (std::vector<uint16_t>{kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384}));
  ASSERT_EQ(h.keyShares.size(), 3u);
  EXPECT_EQ(h.keyShares[0].first, h.supportedGroups[0]);  // one GREASE group value
  EXPECT_EQ(h.keyShares[0].second, Bytes{0});
  EXPECT_EQ(h.keyShares[1].first, kGroupX25519MLKEM768);
  // An ML-KEM-768 encapsulation key of 1184 bytes plus a 32-byte X25519 key.
  EXPECT_EQ(h.keyShares[1].second.size(), 1216u);
  EXPECT_EQ(h.keyShares[2].first, kGroupX25519);
  EXPECT_EQ(h.keyShares[2].second.size(), 32u);
  // Three shares are sent but only two have a private key; the GREASE share is a bare filler byte.
  EXPECT_EQ(st.keyShares.size(), 2u);
  // The state keeps the private side of exactly what went on the wire.
  EXPECT_EQ(st.keyShares.at(kGroupX25519MLKEM768)->Public(), h.keyShares[1].second);

  ASSERT_EQ(h.versions.size(), 3u);
  EXPECT_TRUE(IsGrease(h.versions[0]));
  EXPECT_EQ(h.versions[1], 0x0304);
  EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
}

// The middle holds 16 extensions, so eight hellos all coming out in the same order is practically
// impossible.
TEST(ChromeHelloTest, ExtensionOrderChangesPerHelloButNotItsEnds) {
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; ++i) {
    auto types = Types(Parse(Chrome()));
    EXPECT_TRUE(IsGrease(types.front()));
    EXPECT_TRUE(IsGrease(types.back()));
    // GREASE values change per hello, so they are blanked out; otherwise they alone would make the
    // orders differ and the test would pass without any shuffling.
    for (auto& t : types)
      if (IsGrease(t)) t = 0;
    orders.insert(types);
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST(HelloEditTest, AlpnForWebsocket) {
  auto st = Chrome();
  st.SetAlpn({"http/1.1"});
  EXPECT_EQ(Parse(st).alpn, (std::vector<std::string>{"http/1.1"}));

  // The default hello has no ALPN unless asked: the edit appends it last.
  auto plain = BuildClientHello(DefaultSpec(), {"example.com", {}}).value();
  EXPECT_TRUE(Parse(plain).alpn.empty());
  plain.SetAlpn({"http/1.1"});
  auto h = Parse(plain);
  EXPECT_EQ(h.alpn, (std::vector<std::string>{"http/1.1"}));
  // The default spec neither shuffles nor pads, so the appended extension stays at the end.
  EXPECT_EQ(h.extensions.back().type, ext::kAlpn);
}

TEST(HelloEditTest, RemoveHybridGroup) {
  auto st = Chrome();
  auto before = Parse(st);
  st.RemoveGroup(kGroupX25519MLKEM768);
  auto h = Parse(st);
  std::vector<uint16_t> want(before.supportedGroups);
  // Index 0 is the GREASE group and index 1 the hybrid one.
  want.erase(want.begin() + 1);
  EXPECT_EQ(h.supportedGroups, want);
  ASSERT_EQ(h.keyShares.size(), 2u);
  EXPECT_EQ(h.keyShares[1].first, kGroupX25519);
  // The X25519 share moves from index 2 to 1 with its key unchanged, so the private key held in
  // the state still fits it.
  EXPECT_EQ(h.keyShares[1].second, before.keyShares[2].second);
  EXPECT_FALSE(st.keyShares.count(kGroupX25519MLKEM768));
  // Both hellos come from the same state, so their extension order can be compared directly; the
  // edit changes data and moves nothing.
  EXPECT_EQ(Types(h), Types(before));

  // Without the group the hello stays byte for byte the same.
  auto plain = BuildClientHello(DefaultSpec(), {"example.com", {}}).value();
  Bytes bytes = plain.Marshal();
  plain.RemoveGroup(kGroupX25519MLKEM768);
  EXPECT_EQ(plain.Marshal(), bytes);
}

TEST(HelloBuildTest, ServerNameAlpnOverrideAndPadding) {
  // No server_name for an IP literal or an empty name.
  for (std::string name : {"192.0.2.1", "2001:db8::1", ""}) {
    auto h = Parse(BuildClientHello(DefaultSpec(), {name, {}}).value());
    EXPECT_TRUE(h.serverName.empty()) << name;
  }
  auto h = Parse(BuildClientHello(DefaultSpec(), {"a.test", {"h2"}}).value());
  EXPECT_EQ(h.alpn, std::vector<std::string>{"h2"});

  // A hello between 256 and 511 bytes is padded up to 512.
  ClientHelloSpec s = DefaultSpec();
  // BuildClientHello stores this entry with no data; Marshal decides whether it is sent and how
  // long it is.
  s.extensions.push_back(ext::kPadding);
  s.boringPadding = true;
  auto small = BuildClientHello(s, {"a.test", {}}).value().Marshal();
  EXPECT_LT(small.size(), 256u);  // too short to pad
  // The name grows from 6 to 125 bytes, which takes the bare hello from 189 to 308 bytes and so
  // into the padded range. The gap of 204 is filled by a 4-byte header and 200 zero bytes.
  auto padded = BuildClientHello(s, {std::string(120, 'a') + ".test", {}}).value().Marshal();
  EXPECT_EQ(padded.size(), 512u);
}

TEST(HelloParseTest, RejectsTruncatedAndWrongType) {
  Bytes msg = BuildClientHello(DefaultSpec(), {"a.test", {}}).value().Marshal();
  // The cuts fall after the type byte, after the 4-byte header, inside the session id and just
  // before the last byte. Each leaves less data than the message length announces, or not even the
  // whole length field.
  for (size_t cut : {size_t(1), size_t(4), size_t(40), msg.size() - 1}) {
    EXPECT_FALSE(ParseClientHello(ByteView(msg).first(cut))) << cut;
  }
  // The message is whole again here, so only the changed handshake type can cause the failure.
  msg[0] = 2;
  EXPECT_FALSE(ParseClientHello(msg));
}

}  // namespace
}  // namespace bk::tls
