/*
 * Tests the encoder by parsing its output again and comparing the values, and by matching exact
 * text where the layout matters.
 */
#include "engine/config/yaml_emit.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace bk::config {
namespace {

using structure::Value;

// A failed conversion is recorded but does not stop the test; the caller then compares against a
// default Value.
Value Reread(const std::string& text) {
  auto v = structure::FromYaml(YAML::Load(text));
  EXPECT_TRUE(v.has_value());
  return v ? *v : Value();
}

TEST(EncodeYaml, TextsThatLookLikeOtherTypesStayTexts) {
  Value::List items;
  for (const char* s : {"0123", "1e10", "true", "false", "yes", "~", "null", "", "0x1F", ".inf", "-5", "1_000",
                        "plain text", "a: b", "- dash", "#hash", "🚀 Rocket", "\xee\x80\x80 private"}) {
    items.emplace_back(std::string(s));
  }
  // "real" is a whole float that must keep its decimal point to read back as a float, and the two
  // empty containers take the flow form.
  Value doc = Value::MakeMap({{"texts", Value(items)},
                              {"int", Value(std::int64_t{7890})},
                              {"real", Value(1.0)},
                              {"half", Value(1.5)},
                              {"on", Value(true)},
                              {"none", Value()},
                              {"empty-list", Value(Value::List{})},
                              {"empty-map", Value(Value::Map{})}});
  auto text = EncodeYaml(doc);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(Reread(*text), doc) << *text;
  // Characters beyond U+FFFF are written literally.
  EXPECT_NE(text->find("🚀 Rocket"), std::string::npos) << *text;
  // The newline right after the digits shows that the integer is written without quotes.
  EXPECT_NE(text->find("int: 7890\n"), std::string::npos) << *text;
}

TEST(EncodeYaml, BlockStyleWithTwoSpaces) {
  Value doc = Value::MakeMap({{"proxies", Value::MakeList({Value::MakeMap({{"name", "a"}, {"port", 1}})})}});
  auto text = EncodeYaml(doc);
  ASSERT_TRUE(text.has_value());
  // The list is indented below its key, and its first entry shares the line with the dash.
  EXPECT_EQ(*text, "proxies:\n  - name: a\n    port: 1\n");
}

}  // namespace
}  // namespace bk::config
