/*
 * Compares escaped strings with exact expected text, covering short escapes, hex escapes,
 * untouched UTF-8 and malformed bytes. A second test parses the output with nlohmann as an
 * independent reader.
 */
#include "engine/common/text/json_escape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace bk::text {
namespace {

TEST(JSONString, Escapes) {
  using namespace std::string_literals;
  struct Case {
    // A std::string rather than a char pointer, so that an input can contain a NUL byte.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      // Every byte outside valid UTF-8 is replaced on its own.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONString(c.in), c.want) << c.want;
}

TEST(JSONString, ReadsBackAsTheSameTextWhenValid) {
  const std::string in = "k\"<>&\u2028\x01\t\u00e9\U0001F600";
  EXPECT_EQ(nlohmann::json::parse(JSONString(in)).get<std::string>(), in);
}

}  // namespace
}  // namespace bk::text
