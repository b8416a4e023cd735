/*
 * Pins how a YAML profile text becomes a RawConfig: which defaults fill the gaps, how the document
 * is laid over them, and which inputs are refused with what message. Most tests pass a whole
 * document to UnmarshalRawConfig and read either the record or the error text; the rest call
 * DefaultRawConfig or ExpandMergeKeys directly. Two pieces of process-wide state are involved, the
 * geodata mode and the global age secret keys, and the tests that set them leave them at false and
 * at an empty list.
 */
#include "engine/config/raw_config.h"

#include "engine/common/cmd/cmd.h"
#include "engine/component/age/age.h"
#include "engine/config/yaml_merge.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bk::config {
namespace {

// An empty text, a comment-only text and an explicit null hold no mapping, yet they must succeed
// and give the full set of defaults. The values are pinned one by one, so a changed default has to
// be changed here too.
TEST(RawConfigTest, EmptyInputIsTheDefaultRecord) {
  for (std::string_view doc : {"", "# nothing\n", "~"}) {
    auto raw = UnmarshalRawConfig(doc);
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_EQ(raw->bind_address, "*");
    EXPECT_EQ(raw->mode.value, TunnelMode::Rule);
    EXPECT_EQ(raw->log_level.value, log::LogLevel::Info);
    EXPECT_TRUE(raw->ipv6);
    EXPECT_EQ(raw->find_process_mode, process::FindProcessMode(process::FindProcessMode::Strict));
    EXPECT_EQ(raw->geodata_loader, "memconservative");
    EXPECT_EQ(raw->global_ua, "BrivelKovrin/1.19.34");
    EXPECT_TRUE(raw->etag_support);
    EXPECT_EQ(raw->geo_update_interval, 24);
    // ASSERT stops the test on a wrong size, so the two index reads below cannot run past the end.
    ASSERT_EQ(raw->lan_allowed_ips.size(), 2u);
    EXPECT_EQ(raw->lan_allowed_ips[0].String(), "0.0.0.0/0");
    EXPECT_EQ(raw->lan_allowed_ips[1].String(), "::/0");
    EXPECT_EQ(raw->external_controller_cors.allow_origins, std::vector<std::string>{"*"});
    EXPECT_TRUE(raw->external_controller_cors.allow_private_network);
    EXPECT_EQ(raw->dns.nameserver.size(), 2u);
    EXPECT_EQ(raw->dns.nameserver[1], "tls://223.5.5.5:853");
    EXPECT_EQ(raw->dns.enhanced_mode.value, constant::DNSMode::RedirHost);
    EXPECT_EQ(raw->dns.fake_ip_range, "198.18.0.1/16");
    EXPECT_EQ(raw->dns.ipv6_timeout, 100u);
    EXPECT_EQ(raw->dns.fake_ip_filter.size(), 3u);
    EXPECT_EQ(raw->dns.default_nameserver.size(), 4u);
    EXPECT_TRUE(raw->dns.fallback_filter.geoip);
    EXPECT_EQ(raw->dns.fallback_filter.geoip_code, "CN");
    EXPECT_EQ(raw->ntp.port, 123);
    EXPECT_EQ(raw->ntp.interval, 30);
    EXPECT_EQ(raw->tun.stack.value, constant::TUNStack::Mips);
    EXPECT_EQ(raw->tun.dns_hijack, std::vector<std::string>{"0.0.0.0:53"});
    EXPECT_TRUE(raw->tun.auto_route);
    ASSERT_TRUE(raw->tun.inet6_address.has_value());
    EXPECT_EQ((*raw->tun.inet6_address)[0].String(), "fdfe:dcba:9876::1/126");
    EXPECT_TRUE(raw->tun.recvmsgx);
    EXPECT_EQ(raw->tun.processors_per_channel, 1);
    EXPECT_EQ(raw->tuic_server.max_idle_time, 15000);
    EXPECT_EQ(raw->tuic_server.authentication_timeout, 1000);
    EXPECT_EQ(raw->tuic_server.alpn, std::vector<std::string>{"h3"});
    EXPECT_EQ(raw->tuic_server.max_udp_relay_packet_size, 1500);
    EXPECT_EQ(raw->iptables.inbound_interface, "lo");
    EXPECT_TRUE(raw->iptables.dns_redirect);
    EXPECT_TRUE(raw->experimental.quic_disable_ecn);
    EXPECT_TRUE(raw->profile.store_selected);
    EXPECT_TRUE(raw->sniffer.override_destination);
    EXPECT_TRUE(raw->sniffer.force_dns_mapping);
    EXPECT_TRUE(raw->sniffer.parse_pure_ip);
    // Only the file name at the end is pinned; whatever comes before it in the default may change
    // without touching this test.
    EXPECT_TRUE(raw->geox_url.geosite.ends_with("/geosite.dat"));
    EXPECT_TRUE(raw->geox_url.mmdb.ends_with("/geoip.ivexdb"));
  }
}

// Empties containers in one default record and then builds a second. The order matters: b is made
// after a was changed, so a default kept in shared storage would show up as an empty list in b.
TEST(RawConfigTest, DefaultRecordsShareNothing) {
  RawConfig a = DefaultRawConfig();
  a.dns.nameserver.clear();
  a.tun.inet6_address->clear();
  RawConfig b = DefaultRawConfig();
  EXPECT_EQ(b.dns.nameserver.size(), 2u);
  EXPECT_EQ(b.tun.inet6_address->size(), 1u);
}

// The geodata_mode default is taken from the engine setting at the time DefaultRawConfig runs, so
// the same call gives true and then false.
TEST(RawConfigTest, GeodataModeDefaultFollowsTheEngine) {
  SetGeodataMode(true);
  EXPECT_TRUE(DefaultRawConfig().geodata_mode);
  SetGeodataMode(false);
  EXPECT_FALSE(DefaultRawConfig().geodata_mode);
}

TEST(RawConfigTest, SubRecordsKeepTheirDefaultsAndListsReplaceWhole) {
  auto raw = UnmarshalRawConfig(R"(
dns:
  enable: true
  default-nameserver: [9.9.9.9]
tun:
  stack: SYSTEM
mode: Global
log-level: WARNING
ipv6: false
unknown-key: 1
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_TRUE(raw->dns.enable);
  EXPECT_EQ(raw->dns.nameserver.size(), 2u);
  EXPECT_EQ(raw->dns.enhanced_mode.value, constant::DNSMode::RedirHost);
  EXPECT_EQ(raw->dns.fake_ip_range, "198.18.0.1/16");
  EXPECT_EQ(raw->dns.default_nameserver, std::vector<std::string>{"9.9.9.9"});
  EXPECT_EQ(raw->tun.stack.value, constant::TUNStack::System);
  EXPECT_TRUE(raw->tun.auto_route);
  EXPECT_EQ(raw->mode.value, TunnelMode::Global);
  EXPECT_EQ(raw->log_level.value, log::LogLevel::Warning);
  EXPECT_FALSE(raw->ipv6);
}

// One bad field fails the whole document instead of falling back to its default. needle is only a
// part of the message, which leaves room for other text around it. The cases cover unknown words,
// a list where a number belongs, a prefix length of 33 when IPv4 ends at 32, an unclosed bracket,
// and a list where a mapping is required.
TEST(RawConfigTest, BadValuesFailTheDocument) {
  struct Case {
    const char* doc;
    const char* needle;
  } cases[] = {
      {"tun:\n  stack: lwip\n", "invalid tun stack"},
      {"mode: sideways\n", "invalid mode"},
      {"log-level: loud\n", "invalid log-level"},
      {"find-process-mode: maybe\n", "invalid find process mode"},
      {"dns:\n  enhanced-mode: magic\n", "invalid mode"},
      {"port: [1]\n", "port"},
      {"lan-allowed-ips: [10.0.0.0/33]\n", "10.0.0.0/33"},
      {"dns: [1, 2\n", "yaml"},
      {"dns:\n  nameserver-policy: [a, b]\n", "pipeline must contain YAML mapping, has slice"},
  };
  for (const auto& c : cases) {
    auto raw = UnmarshalRawConfig(c.doc);
    ASSERT_FALSE(raw) << c.doc;
    EXPECT_NE(raw.error().Message().find(c.needle), std::string::npos) << c.doc << " -> " << raw.error().Message();
  }
}

// Entries of hosts and nameserver-policy come out in the order written: z.example stays ahead of
// a.example, where a sorted map would swap them. A single host value becomes a list of one, so
// readers handle one shape.
TEST(RawConfigTest, HostsPoliciesAndTunnelsKeepDocumentForms) {
  auto raw = UnmarshalRawConfig(R"(
hosts:
  z.example: 10.0.0.1
  a.example: [10.0.0.2, 10.0.0.3]
dns:
  nameserver-policy:
    "geosite:cn": 223.5.5.5
    "+.corp": [10.1.1.1, 10.1.1.2]
tunnels:
  - tcp/udp,127.0.0.1:6553,114.114.114.114:53,proxy
  - network: [tcp]
    address: 127.0.0.1:7777
    target: example.com:80
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_EQ(raw->hosts.size(), 2u);
  EXPECT_EQ(raw->hosts[0].first, "z.example");
  EXPECT_EQ(raw->hosts[0].second, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(raw->hosts[1].second.size(), 2u);
  ASSERT_TRUE(raw->dns.nameserver_policy);
  ASSERT_EQ(raw->dns.nameserver_policy->entries.size(), 2u);
  EXPECT_EQ(raw->dns.nameserver_policy->entries[0].first, "geosite:cn");
  EXPECT_EQ(raw->dns.nameserver_policy->entries[1].first, "+.corp");
  ASSERT_EQ(raw->tunnels.size(), 2u);
  // The text form splits at commas into network, address, target and proxy, and tcp/udp splits
  // again at the slash. The mapping form checked next leaves proxy out, which gives an empty
  // string.
  EXPECT_EQ(raw->tunnels[0], (Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "114.114.114.114:53", "proxy"}));
  EXPECT_EQ(raw->tunnels[1], (Tunnel{{"tcp"}, "127.0.0.1:7777", "example.com:80", ""}));

  // Two fields are too few, since a target is required after the address. The three-field texts
  // below get past this check and fail on a missing port instead.
  auto bad = UnmarshalRawConfig("tunnels: [\"tcp,1.1.1.1:1\"]\n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("invalid tunnel config tcp,1.1.1.1:1"), std::string::npos);
  // The port is missing from the address in the first text and from the target in the second, and
  // both give the same message.
  for (const char* text : {"tcp,127.0.0.1,1.1.1.1:53", "tcp,127.0.0.1:53,example.com"}) {
    auto noport = UnmarshalRawConfig(fmt::format("tunnels: [\"{}\"]\n", text));
    ASSERT_FALSE(noport) << text;
    EXPECT_NE(noport.error().Message().find("invalid tunnel target or address"), std::string::npos);
  }
  auto badnet = UnmarshalRawConfig("tunnels: [\"sctp,127.0.0.1:1,1.1.1.1:53\"]\n");
  ASSERT_FALSE(badnet);
  EXPECT_NE(badnet.error().Message().find("invalid tunnel network sctp"), std::string::npos);
}

// Covers a merge key with a single alias and one with a list of aliases. The merge fills in only
// keys the entry lacks, even though << is written before them: entry one keeps udp false and takes
// cipher from base, while entry two has no udp and gets true. The << key itself must be gone
// afterwards.
TEST(RawConfigTest, MergeKeysExpand) {
  auto raw = UnmarshalRawConfig(R"(
base: &base
  type: ss
  cipher: aes-128-gcm
  udp: true
proxies:
  - <<: *base
    name: one
    udp: false
  - <<: [*base]
    name: two
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  ASSERT_EQ(raw->proxies.size(), 2u);
  const auto& one = raw->proxies[0];
  EXPECT_EQ(one.Find("<<"), nullptr);
  // Find gives null for an absent key, so this has to hold before the next line dereferences the
  // result.
  ASSERT_NE(one.Find("cipher"), nullptr);
  EXPECT_EQ(one.Find("cipher")->AsString(), "aes-128-gcm");
  EXPECT_FALSE(one.Find("udp")->AsBool());  // own key wins
  EXPECT_TRUE(raw->proxies[1].Find("udp")->AsBool());
  EXPECT_EQ(raw->proxies[1].Find("name")->AsString(), "two");
}

TEST(RawConfigTest, MergeBudgetAndBadMergeValues) {
  // The second argument limits how much the expansion may process. This small tree, two keys under
  // a and the same two merged into b, already exceeds 3 but fits within 100. The refused run gets
  // copy, and *v goes to the run that must succeed.
  YAML::Node n = YAML::Load("a: &a {x: 1, y: 2}\nb: {<<: *a}\n");
  auto v = structure::FromYaml(n);
  ASSERT_TRUE(v);
  structure::Value copy = *v;
  EXPECT_FALSE(ExpandMergeKeys(copy, 3));
  EXPECT_TRUE(ExpandMergeKeys(*v, 100));

  auto raw = UnmarshalRawConfig("proxies:\n  - <<: 3\n    name: x\n");
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().Message().find("map merge"), std::string::npos);

  // An alias bomb is refused rather than expanded.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Each pass adds a line with ten aliases to the line before it, starting with b as ten times a.
  // Line a holds 10 scalars, b 100, and k, the eleventh letter, would hold a hundred billion if
  // expanded, from a text of about 500 bytes.
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
    prev = c;
  }
  EXPECT_FALSE(UnmarshalRawConfig(bomb));
}

// The bare 34-byte header already counts as armoured, so it must fail with the decrypt prefix and
// not as bad YAML. One dash less has to take the other path, which pins the check at exactly the
// header's length.
TEST(RawConfigTest, ArmourDetectionBoundary) {
  std::string begin = "-----BEGIN AGE ENCRYPTED FILE-----";
  ASSERT_EQ(begin.size(), 34u);
  auto armoured = UnmarshalRawConfig(begin);
  ASSERT_FALSE(armoured);
  EXPECT_TRUE(armoured.error().Message().starts_with("decrypt config error: ")) << armoured.error().Message();
  // 33 bytes are read as YAML (a plain scalar, which is not a mapping).
  auto short_one = UnmarshalRawConfig(begin.substr(0, 33));
  ASSERT_FALSE(short_one);
  EXPECT_FALSE(short_one.error().Message().starts_with("decrypt config error"));
}

// Runs a round trip with the real age tools: make a key pair, encrypt a small profile to its
// public half, then decode it once without and once with the secret key. Machines lacking the two
// binaries skip the test.
TEST(RawConfigTest, AgeArmouredProfileDecodesWithTheGivenKey) {
  if (!std::filesystem::exists("/usr/bin/age") || !std::filesystem::exists("/usr/bin/age-keygen")) {
    GTEST_SKIP() << "age not installed";
  }
  // The process id in the name keeps test processes that run at the same time from writing over
  // each other's files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bk_config_age_{}", getpid());
  std::filesystem::create_directories(dir);
  std::string key_file = (dir / "key.txt").string();
  std::string plain_file = (dir / "profile.yaml").string();
  std::string enc_file = (dir / "profile.age").string();
  ASSERT_TRUE(cmd::ExecArgs({"age-keygen", "-o", key_file}));
  std::string key_text;
  {
    std::ifstream kf(key_file);
    std::string line;
    // age-keygen writes comment lines as well as the key, so only the line with the key prefix is
    // kept.
    while (std::getline(kf, line)) {
      if (line.starts_with("AGE-SECRET-KEY-")) key_text = line;
    }
  }
  ASSERT_FALSE(key_text.empty());
  {
    // The inner block closes the stream, which flushes the text before age reads the file.
    std::ofstream f(plain_file);
    f << "mixed-port: 7890\nmode: direct\n";
  }
  // The -y option derives the public recipient from the secret key file. Trailing line breaks in
  // its output must come off because the text is passed on as one command argument.
  auto pub = cmd::ExecArgs({"age-keygen", "-y", key_file});
  ASSERT_TRUE(pub) << pub.error().Message();
  std::string recipient = *pub;
  while (!recipient.empty() && (recipient.back() == '\n' || recipient.back() == '\r')) recipient.pop_back();
  // The -a option asks for text armour; without it age writes a binary file that lacks the BEGIN
  // line.
  auto enc = cmd::ExecArgs({"age", "-a", "-r", recipient, "-o", enc_file, plain_file});
  ASSERT_TRUE(enc) << enc.error().Message();
  std::ifstream in(enc_file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string armoured = ss.str();
  ASSERT_TRUE(armoured.starts_with("-----BEGIN AGE ENCRYPTED FILE-----"));

  // Without a key the profile cannot be read.
  age::SetGlobalSecretKeys({});
  auto locked = UnmarshalRawConfig(armoured);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Message().starts_with("decrypt config error: "));

  std::vector<std::string> keys{key_text};
  age::SetGlobalSecretKeys(keys);
  auto raw = UnmarshalRawConfig(armoured);
  // The keys are cleared before the checks, since a failing ASSERT returns at once and would leave
  // the key set for later tests in the process.
  age::SetGlobalSecretKeys({});
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->mixed_port, 7890);
  EXPECT_EQ(raw->mode.value, TunnelMode::Direct);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bk::config
