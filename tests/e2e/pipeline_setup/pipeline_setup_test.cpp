// The app's road through the core: initZelta, validateConfig, setupConfig
// and startListener with a profile whose SOCKS5 outbound is dante; curl
// through the mixed port reaches nginx, and updateConfig moves the port.
#include "tests/support/driver/app_driver.h"
#include "tests/support/free_port.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace bk::testing {
namespace {

using namespace std::chrono_literals;

const char* kCore = BK_BINARY_DIR "/core/BrivelKovrinCore";

// Returns the page or an error text, never a status: success is judged by nginx's greeting in the
// result. curl's limit of 5 seconds lies below the command's 8.
std::string Curl(std::uint16_t proxy_port, std::uint16_t target_port) {
  auto r = support::RunCommand({"curl", "-sS", "--max-time", "5", "-x",
                                "http://127.0.0.1:" + std::to_string(proxy_port),
                                "http://127.0.0.1:" + std::to_string(target_port) + "/"},
                               std::chrono::milliseconds(8000));
  return r ? r->output : r.error().Message();
}

// The body of a text answer ("" for an empty text).
std::string TextBody(const CoreFrame& f) {
  // A JSON string is unwrapped, so an answer of two quote characters becomes "". Any other body is
  // returned as it came.
  auto j = f.json();
  return j.is_string() ? j.get<std::string>() : f.body;
}

// Every test gets its own nginx as the target, dante as the SOCKS5 hop and a core process with a
// fresh home directory.
class PipelineSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peers start before home_ is set. If one is missing, the skip leaves home_ empty, and
    // TearDown then does not touch a core that was never started.
    auto nginx = support::Peer::Start(support::NginxPeer());
    if (!nginx) GTEST_SKIP() << "nginx: " << nginx.error().Message();
    nginx_ = std::move(*nginx);
    auto dante = support::Peer::Start(support::DantePeer());
    if (!dante) GTEST_SKIP() << "dante: " << dante.error().Message();
    dante_ = std::move(*dante);
    char tmpl[] = "/tmp/bk-pipeline-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    AppDriver::Options o;
    o.corePath = kCore;
    ASSERT_EQ(d_.start(o), std::nullopt);
    auto init = d_.call("initZelta", nlohmann::json({{"home-dir", home_}, {"version", 1}}).dump());
    ASSERT_TRUE(init) << d_.coreStderr();
    ASSERT_EQ(init->body, "true");
  }
  void TearDown() override {
    if (!home_.empty()) {
      // The closed link lets the core exit; the home directory is removed only after the wait, as
      // the core may still use it.
      d_.closeLink();
      d_.waitExit(5s);
      std::filesystem::remove_all(home_);
    }
  }

  std::string WriteProfile(std::uint16_t mixed) {
    std::string path = home_ + "/profile.yaml";
    // Sel lists DIRECT first, so traffic passes dante only if the setup also selects it through
    // "selected-map". The stream is closed at the end of the statement, before the core reads the
    // file.
    std::ofstream(path) << "mixed-port: " << mixed << "\n"
                        << "log-level: info\n"
                        << "proxies:\n"
                        << "  - {name: dante, type: socks5, server: 127.0.0.1, port: " << dante_->Port() << "}\n"
                        << "proxy-groups:\n"
                        << "  - {name: Sel, type: select, proxies: [DIRECT, dante]}\n"
                        << "rules:\n  - MATCH,Sel\n";
    return path;
  }

  // Outbound and group builders come from their own packages; a core
  // built without them cannot apply any profile.
  static void SkipWithoutBuilders(const std::string& msg) {
    // GTEST_SKIP returns from this helper only. The calling test goes on, so it has to check
    // IsSkipped() and return by itself.
    if (msg.find("is not supported in this build") != std::string::npos) GTEST_SKIP() << msg;
  }

  // Waits for a pushed log line containing text.
  bool SawLog(const std::string& text) {
    // Gives up after about 5 seconds, in waits of at most one second. Log lines that do not match
    // are consumed, so a later call sees only what was pushed after them; calls have to follow the
    // order of the expected lines.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto push = d_.waitForPush("log", 1000ms);
      if (push && push->body.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<support::Peer> nginx_, dante_;
  std::string home_;
  AppDriver d_;
};

TEST_F(PipelineSetup, ValidateSetupStartListenerAndMoveThePortLive) {
  // The first port serves the initial setup, the second is the target of the live move.
  auto p1 = support::FreePort();
  auto p2 = support::FreePort();
  ASSERT_TRUE(p1 && p2);
  std::string profile = WriteProfile(*p1);
  // The restored selection sends traffic through dante instead of DIRECT.
  nlohmann::json setup = {{"profile-path", profile}, {"selected-map", {{"Sel", "dante"}}}};

  // Has to come before the setups, as SawLog reads the lines pushed from here on.
  auto logs = d_.call("startLog", nullptr);
  ASSERT_TRUE(logs);

  // The setup is nested under "setup" here but sent bare to setupConfig. Both calls carry the same
  // content, and the "(reused: true)" line below shows that the validated result was taken over.
  auto valid = d_.call("validateConfig", nlohmann::json({{"setup", setup}}).dump());
  ASSERT_TRUE(valid) << d_.coreStderr();
  SkipWithoutBuilders(TextBody(*valid));
  if (IsSkipped()) return;
  EXPECT_EQ(TextBody(*valid), "");

  auto res = d_.call("setupConfig", setup.dump(), 20s);
  ASSERT_TRUE(res) << d_.coreStderr();
  auto answer = res->json();
  EXPECT_EQ(answer["message"], "") << res->body;
  EXPECT_EQ(answer["global"], "");
  EXPECT_EQ(answer["direct-rules-retargeted"], 0);
  EXPECT_TRUE(SawLog("(reused: true)"));

  // Applying alone opens no listener.
  EXPECT_FALSE(support::TcpAccepts("127.0.0.1", *p1, 300ms));
  auto start = d_.call("startListener", nullptr);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->body, "true");
  EXPECT_NE(Curl(*p1, nginx_->Port()).find("hello from nginx"), std::string::npos) << d_.coreStderr();

  // A second setup without a validation builds anew.
  auto again = d_.call("setupConfig", setup.dump(), 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->json()["message"], "");
  EXPECT_TRUE(SawLog("(reused: false)"));

  // Only the changed key is sent. The selection of dante has to survive the update, which the
  // request after dante's end checks.
  auto upd = d_.call("updateConfig", nlohmann::json({{"mixed-port", *p2}}).dump());
  ASSERT_TRUE(upd);
  EXPECT_EQ(TextBody(*upd), "");
  EXPECT_NE(Curl(*p2, nginx_->Port()).find("hello from nginx"), std::string::npos);
  EXPECT_FALSE(support::TcpAccepts("127.0.0.1", *p1, 300ms));

  // Through dante: with dante gone the same request fails.
  dante_.reset();
  EXPECT_EQ(Curl(*p2, nginx_->Port()).find("hello from nginx"), std::string::npos);

  auto stop = d_.call("stopListener", nullptr);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, "true");
  EXPECT_FALSE(support::TcpAccepts("127.0.0.1", *p2, 300ms));
}

