/*
 * Runs one table of inputs through Quote, from plain text and short escapes to broken UTF-8 and
 * unprintable characters in and above the 16-bit range. HTML characters are included because they
 * must stay unescaped here.
 */
#include "engine/common/text/quote.h"

#include <gtest/gtest.h>

namespace bk::text {
namespace {

TEST(Quote, Table) {
  using namespace std::string_literals;
  struct Case {
    // std::string keeps the embedded NUL that a char pointer would end at.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x1b[0m"s + '\0', R"("\x1b[0m\x00")"},
      {"\x7f", R"("\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x82!", R"("\xe2\x82!")"},
      {"\u65e5\u672c \u00e9 \U0001F600", "\"\u65e5\u672c \u00e9 \U0001F600\""},
      {"\u0085", R"("\u0085")"},  // C1 control
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"\u200b\u2028\ufeff", R"("\u200b\u2028\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\uffff", R"("\uffff")"},
      {"'single' <>&%", R"("'single' <>&%")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace bk::text
