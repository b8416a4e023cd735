/*
 * Runs the default steps through the real pipeline and checks where they depend on each other:
 * nodes before the chain, hosts together with DNS, and the prefix put on a failing step's error.
 * Each test patches the same small profile and inspects the changed config or the message.
 */
#include "core/config/patch_steps.h"

#include "core/config/patch_groups.h"
#include "core/config/patch_test_util.h"

namespace bk::core::config {
namespace {

using namespace testing;

// The installed steps are global to the process, so they are set before each test and restored
// after it.
class PatchStepsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPatchSteps(DefaultPatchSteps()); }
  void TearDown() override { SetPatchSteps(DefaultPatchSteps()); }
};

const char* kProfile = R"(
mode: rule
allow-lan: false
proxies:
  - {name: hk, type: socks5, server: hk.example, port: 1}
proxy-groups:
  - {name: Proxy, type: select, proxies: [hk, DIRECT]}
  - {name: Auto, type: url-test, proxies: [hk, DIRECT]}
dns:
  enable: true
  listen: 0.0.0.0:1053
  nameserver: [tls://8.8.8.8:853]
rules:
  - MATCH,Proxy
)";

// Nodes are added before the chain step, so a user node can be the entry.
TEST_F(PatchStepsTest, NodesThenChainThenDns) {
  auto raw = Profile(kProfile);
  auto patch = Patch(R"({
    "nodes": [{"proxy": {"name": "mine", "type": "socks5", "server": "10.1.1.1", "port": 1}, "groups": ["Proxy"]}],
    "chain-policy": {"enabled": true, "entry": "mine", "landing": "hk"},
    "hosts": [{"key": "hk.example", "value": "10.0.0.9"}]})");
  auto out = applyPatchWithReport(raw, patch);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(TextMember(raw.proxies[0], "dialer-proxy"), "mine");
  // The user node goes to the head of the group, while hk keeps index 0 in the proxy list and, as
  // the landing, gets mine as its dialer.
  EXPECT_EQ(TextList(raw.proxy_groups[0], "proxies"), (std::vector<std::string>{"mine", "hk", "DIRECT"}));
  EXPECT_EQ(TextMember(raw.proxy_groups[1], "exclude-type"), "Direct");
  EXPECT_EQ(raw.dns.nameserver, (std::vector<std::string>{"tls://8.8.8.8:853#Proxy"}));
  EXPECT_EQ(raw.dns.listen, "127.0.0.1:1053");
  ASSERT_FALSE(raw.hosts.empty());
  EXPECT_EQ(raw.hosts.back().first, "hk.example");
}

TEST_F(PatchStepsTest, ChainErrorsAreWrapped) {
  auto raw = Profile(kProfile);
  auto out = applyPatchWithReport(raw, Patch(R"({"chain-policy": {"enabled": true, "entry": "DIRECT", "landing": "hk"}})"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "patch chain: \"DIRECT\" is not a chain node");
  // This call reuses the config of the failed call before it; only the error prefix is of interest
  // here.
  auto bad = applyPatchWithReport(raw, Patch(R"({"override-dns": true, "dns": {"enable": "maybe"}})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("patch dns: ")) << bad.error().Message();
}

}  // namespace
}  // namespace bk::core::config
