/*
 * Compares printed log lines with exact expected text and runs the colour decision through a
 * table. The tests call FormatLine and WantColour directly with fixed arguments, so nothing
 * reaches standard output or a sink.
 */
#include "engine/log/printer.h"

#include <gtest/gtest.h>

namespace bk::log {
namespace {

using namespace std::chrono;

// The cast is needed because the system clock's tick may differ from the milliseconds of this sum.
const text::SysTime kT{duration_cast<text::SysTime::duration>(seconds(1'700'000'000) + milliseconds(120))};

TEST(Printer, LineFormat) {
  struct Case {
    LogLevel level;
    std::string payload;
    const char* want;
  } cases[] = {
      {LogLevel::Info, "hello", R"(time="2023-11-14T22:13:20.120000000Z" level=info msg=hello)"},
      {LogLevel::Debug, "a-b.c_d/e@f^g+h09", R"(time="2023-11-14T22:13:20.120000000Z" level=debug msg=a-b.c_d/e@f^g+h09)"},
      {LogLevel::Warning, "two words", R"(time="2023-11-14T22:13:20.120000000Z" level=warning msg="two words")"},
      {LogLevel::Error, "say \"hi\"\n\ttab", R"(time="2023-11-14T22:13:20.120000000Z" level=error msg="say \"hi\"\n\ttab")"},
      {LogLevel::Info, "a=b", R"(time="2023-11-14T22:13:20.120000000Z" level=info msg="a=b")"},
      {LogLevel::Info, "\u65e5\u672c", "time=\"2023-11-14T22:13:20.120000000Z\" level=info msg=\"\u65e5\u672c\""},
      {LogLevel::Info, "bad\xff", R"(time="2023-11-14T22:13:20.120000000Z" level=info msg="bad\xff")"},
      {LogLevel::Info, "", R"(time="2023-11-14T22:13:20.120000000Z" level=info)"},
  };
  // The table texts hold no line break; it is added here, so a missing or doubled one fails.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(kT, text::Zone::UTC(), c.level, c.payload, false), std::string(c.want) + "\n");
  }
  // The offset is in seconds: -3600 turns 22:13:20 into 21:13:20 and Z into -01:00.
  EXPECT_EQ(FormatLine(kT, text::Zone::Offset(-3600), LogLevel::Info, "x", false),
            "time=\"2023-11-14T21:13:20.120000000-01:00\" level=info msg=x\n");
}

TEST(Printer, ColourKeepsTheLineShape) {
  EXPECT_EQ(FormatLine(kT, text::Zone::UTC(), LogLevel::Error, "x", true),
            "time=\"2023-11-14T22:13:20.120000000Z\" level=\x1b[31merror\x1b[0m msg=x\n");
}

// A CLICOLOR_FORCE that is set but empty still forces colour, even against CLICOLOR "0".
TEST(Printer, ColourChoice) {
  struct Case {
    bool tty;
    const char* force;
    const char* clicolor;
    bool want;
  } cases[] = {
      {true, nullptr, nullptr, true},  {false, nullptr, nullptr, false}, {false, "1", nullptr, true},
      {false, "", "0", true},          {true, "0", nullptr, false},      {true, nullptr, "0", false},
      {true, nullptr, "1", true},      {false, nullptr, "1", false},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is undefined, so unset variables show as "-".
    EXPECT_EQ(WantColour(c.tty, c.force, c.clicolor), c.want)
        << c.tty << " " << (c.force ? c.force : "-") << " " << (c.clicolor ? c.clicolor : "-");
  }
}

}  // namespace
}  // namespace bk::log
