/*
 * Builds JSON through chained writer calls and from nlohmann values, then compares the complete
 * text, so commas, key order and escaping are checked together.
 */
#include "engine/common/text/json_writer.h"

#include <gtest/gtest.h>

namespace bk::text {
namespace {

TEST(JsonWriter, NestedRecordInWriteOrder) {
  // The existing text must survive, because the writer appends and does not clear the string.
  std::string out = "prefix:";
  JsonWriter w(out);
  w.BeginObject()
      .Key("z").String("<b>")
      .Key("a").Int(-5)
      .Key("big").Uint(18446744073709551615ull)
      .Key("f").Double(0.5)
      .Key("ok").Bool(true)
      .Key("none").Null()
      .Key("list").BeginArray().Int(1).BeginObject().EndObject().BeginArray().EndArray().String("x").EndArray()
      .Key("obj").BeginObject().Key("k").Raw(R"({"r":1})").EndObject()
      .EndObject();
  EXPECT_EQ(out,
            R"(prefix:{"z":"\u003cb\u003e","a":-5,"big":18446744073709551615,"f":0.5,"ok":true,"none":null,)"
            R"("list":[1,{},[],"x"],"obj":{"k":{"r":1}}})");
}

TEST(JsonWriter, TopLevelSequenceOfValues) {
  std::string out;
  // An empty array as the first value must come out without any comma.
  JsonWriter(out).BeginArray().EndArray();
  EXPECT_EQ(out, "[]");
}

TEST(JsonWriter, NlohmannValuesKeepTheirOrder) {
  // ordered_json iterates in insertion order, so "zeta" stays ahead of "alpha".
  nlohmann::ordered_json j;
  j["zeta"] = "a&b";
  j["alpha"] = {1, 2.5, false, nullptr};
  j["n"] = 1e21;
  // The largest 64-bit unsigned value would come out wrong if it passed through a signed integer
  // or a double.
  j["u"] = 18446744073709551615ull;
  EXPECT_EQ(DumpJSON(j), R"({"zeta":"a\u0026b","alpha":[1,2.5,false,null],"n":1e+21,"u":18446744073709551615})");
  // A plain json object is a sorted map.
  nlohmann::json s = {{"b", 1}, {"a", "\u2028"}};
  EXPECT_EQ(DumpJSON(s), R"({"a":"\u2028","b":1})");
}

}  // namespace
}  // namespace bk::text
