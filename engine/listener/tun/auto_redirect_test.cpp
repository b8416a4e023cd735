/*
 * Checks the nftables batches as serialized text without touching the kernel: nothing here starts
 * the server or runs a batch, so no privileges are needed. The expected fragments rely on
 * nlohmann::json writing object keys in sorted order and dump() adding no spaces. The cases cover
 * the plain redirect rules, mark mode with its set updates, and values the builder must refuse.
 */
#include "engine/listener/tun/auto_redirect.h"

#include <gtest/gtest.h>

namespace bk::listener::tun {
namespace {

TEST(TunAutoRedirect, RulesCarryValuesAsData) {
  AutoRedirectOptions o;
  o.tun_name = "bktun0";
  o.exclude_address = {*component::cidr::Prefix::Parse("10.1.2.3/8"), *component::cidr::Prefix::Parse("fd00::/8")};
  // The first range holds one port and must collapse to the plain number 22.
  o.exclude_dst_port = {{22, 22}, {6000, 6100}};
  o.include_uid = {{1000, 2000}};
  auto j = BuildRedirectRules(o, 4321);
  ASSERT_TRUE(j) << j.error().Message();
  std::string text = j->dump();
  EXPECT_NE(text.find(R"({"prefix":{"addr":"10.0.0.0","len":8}})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"prefix":{"addr":"fd00::","len":8}})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"set":[22,{"range":[6000,6100]}]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("right":"bktun0")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"redirect":{"port":4321}})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("value":8227)"), std::string::npos) << text;  // input mark 0x2023
}

TEST(TunAutoRedirect, MarkModeSetsAndTheirUpdates) {
  AutoRedirectOptions o;
  o.tun_name = "bktun0";
  o.mark_mode = true;
  // The exclude switch stays off. Its sets are still declared, so the check below searches for the
  // name with @, which only a rule would contain.
  o.has_route_address_set = true;
  auto j = BuildRedirectRules(o, 4321);
  ASSERT_TRUE(j);
  std::string text = j->dump();
  EXPECT_NE(text.find(R"("name":"output_route")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("right":"@route_address4")"), std::string::npos) << text;
  EXPECT_EQ(text.find("@route_exclude_address4"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"masquerade":null})"), std::string::npos) << text;

  RouteSets sets;
  // One mixed list feeds two sets. The expected elem arrays hold a single prefix each, which shows
  // that the other family was left out.
  sets.route_address = {*component::cidr::Prefix::Parse("198.51.100.7/24"), *component::cidr::Prefix::Parse("2001:db8::/32")};
  auto u = BuildRouteSetUpdate(o, sets);
  ASSERT_TRUE(u);
  text = u->dump();
  EXPECT_NE(text.find(R"({"flush":{"set":{"family":"inet","name":"route_address4","table":"kovrin"}}})"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("elem":[{"prefix":{"addr":"198.51.100.0","len":24}}],"family":"inet","name":"route_address4")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("elem":[{"prefix":{"addr":"2001:db8::","len":32}}],"family":"inet","name":"route_address6")"),
            std::string::npos)
      << text;
  // Empty sets are flushed and left empty: they match nothing.
  EXPECT_NE(text.find(R"({"flush":{"set":{"family":"inet","name":"route_exclude_address6","table":"kovrin"}}})"),
            std::string::npos);
}

TEST(TunAutoRedirect, RefusesValuesThatCannotBeRules) {
  struct Case {
    std::function<void(AutoRedirectOptions&)> edit;
    uint16_t port;
  };
  // Each case spoils one input and leaves the rest valid, so a refusal points to that input. The
  // range {1, 70000} fails on its end, above 65535; the last case changes only the port.
  std::vector<Case> cases = {
      {[](AutoRedirectOptions& o) { o.tun_name = "tun\" accept"; }, 1000},
      {[](AutoRedirectOptions& o) { o.tun_name = ""; }, 1000},
      {[](AutoRedirectOptions& o) { o.input_mark = 0; }, 1000},
      {[](AutoRedirectOptions& o) { o.table_name = "kovrin; flush ruleset"; }, 1000},
      {[](AutoRedirectOptions& o) { o.exclude_src_port = {{1, 70000}}; }, 1000},
      {[](AutoRedirectOptions&) {}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AutoRedirectOptions o;
    o.tun_name = "bktun0";
    cases[i].edit(o);
    EXPECT_FALSE(BuildRedirectRules(o, cases[i].port)) << "case " << i;
  }
}

}  // namespace
}  // namespace bk::listener::tun