TEST_F(PipelineSetup, FailuresAnswerTheirTextAndKeepTheRunningSetup) {
  auto p1 = support::FreePort();
  ASSERT_TRUE(p1);
  std::string profile = WriteProfile(*p1);
  // This setup succeeds but starts no listener. The failed setups below must leave it in place for
  // startListener to use.
  auto ok = d_.call("setupConfig", nlohmann::json({{"profile-path", profile}, {"selected-map", {{"Sel", "dante"}}}}).dump(), 20s);
  ASSERT_TRUE(ok);
  SkipWithoutBuilders(ok->json().value("message", ""));
  if (IsSkipped()) return;
  ASSERT_EQ(ok->json()["message"], "");

  struct Case {
    nlohmann::json data;
    std::string message;
  };
  // Each text is only the start of the expected message, because what follows the colon comes from
  // a parser or the system. The cases cover an empty path, two patches of the wrong shape and a
  // missing file.
  const std::vector<Case> cases = {
      {{{"profile-path", ""}}, "profile path is empty"},
      {{{"profile-path", profile}, {"patch", {{"ntp", {{"port", "abc"}}}}}}, "patch ntp: "},
      {{{"profile-path", profile}, {"patch", {{"tunnels", {"bad"}}}}}, "patch tunnels: "},
      {{{"profile-path", home_ + "/missing.yaml"}}, "open " + home_ + "/missing.yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto r = d_.call("setupConfig", c.data.dump(), 20s);
    ASSERT_TRUE(r);
    std::string msg = r->json()["message"];
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 on a
    // match, npos otherwise.
    EXPECT_EQ(msg.rfind(c.message, 0), 0u) << msg;
  }
  // Still the first profile: the listeners start from it.
  auto start = d_.call("startListener", nullptr);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->body, "true");
  // The reply shows that the port and the selection of the first setup are both still in force
  // after the four failures.
  EXPECT_NE(Curl(*p1, nginx_->Port()).find("hello from nginx"), std::string::npos);

  // A port that is taken fails the mixed listener: the update reports it.
  auto taken = d_.call("updateConfig", nlohmann::json({{"mixed-port", nginx_->Port()}}).dump());
  ASSERT_TRUE(taken);
  EXPECT_NE(TextBody(*taken).find("address already in use"), std::string::npos) << taken->body;
}

}  // namespace
}  // namespace bk::testing
