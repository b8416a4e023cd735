// The core program against the app-side driver: dial-back, frame limits and
// the end of the link.
#include "tests/support/driver/app_driver.h"

#include <gtest/gtest.h>

namespace bk::testing {
namespace {

const char* kCore = BK_BINARY_DIR "/core/BrivelKovrinCore";

AppDriver::Options options(bool tcp = false) {
  AppDriver::Options o;
  o.corePath = kCore;
  o.tcp = tcp;
  return o;
}

TEST(CoreLink, AnswersOverUnixSocketAndTcpPort) {
  for (bool tcp : {false, true}) {
    AppDriver d;
    ASSERT_EQ(d.start(options(tcp)), std::nullopt);
    if (tcp) {
      EXPECT_EQ(d.address().find_first_not_of("0123456789"), std::string::npos);
    }
    auto f = d.call("getIsInit", nullptr);
    ASSERT_TRUE(f.has_value()) << d.coreStderr();
    EXPECT_EQ(f->code(), 0);
    EXPECT_EQ(f->body, "false");
    d.closeLink();
    EXPECT_EQ(d.waitExit(std::chrono::seconds(5)), 0);
  }
}

TEST(CoreLink, MalformedFramesAreSkipped) {
  AppDriver d;
  ASSERT_EQ(d.start(options()), std::nullopt);
  ASSERT_TRUE(d.sendFrame(""));
  ASSERT_TRUE(d.sendFrame("{not json"));
  // The largest frame the core reads: junk, so it is skipped too.
  ASSERT_TRUE(d.sendFrame(std::string(0x2000000, 'x')));
  auto f = d.call("getIsInit", nullptr, std::chrono::seconds(30));
  ASSERT_TRUE(f.has_value()) << d.coreStderr();
  EXPECT_EQ(f->body, "false");
  auto err = d.coreStderr();
  std::size_t count = 0;
  for (auto p = err.find("unmarshal error: "); p != std::string::npos; p = err.find("unmarshal error: ", p + 1)) ++count;
  EXPECT_EQ(count, 3u) << err;
}

TEST(CoreLink, OversizedFrameEndsTheLink) {
  AppDriver d;
  ASSERT_EQ(d.start(options()), std::nullopt);
  ASSERT_TRUE(d.sendLength(0x2000001));
  EXPECT_EQ(d.waitExit(std::chrono::seconds(5)), 0);
  EXPECT_NE(d.coreStderr().find("read error: frame too large: 33554433"), std::string::npos) << d.coreStderr();
}

TEST(CoreLink, EndOfStreamInsideAPartIsAReadErrorAndBeforeItIsNot) {
  struct Case {
    const char* name;
    std::string bytes;
    bool readError;
  };
  std::uint32_t ten = 10;
  std::string len(reinterpret_cast<const char*>(&ten), 4);
  for (const auto& c : std::vector<Case>{{"inside the length", len.substr(0, 2), true},
                                         {"inside the payload", len + "abc", true},
                                         {"before the payload", len, false}}) {
    AppDriver d;
    ASSERT_EQ(d.start(options()), std::nullopt);
    ASSERT_TRUE(d.sendBytes(c.bytes));
    d.closeLink();
    EXPECT_EQ(d.waitExit(std::chrono::seconds(5)), 0) << c.name;
    EXPECT_EQ(d.coreStderr().find("read error: unexpected EOF") != std::string::npos, c.readError)
        << c.name << ": " << d.coreStderr();
  }
}

TEST(CoreLink, ClosingTheAppEndEndsTheProcessQuietly) {
  AppDriver d;
  ASSERT_EQ(d.start(options()), std::nullopt);
  d.closeLink();
  EXPECT_EQ(d.waitExit(std::chrono::seconds(5)), 0);
  EXPECT_EQ(d.coreStderr(), "");
}

TEST(CoreProgram, ArgumentsAndDialFailures) {
  std::string out;
  FILE* p = popen((std::string(kCore) + " 2>/dev/null; echo status=$?").c_str(), "r");
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  EXPECT_EQ(out, "Arguments error\nstatus=1\n");
  out.clear();
  p = popen((std::string(kCore) + " /nonexistent/x.sock 2>&1; echo status=$?").c_str(), "r");
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  EXPECT_NE(out.find("status=2"), std::string::npos) << out;
}

}  // namespace
}  // namespace bk::testing
