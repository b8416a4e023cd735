/*
 * Checks the JSON answer of handleParseNodes for blank text, for the document shapes it accepts,
 * and for share links and junk. The entries use loopback addresses and are only built, so no
 * server has to listen.
 */
#include "core/config/nodes_parse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bk::core::config {
namespace {

// Parsing throws on malformed text, so each test also proves that the answer is valid JSON.
nlohmann::json Answer(const std::string& text) { return nlohmann::json::parse(handleParseNodes(text)); }

TEST(ParseNodes, BlankText) {
  auto j = Answer("  \n ");
  EXPECT_EQ(j["error"], "empty content");
  EXPECT_EQ(j["invalid"], 0);
  EXPECT_TRUE(j["proxies"].is_null());
  EXPECT_TRUE(j["invalidItems"].is_null());
}

TEST(ParseNodes, DocumentShapes) {
  // One entry per outcome: "a" is usable and loses its dialer, the blank name is reported with its
  // space intact, and the unknown type fails in the outbound parser.
  auto doc = Answer(R"(
proxies:
  - {name: a, type: socks5, server: 127.0.0.1, port: 1080, dialer-proxy: other}
  - {name: " ", type: socks5, server: 127.0.0.1, port: 1080}
  - {name: bad, type: no-such-kind, server: 127.0.0.1, port: 1}
)");
  ASSERT_EQ(doc["proxies"].size(), 1u);
  EXPECT_EQ(doc["proxies"][0]["name"], "a");
  EXPECT_FALSE(doc["proxies"][0].contains("dialer-proxy"));
  EXPECT_EQ(doc["invalid"], 2);
  EXPECT_EQ(doc["invalidItems"][0]["name"], " ");
  EXPECT_EQ(doc["invalidItems"][0]["error"], "missing name");
  EXPECT_EQ(doc["invalidItems"][1]["name"], "bad");
  EXPECT_FALSE(doc["invalidItems"][1]["error"].get<std::string>().empty());
  EXPECT_EQ(doc["error"], "");

  // JSON goes through the YAML loader as well, and a lone map with a "type" counts as one entry.
  auto one = Answer(R"({"name": "solo", "type": "http", "server": "127.0.0.1", "port": 3128})");
  ASSERT_EQ(one["proxies"].size(), 1u);

  // A list item that is not a map is passed over without being counted as invalid.
  auto mixed = Answer("- {name: m, type: socks5, server: 127.0.0.1, port: 1}\n- just text\n");
  ASSERT_EQ(mixed["proxies"].size(), 1u);
  EXPECT_EQ(mixed["invalid"], 0);

  auto allBad = Answer("- {name: x, type: socks5}\n- {name: y, type: nope}\n");
  EXPECT_TRUE(allBad["proxies"].is_null());
  EXPECT_EQ(allBad["invalid"], 2);
  // Both entries fail, so the overall error must equal that of the second one.
  EXPECT_EQ(allBad["error"], allBad["invalidItems"][1]["error"]);
}

TEST(ParseNodes, ShareLinksAndGarbage) {
  auto links = Answer("socks://dXNlcjpwYXNz@127.0.0.1:1080#s1\nss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:8388#s2\n");
  ASSERT_TRUE(links["proxies"].is_array()) << links.dump();
  // At least one usable link is enough here; the exact number is left open.
  EXPECT_GE(links["proxies"].size(), 1u);
  auto junk = Answer("this is not a node list");
  EXPECT_EQ(junk["error"], "convert v2ray subscribe error: format invalid");
  EXPECT_TRUE(junk["proxies"].is_null());
  // An empty list yields no candidates, so the text goes on to the link converter and ends with
  // the same error as junk.
  auto empty = Answer("proxies: []");
  EXPECT_EQ(empty["error"], "convert v2ray subscribe error: format invalid");
}

}  // namespace
}  // namespace bk::core::config
