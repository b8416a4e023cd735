#include "engine/listener/tun/auto_redirect.h"

#include <gtest/gtest.h>

namespace bk::listener::tun {
namespace {

TEST(TunAutoRedirect, RulesCarryValuesAsData) {
  AutoRedirectOptions o;
  o.tun_name = "bktun0";
  o.exclude_address = {*component::cidr::Prefix::Parse("10.1.2.3/8"), *component::cidr::Prefix::Parse("fd00::/8")};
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

TEST(TunAutoRedirect, RefusesValuesThatCannotBeRules) {
  struct Case {
    std::function<void(AutoRedirectOptions&)> edit;
    uint16_t port;
  };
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
