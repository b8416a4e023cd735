/*
 * Checks the profile merge at three levels: the naming, ordering and number helpers, the in-memory
 * merge of parsed documents, and the whole action from member files to the written output. The
 * file tests share a fixture that gives them a temporary home directory and fake proxy builders,
 * write JSON members there and run handleMergeProfiles to its end through AwaitSync. The full run
 * is compared with a golden YAML text, then parsed, merged again and imported, so the output is
 * tested as the next step would use it.
 */
#include "core/merge.h"

#include "core/profile_import.h"
#include "engine/config/config.h"
#include "engine/config/test_fakes.h"
#include "engine/constant/path.h"
#include "tests/support/temp_dir.h"
#include "tests/support/await_sync.h"
#include "tests/support/file_text.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <fstream>

namespace bk::core {
namespace {

using support::AwaitSync;
using support::slurp;
using support::spit;

namespace asio = boost::asio;
using J = nlohmann::ordered_json;

// The set starts with Auto alone, yet "global" and "Direct" get a suffix as well: some names are
// reserved, whatever their case. Each allocated name joins the set, which is why asking for HK
// three times gives HK, HK-2 and HK-3.
TEST(MergeNames, Allocation) {
  std::unordered_set<std::string> taken{"Auto"};
  EXPECT_EQ(allocateProxyName("Auto", taken), "Auto-2");
  EXPECT_EQ(allocateProxyName("global", taken), "global-2");
  EXPECT_EQ(allocateProxyName("Direct", taken), "Direct-2");
  EXPECT_EQ(allocateProxyName("HK", taken), "HK");
  EXPECT_EQ(allocateProxyName("HK", taken), "HK-2");
  EXPECT_EQ(allocateProxyName("HK", taken), "HK-3");
  // An empty name falls back to Proxy and is then numbered like the others.
  EXPECT_EQ(allocateProxyName("", taken), "Proxy");
  EXPECT_EQ(allocateProxyName("", taken), "Proxy-2");
  // Outer blanks go, a run such as CR LF TAB shrinks to one space, and a comma becomes the
  // full-width U+FF0C, as commas separate the fields of a rule line. The literal is split after
  // \x8C because the following c would be read as another hex digit.
  EXPECT_EQ(sanitizeProxyName(" a\r\n\tb,c\nd "), "a b\xEF\xBC\x8C" "c d");
}

TEST(MergeOrder, GroupsAndKeys) {
  // The result respects both inputs: A, B, C from the first list and A, X, C, Y from the second,
  // with shared names listed once.
  EXPECT_EQ(restoreGroupOrder({{"A", "B", "C"}, {"A", "X", "C", "Y"}}),
            (std::vector<std::string>{"A", "B", "X", "C", "Y"}));
  // Equal lengths: the earlier member leads; C goes before its successor A.
  EXPECT_EQ(restoreGroupOrder({{"A", "B"}, {"C", "A"}}), (std::vector<std::string>{"C", "A", "B"}));
  // Empty lists add no constraint and are not an error.
  EXPECT_EQ(restoreGroupOrder({{}, {"Z"}}), std::vector<std::string>{"Z"});
  EXPECT_TRUE(restoreGroupOrder({{}, {}}).empty());
  J m = {{"zeta", 1}, {"port", 2}, {"alpha", 3}, {"name", "n"}};
  // Known keys come first in the given order, and those absent from the object (type, server) are
  // skipped. The rest follow alphabetically, so alpha precedes zeta although it was inserted
  // later.
  EXPECT_EQ(orderedKeys(m, {"name", "type", "server", "port"}), (std::vector<std::string>{"name", "port", "alpha", "zeta"}));
  EXPECT_TRUE(isDomainName("a.example.com"));
  // Address literals, bracketed or not, and the empty string are not domain names.
  EXPECT_FALSE(isDomainName("[::1]"));
  EXPECT_FALSE(isDomainName("1.2.3.4"));
  EXPECT_FALSE(isDomainName(""));
  // Whole floats turn into integers, since 443.0 would otherwise be dumped with its fraction. Real
  // fractions stay, and nested lists are covered too.
  J n = {{"port", 443.0}, {"ratio", 0.5}, {"list", {1.0, 2}}};
  normalizeJsonNumbers(n);
  EXPECT_EQ(n.dump(), R"({"port":443,"ratio":0.5,"list":[1,2]})");
}

class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetProxyBuilders(config::testing_fakes::FakeBuilders());
    dir_ = support::TempDir::Create("merge").value();
    // The old home has to be saved before the next line replaces it, because the setting is
    // process-wide and later tests rely on it.
    oldHome_ = constant::Path().HomeDir();
    constant::SetHomeDir(dir_->str());
  }
  // Runs before dir_ is destroyed, so the home setting does not outlive the directory it names.
  void TearDown() override { constant::SetHomeDir(oldHome_); }
  std::unique_ptr<support::TempDir> dir_;
  std::string oldHome_;
};

