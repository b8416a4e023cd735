/*
 * Runs parsers built by NewProxiesParser on small documents and compares the resulting names or
 * error texts. The cases cover selection and order, messages, oversized alias expansion, merge
 * keys and encrypted content; a last test reads subscription headers. Make fills the options
 * around a fake proxy parser and fails on invalid ones, so tests of bad options call
 * NewProxiesParser directly.
 */
#include "engine/adapter/provider/proxies_parser.h"
#include "engine/adapter/provider/test_fakes_test.h"
#include "engine/component/age/age.h"

#include <gtest/gtest.h>

namespace bk::provider {
namespace {

using namespace testing;

ProxiesParser Make(std::string filter = {}, std::string excludeFilter = {}, std::string excludeType = {},
                   std::string dialer = {}, std::string age = {}) {
  ProxiesParserOption o;
  o.Name = "sub";
  o.Filter = std::move(filter);
  o.ExcludeFilter = std::move(excludeFilter);
  o.ExcludeType = std::move(excludeType);
  o.DialerProxy = std::move(dialer);
  o.AgeSecretKey = std::move(age);
  o.ParseProxy = MapParser();
  return NewProxiesParser(std::move(o)).value();
}

// Listed with b1 ahead of a1 so that filter order and document order differ. It also holds a
// repeated name, mixed-case types, an entry without a type and one that is not a map.
const char* kDoc = R"(
proxies:
  - {name: b1, type: ss}
  - {name: a1, type: VMess}
  - {name: ab, type: socks5}
  - {name: a1, type: http}
  - {name: nokind}
  - [not, a, map]
)";

TEST(ProxiesParser, SelectionOrderExclusionsAndDuplicates) {
  // The first pass takes a1 and ab and skips the second a1; the pass for "b" adds b1 and skips ab,
  // which is already taken.
  EXPECT_EQ(Names(Make("a`b")(kDoc).value()), (std::vector<std::string>{"a1", "ab", "b1"}));
  // No filter means one pass in document order, and without type exclusions the entry lacking a
  // type is kept.
  EXPECT_EQ(Names(Make()(kDoc).value()), (std::vector<std::string>{"b1", "a1", "ab", "nokind"}));
  EXPECT_EQ(Names(Make("", "", "vmess|ss")(kDoc).value()), (std::vector<std::string>{"ab", "a1"}))
      << "VMess, ss and the entry without a type are dropped; the later a1 is not a duplicate any more";
  EXPECT_EQ(Names(Make("", "^a")(kDoc).value()), (std::vector<std::string>{"b1", "nokind"}));
  auto dp = Make("", "", "", "relay")(kDoc).value();
  EXPECT_EQ(dp[0]->ProxyInfo().DialerProxy, "relay");
}

TEST(ProxiesParser, ErrorTexts) {
  struct Case {
    std::string content;
    std::string filter;
    std::string want;
  };
  // An empty result has two messages, depending on whether a filter was set. The last case has its
  // bad entry second, which shows that the index in the message starts at 0.
  const std::vector<Case> cases{
      {"proxies: []", "", "file doesn't have any proxy"},
      {"other: 1", "", "file must have a `proxies` field"},
      {"proxies: [{name: x, type: ss}]", "zzz", "doesn't match any proxy, please check your filter"},
      {"proxies: [{name: ok, type: ss}, {name: x, type: broken}]", "", "proxy 1 error: unknown type"},
  };
  for (const auto& c : cases) {
    auto r = Make(c.filter)(c.content);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Broken YAML falls through to the converter step, so the message carries the YAML error
  // followed by the converter's.
  auto neither = Make()("{{{ not yaml");
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().Message().find(", convert v2ray subscribe error: format invalid"), std::string::npos)
      << neither.error().Message();

  ProxiesParserOption o;
  o.ParseProxy = MapParser();
  o.Filter = "(";
  EXPECT_EQ(NewProxiesParser(o).error().Message().rfind("invalid filter regex: ", 0), 0u);
  // Each bad option is cleared before the next is tried, since construction stops at the first
  // failure and an old one could hide the new one.
  o.Filter = "";
  o.ExcludeFilter = "[";
  EXPECT_EQ(NewProxiesParser(o).error().Message().rfind("invalid excludeFilter regex: ", 0), 0u);
  o.ExcludeFilter = "";
  o.AgeSecretKey = "AGE-SECRET-KEY-NOPE";
  EXPECT_EQ(NewProxiesParser(o).error().Message().rfind("invalid age-secret-key: ", 0), 0u);
}

// The list a has 10 items and each of the seven levels from b to h repeats the one before ten
// times, so h expands to 10^8 leaves, far over the budget of 1048576. The proxies list itself is
// valid, so the refusal comes from the expansion alone.
TEST(ProxiesParser, AliasBombIsRefused) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'h'; ++c) {
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, prev, prev, prev, prev,
                        prev, prev, prev, prev, prev, prev);
    prev = c;
  }
  bomb += "proxies: [{name: x, type: ss}]\n";
  auto r = Make()(bomb);
  EXPECT_FALSE(r) << "10^8 expanded nodes must not be built";
}

// Both entries inherit type socks5 from base; m2 also sets its own type, which must survive the
// merge.
TEST(ProxiesParser, MergeKeysExpand) {
  auto ps = Make("", "", "", "")(R"(
base: &base {type: socks5, server: 127.0.0.1}
proxies:
  - {<<: *base, name: m1}
  - {<<: *base, name: m2, type: http}
)");
  ASSERT_TRUE(ps) << ps.error().Message();
  ASSERT_EQ(Names(*ps), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(static_cast<MapProxy&>(*(*ps)[0]).KindText(), "socks5");
  EXPECT_EQ(static_cast<MapProxy&>(*(*ps)[1]).KindText(), "http") << "the entry's own key wins";
}

// The same sealed bytes are read twice: with the matching secret key the proxy appears, and
// without a key decryption fails before any YAML is read.
TEST(ProxiesParser, AgeEncryptedContentReadWithTheKey) {
  auto kp = age::GenX25519KeyPair().value();
  std::vector<std::string> pub{kp.public_key};
  auto sealed = age::EncryptBytes("proxies: [{name: secret, type: ss}]", pub).value();
  EXPECT_EQ(Names(Make("", "", "", "", kp.secret_key)(sealed).value()), (std::vector<std::string>{"secret"}));
  auto noKey = Make()(sealed);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Message().rfind("decrypt config error: ", 0), 0u);
}

TEST(SubscriptionInfo, HeaderForms) {
  auto a = NewSubscriptionInfo("upload=1024; download=2048; total=4096; expire=5000");
  EXPECT_EQ(SubscriptionInfoJSON(a), R"({"Upload":1024,"Download":2048,"Total":4096,"Expire":5000})");
  // Covers the tolerant side: capitals and spaces are accepted, 1.9e3 becomes 1900, "lots" leaves
  // the total at 0, "bogus" is skipped, and the second download value replaces the first.
  auto b = NewSubscriptionInfo("UPLOAD = 1.9e3;total=lots;download=7;bogus;download=8");
  EXPECT_EQ(b.Upload, 1900);
  EXPECT_EQ(b.Total, 0);
  EXPECT_EQ(b.Download, 8);
}

}  // namespace
}  // namespace bk::provider
