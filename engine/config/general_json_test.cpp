/*
 * Builds a General from a small YAML text plus hand-set fields and checks the JSON that
 * GeneralJSON makes of it. Some checks pin key order and enumeration names, and the last ones dump
 * the whole document to prove that the TUIC secrets are absent.
 */
#include "engine/config/general_json.h"

#include <gtest/gtest.h>

namespace bk::config {
namespace {

TEST(GeneralJSONTest, KeysEnumsAndNoSecrets) {
  auto raw = UnmarshalRawConfig(R"(
mode: global
log-level: warning
find-process-mode: always
tun: {stack: system}
tuic-server: {enable: true, listen: "0.0.0.0:443", token: [secret-token], private-key: KEY, users: {u: pw}}
)");
  ASSERT_TRUE(raw);
  General g = parseGeneral(*raw);
  // An empty DNSConfig is enough here: the tun address checked below is the expected default.
  g.Tun = parseTun(raw->tun, DNSConfig{});
  g.TuicServer.enable = true;
  g.TuicServer.token = raw->tuic_server.token;
  g.TuicServer.private_key = raw->tuic_server.private_key;
  g.TuicServer.users = raw->tuic_server.users;
  g.Authentication = {"alice"};
  auto j = GeneralJSON(g);
  // ordered_json keeps insertion order, so begin() is the first key written.
  EXPECT_EQ(j.begin().key(), "port");
  EXPECT_EQ(j["mode"], "global");
  EXPECT_EQ(j["log-level"], "warning");
  EXPECT_EQ(j["find-process-mode"], "always");
  EXPECT_EQ(j["tun"]["stack"], "System");
  EXPECT_EQ(j["tun"]["inet4-address"][0], "198.18.0.1/30");
  EXPECT_FALSE(j["tun"].contains("mtu"));
  EXPECT_TRUE(j["tun"].contains("file-descriptor"));
  EXPECT_EQ(j["lan-allowed-ips"][1], "::/0");
  EXPECT_TRUE(j["skip-auth-prefixes"].is_null());
  EXPECT_EQ(j["authentication"][0], "alice");
  EXPECT_EQ(j["geox-url"].begin().key(), "geo-ip");
  EXPECT_FALSE(j.contains("ss-config"));
  std::string text = j.dump();
  // Searching the dumped text catches a leak under whatever key it appears.
  for (const char* secret : {"secret-token", "KEY", "pw"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace bk::config