// Member A leads: its settings, its key order, its group definitions.
// Equal-length group orders [Select, Auto] and [Select, Extra] give
// Select, Extra, Auto; both servers under example.com fold into one policy
// entry; B's value for hk.example.com and router.lan conflict and lose.
const char* kMemberA = R"({
  "mixed-port": 7890,
  "mode": "rule",
  "proxies": [
    {"port": 443.0, "server": "hk.example.com", "type": "ss", "name": "HK", "cipher": "aes-128-gcm", "password": "123"},
    {"name": "Auto", "type": "ss", "server": "auto.example.com", "port": 1},
    {"name": "Local", "type": "direct"},
    {"name": "Broken"}
  ],
  "proxy-groups": [
    {"name": "Select", "type": "select", "proxies": ["HK", "Broken", "Auto-ish"]},
    {"name": "Auto", "type": "url-test", "proxies": ["HK"], "url": "http://t.test/"}
  ],
  "dns": {
    "enable": true,
    "proxy-server-nameserver": ["223.5.5.5"],
    "proxy-server-nameserver-policy": {"+.example.com": "1.1.1.1"},
    "fake-ip-filter": ["*.lan"]
  },
  "hosts": {"router.lan": "192.168.1.1"},
  "rules": ["MATCH,Select"]
})";

// Member B: the same HK under another name, a clashing name, a prefix.
const char* kMemberB = R"({
  "mixed-port": 1,
  "proxies": [
    {"name": "HK again", "type": "ss", "server": "hk.example.com", "port": 443, "cipher": "aes-128-gcm", "password": "123"},
    {"name": "JP", "type": "ss", "server": "jp.example.org", "port": 2, "dialer-proxy": "Gone"},
    {"name": "Gone"},
    {"name": "Via", "type": "ss", "server": "10.0.0.1", "port": 3, "dialer-proxy": "JP"},
    {"name": "Local", "type": "direct"}
  ],
  "proxy-groups": [
    {"name": "Select", "type": "fallback", "proxies": ["JP", "HK again", "Gone"]},
    {"name": "Extra", "type": "select", "proxies": ["Via"]}
  ],
  "rule-providers": {"ads": {"type": "http", "behavior": "domain", "url": "http://127.0.0.1:9/ads"}},
  "dns": {
    "enable": false,
    "proxy-server-nameserver-policy": {"+.example.com": "9.9.9.9", "+.example.org": ["8.8.8.8"]},
    "fake-ip-filter": ["*.lan", "+.local"]
  },
  "hosts": {"router.lan": "10.0.0.1", "nas.lan": "10.0.0.2"}
})";

// Broken and Gone have no type and are dropped, so they leave the groups, and JP loses its
// dialer-proxy because Gone was its target. Via keeps its own, rewritten to the new name of JP.
// "HK again" equals HK despite 443.0 against 443 and another key order, so B's reference to it
// becomes "[ A ] - HK". Auto-ish stays although no proxy has that name, and Local carries no
// prefix. B's "+.example.org" policy is narrowed to the one server below it, jp.example.org.
const char* kGolden = R"(mixed-port: 7890
mode: rule
proxies:
  - name: "[ A ] - HK"
    type: ss
    server: hk.example.com
    port: 443
    cipher: aes-128-gcm
    password: "123"
  - name: "[ A ] - Auto"
    type: ss
    server: auto.example.com
    port: 1
  - name: Local
    type: direct
  - name: "[ B ] - JP"
    type: ss
    server: jp.example.org
    port: 2
  - name: "[ B ] - Via"
    type: ss
    server: 10.0.0.1
    port: 3
    dialer-proxy: "[ B ] - JP"
proxy-groups:
  - name: Select
    type: select
    proxies:
      - "[ A ] - HK"
      - Auto-ish
      - "[ B ] - JP"
  - name: Extra
    type: select
    proxies:
      - "[ B ] - Via"
  - name: Auto
    type: url-test
    proxies:
      - "[ A ] - HK"
    url: http://t.test/
dns:
  enable: true
  fake-ip-filter:
    - "*.lan"
    - +.local
  proxy-server-nameserver:
    - 223.5.5.5
  proxy-server-nameserver-policy:
    +.example.com: 1.1.1.1
    jp.example.org:
      - 8.8.8.8
hosts:
  nas.lan: 10.0.0.2
  router.lan: 192.168.1.1
