/*
 * Checks the wire format in both directions. Answers are encoded with Json, cut at the first
 * newline by split, and compared as header and body. A push is compared as one whole string, and
 * parseAction is tried with partial, extra and malformed input.
 */
#include "core/action.h"

#include <gtest/gtest.h>

namespace bk::core {
namespace {

// Only the first newline divides header from body, so a body may hold newlines of its own.
std::pair<std::string, std::string> split(const std::string& payload) {
  auto nl = payload.find('\n');
  return {payload.substr(0, nl), payload.substr(nl + 1)};
}

TEST(ActionResultJson, BodiesAndRawFlag) {
  struct Case {
    const char* name;
    ActionResult r;
    std::string header;
    std::string body;
  };
  // The raw flag is expected for texts and errors, even empty ones, but not for booleans, null, or
  // text with a NUL or invalid UTF-8. The NUL case passes its length, since a plain literal would
  // end at the NUL.
  std::vector<Case> cases = {
      {"flag", {"a#1", "startLog", true, 0}, R"({"id":"a#1","method":"startLog","code":0})", "true"},
      {"raw text", {"b", "getLogs", std::string("[]"), 0}, R"({"id":"b","method":"getLogs","code":0,"raw":true})",
       "[]"},
      {"empty text", {"c", "m", std::string(), 0}, R"({"id":"c","method":"m","code":0,"raw":true})", ""},
      {"error", {"d", "m", Error("panic: boom"), -1}, R"({"id":"d","method":"m","code":-1,"raw":true})",
       "panic: boom"},
      {"nul goes as json", {"e", "m", std::string("a\0b", 3), 0}, R"({"id":"e","method":"m","code":0})",
       R"("a\u0000b")"},
      {"invalid utf-8 goes as json", {"f", "m", std::string("a\xff"), 0}, R"({"id":"f","method":"m","code":0})",
       R"("a\ufffd")"},
      {"null", {"g", "m", std::monostate{}, 0}, R"({"id":"g","method":"m","code":0})", "null"},
      {"html-safe header", {"<&>", "m", true, 0}, R"({"id":"\u003c\u0026\u003e","method":"m","code":0})", "true"},
  };
  for (const auto& c : cases) {
    auto p = Json(c.r);
    // Stops here on failure, because *p below needs a value.
    ASSERT_TRUE(p.has_value()) << c.name;
    auto [h, b] = split(*p);
    EXPECT_EQ(h, c.header) << c.name;
    EXPECT_EQ(b, c.body) << c.name;
  }
}

TEST(ActionResultJson, PushCarriesMessage) {
  auto p = Json(makeMessage("log", R"({"LogLevel":"info"})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "{\"id\":\"\",\"method\":\"message\",\"code\":0}\n{\"type\":\"log\",\"data\":{\"LogLevel\":\"info\"}}");
}

TEST(ParseAction, KeysAndErrors) {
  auto a = parseAction(R"({"id":"x","method":"getIsInit","extra":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "x");
  EXPECT_EQ(a->method, "getIsInit");
  EXPECT_FALSE(a->data.has_value());
  auto b = parseAction(R"({"data":"t"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->method, "");
  // A JSON string compares equal to its plain text, without quotes.
  EXPECT_EQ(*b->data, "t");
  // Three separate failures: no JSON at all, JSON that is not an object, and an id of the wrong
  // type.
  EXPECT_FALSE(parseAction(""));
  EXPECT_FALSE(parseAction("[1]"));
  EXPECT_FALSE(parseAction(R"({"id":5})"));
}

}  // namespace
}  // namespace bk::core
