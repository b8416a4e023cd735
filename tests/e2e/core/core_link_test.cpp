// The core program against the app-side driver: dial-back, frame limits and
// the end of the link.
#include "tests/support/driver/app_driver.h"

#include <gtest/gtest.h>

namespace bk::testing {
namespace {

// Starts the core program as a child process and checks its side of the link: replies, treatment
// of bad frames, exit codes and what it writes to stderr. Most tests start an AppDriver with
// options(), send calls or raw bytes, then close the link and wait for the exit. A frame is a
// four-byte length followed by its payload. The actions test goes through key generation, the
// store, logs and shutdown over one connection, so its steps depend on their order.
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
      // Over TCP the address is a bare port number, so it may contain nothing but digits.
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
  // The reply shows that the link outlived the three bad frames. The longer limit leaves time for
  // the 32 MiB frame to be read first.
  auto f = d.call("getIsInit", nullptr, std::chrono::seconds(30));
  ASSERT_TRUE(f.has_value()) << d.coreStderr();
  EXPECT_EQ(f->body, "false");
  auto err = d.coreStderr();
  std::size_t count = 0;
  // Counts the occurrences by searching again from one past the last match; one error is expected
  // for each bad frame.
  for (auto p = err.find("unmarshal error: "); p != std::string::npos; p = err.find("unmarshal error: ", p + 1)) ++count;
  EXPECT_EQ(count, 3u) << err;
}

TEST(CoreLink, OversizedFrameEndsTheLink) {
  AppDriver d;
  ASSERT_EQ(d.start(options()), std::nullopt);
  // 0x2000001 is 33554433, one byte over the limit. No payload follows, so the core must refuse on
  // the length alone.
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
  // The length is copied in the machine's own byte order; on a little-endian host these are the
  // bytes 0a 00 00 00.
  std::string len(reinterpret_cast<const char*>(&ten), 4);
  // The three cut points are 2 of the 4 length bytes, 3 of the 10 promised payload bytes, and a
  // complete length with no payload at all. The last one counts as an ordinary end of stream.
  for (const auto& c : std::vector<Case>{{"inside the length", len.substr(0, 2), true},
                                         {"inside the payload", len + "abc", true},
                                         {"before the payload", len, false}}) {
    AppDriver d;
    ASSERT_EQ(d.start(options()), std::nullopt);
    ASSERT_TRUE(d.sendBytes(c.bytes));
    d.closeLink();
    EXPECT_EQ(d.waitExit(std::chrono::seconds(5)), 0) << c.name;
    // Comparing with readError checks both directions: the message must appear in the first two
    // cases and be absent in the third.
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
  // The shell appends the exit status to the output, so one string comparison covers both. Here
  // stderr is dropped, which shows that the usage message goes to stdout.
  FILE* p = popen((std::string(kCore) + " 2>/dev/null; echo status=$?").c_str(), "r");
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  EXPECT_EQ(out, "Arguments error\nstatus=1\n");
  out.clear();
  // A socket path that does not exist gives status 2, apart from status 1 for missing arguments.
  // stderr is merged in so that a failure shows the program's message.
  p = popen((std::string(kCore) + " /nonexistent/x.sock 2>&1; echo status=$?").c_str(), "r");
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  EXPECT_NE(out.find("status=2"), std::string::npos) << out;
}

}  // namespace
}  // namespace bk::testing

namespace bk::testing {
namespace {

TEST(CoreActions, AgeKeysStoreAndLogsOverTheLink) {
  AppDriver d;
  ASSERT_EQ(d.start(options()), std::nullopt);
  // No data: an X25519 pair; the hybrid one on request.
  auto pair = d.call("generateAgeKeyPair", nullptr);
  ASSERT_TRUE(pair) << d.coreStderr();
  auto keys = pair->json();
  ASSERT_TRUE(keys.is_object()) << pair->body;
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(keys["public-key"].get<std::string>().rfind("age1", 0), 0u);
  auto hybrid = d.call("generateAgeKeyPair", "mlkem768x25519");
  ASSERT_TRUE(hybrid);
  EXPECT_NE(hybrid->json()["public-key"].get<std::string>(), keys["public-key"].get<std::string>());
  auto pub = d.call("convertAgeSecretKeyToPublicKey", keys["secret-key"]);
  ASSERT_TRUE(pub);
  // Deriving the public key from the secret one must give the same key that was returned with the
  // pair.
  EXPECT_EQ(pub->body, keys["public-key"].get<std::string>());
  auto bad = d.call("convertAgeSecretKeyToPublicKey", "not a key");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->code(), -1);

  // Before initZelta the store answers as for an unknown space.
  auto early = d.call("storeSet", R"({"ns":"toolbox","key":"k","data":1})");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->body, "false");
  char tmpl[] = "/tmp/bk-home-XXXXXX";
  std::string home = mkdtemp(tmpl);
  // The home directory must exist and be passed in here before storeSet can succeed; the same kind
  // of call answered "false" above.
  auto init = d.call("initZelta", nlohmann::json({{"home-dir", home}, {"version", 3}}).dump());
  ASSERT_TRUE(init);
  EXPECT_EQ(init->body, "true");
  auto set = d.call("storeSet", R"({"ns":"toolbox","key":"k","data":{"a": 1}})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->body, "true");
  auto got = d.call("storeGet", R"({"ns":"toolbox","key":"k"})");
  ASSERT_TRUE(got);
  // The space after the colon is kept, so the value comes back as the text that was stored and is
  // not serialised again.
  EXPECT_EQ(got->body, R"({"a": 1})");
  EXPECT_TRUE(got->raw());

  // Logs: an empty history answers the raw text [], state is accepted.
  auto logs = d.call("getLogs", nullptr);
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->raw());
  auto st = d.call("setState", R"({"current-profile-name":"p"})");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->body, "true");
  auto shut = d.call("shutdown", nullptr);
  ASSERT_TRUE(shut);
  EXPECT_EQ(shut->body, "true");
  // shutdown ends the initialised state but not the process: the core still answers on the same
  // link and reports false.
  auto after = d.call("getIsInit", nullptr);
  ASSERT_TRUE(after) << d.coreStderr();
  EXPECT_EQ(after->body, "false");
  std::string cleanup = "rm -rf '" + home + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace
}  // namespace bk::testing