rules:
  - MATCH,Select
rule-providers:
  ads:
    type: http
    behavior: domain
    url: http://127.0.0.1:9/ads
)";

TEST_F(Merge, GoldenAndItValidates) {
  spit(dir_->Sub("a.json"), kMemberA);
  spit(dir_->Sub("b.json"), kMemberB);
  MergeProfilesParams p;
  // The "merged" directory does not exist yet; the action has to create it.
  p.output = dir_->Sub("merged/out.yaml");
  // The labels A and B become the "[ A ] - " and "[ B ] - " prefixes.
  p.members = {{"A", dir_->Sub("a.json")}, {"B", dir_->Sub("b.json")}};
  auto r = AwaitSync(handleMergeProfiles(p));
  ASSERT_TRUE(r) << r.error().Message();
  // HK, Auto, JP and Via make 4 proxies, "HK again" is the duplicate, and Broken and Gone are the
  // 2 dropped. The direct entry Local is in the output but counts neither as a proxy nor, the
  // second time, as a duplicate.
  EXPECT_EQ(*r, R"({"proxies":4,"duplicates":1,"groups":3,"dropped":2})");
  std::string merged = slurp(p.output);
  EXPECT_EQ(merged, kGolden);
  // The output is a profile the engine parses.
  auto parsed = config::Parse(merged);
  EXPECT_TRUE(parsed) << parsed.error().Message();

  // Unchanged result: answered without writing.
  ::chmod(p.output.c_str(), 0400);
  struct stat before {};
  ::stat(p.output.c_str(), &before);
  auto again = AwaitSync(handleMergeProfiles(p));
  ASSERT_TRUE(again);
  struct stat after {};
  ::stat(p.output.c_str(), &after);
  // Replacing the file by a rename would normally show as another inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // And the import path takes it as an update.
  ImportProfileParams ip;
  ip.source = p.output;
  ip.output = dir_->Sub("imported.yaml");
  // Asks for the full parse; without it a first import gets just the shape check.
  ip.validate = true;
  EXPECT_EQ(AwaitSync(handleImportProfile(ip)), "");
}

// All runs share one output path, so the final check covers each of these failures.
TEST_F(Merge, Failures) {
  MergeProfilesParams p;
  p.output = dir_->Sub("out.yaml");
  EXPECT_EQ(AwaitSync(handleMergeProfiles(p)).error().Message(), "no profiles to merge");
  p.members = {{"", dir_->Sub("missing.json")}};
  EXPECT_FALSE(AwaitSync(handleMergeProfiles(p)));
  // Valid JSON, but a list at the top level cannot be a profile.
  spit(dir_->Sub("list.json"), "[1, 2]");
  p.members = {{"", dir_->Sub("list.json")}};
  EXPECT_FALSE(AwaitSync(handleMergeProfiles(p)));
  spit(dir_->Sub("broken.json"), R"({"proxies": [{"name": "x"}, {"name": "y"}]})");
  p.members = {{"", dir_->Sub("broken.json")}};
  EXPECT_EQ(AwaitSync(handleMergeProfiles(p)).error().Message(),
            "merge produced no usable proxies: all 2 input proxies were dropped as unparseable");
  // A merged document that does not parse is not written.
  spit(dir_->Sub("bad.json"), R"({"proxies": [{"name": "x", "type": "ss"}], "rules": ["NOT-A-RULE,x"]})");
  p.members = {{"", dir_->Sub("bad.json")}};
  EXPECT_FALSE(AwaitSync(handleMergeProfiles(p)));
  struct stat st {};
  // A failing stat shows that no run above left a file behind.
  EXPECT_NE(::stat(p.output.c_str(), &st), 0);
}

// For "a" the earlier member wins, the equal lists under "b" are no conflict, and a null counts as
// unset, so "n" takes the later value "3".
TEST(MergeConfigs, HostConflictsAndEqualValues) {
  config::SetProxyBuilders(config::testing_fakes::FakeBuilders());
  std::vector<MergeInput> in{
      {J::parse(R"({"hosts": {"a": "1", "b": ["x", "y"], "n": null}})"), ""},
      {J::parse(R"({"hosts": {"a": "2", "b": ["x", "y"], "n": "3"}})"), ""},
  };
  auto r = mergeProfileConfigs(in);
  EXPECT_EQ(r.config["hosts"].dump(), R"({"a":"1","b":["x","y"],"n":"3"})");
  // The proxies key is present even when no member has one, while an empty group list is left out.
  EXPECT_EQ(r.config["proxies"], J::array());
  EXPECT_FALSE(r.config.contains("proxy-groups"));
}

}  // namespace
}  // namespace bk::core
