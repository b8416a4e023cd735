#include "engine/listener/parse.h"

#include <gtest/gtest.h>

namespace bk::listener {
namespace {

using structure::Value;

TEST(ParseListener, TypeIsCheckedExactly) {
  struct Case {
    Value entry;
    std::string error;
  };
  const Case cases[] = {
      {Value::MakeMap({{"name", Value(std::string("a"))}}), "missing type"},
      {Value::MakeMap({{"type", Value(int64_t{1})}}), "missing type"},
      {Value::MakeMap({{"type", Value()}}), "missing type"},
      {Value::MakeMap({{"Type", Value(std::string("http"))}}), "missing type"},
      {Value::MakeMap({{"type", Value(std::string("HTTP"))}}), "unsupport proxy type: HTTP"},
      {Value::MakeMap({{"type", Value(std::string("ftp"))}}), "unsupport proxy type: ftp"},
      {Value::MakeMap({{"type", Value(std::string("http"))}}), "unsupported: http inbound is not available yet"},
      {Value::MakeMap({{"type", Value(std::string("hysteria2-realm"))}}),
       "unsupported: hysteria2-realm inbound is not available yet"},
  };
  for (const auto& c : cases) {
    auto r = ParseListener(c.entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace bk::listener
