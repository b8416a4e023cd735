// The controller of the running core: a profile with an external
// controller and a select group is set up through the app's road, then
// curl reads and switches the group over REST.
#include "tests/support/driver/app_driver.h"
#include "tests/support/free_port.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace bk::testing {
namespace {

using namespace std::chrono_literals;

const char* kCore = BK_BINARY_DIR "/core/BrivelKovrinCore";

struct Answer {
  int status = 0;
  std::string body;
};

// curl's answer with the status code on a last line of its own.
Answer Curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "5", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = support::RunCommand(argv, std::chrono::milliseconds(8000));
  if (!r) return {0, r.error().Message()};
  auto cut = r->output.rfind('\n');
  if (cut == std::string::npos) return {0, r->output};
  return {std::atoi(r->output.c_str() + cut + 1), r->output.substr(0, cut)};
}

class HubwireController : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bk-hubwire-XXXXXX";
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
      d_.closeLink();
      d_.waitExit(5s);
      std::filesystem::remove_all(home_);
    }
  }

  std::string base_;
  std::string home_;
  AppDriver d_;
};

TEST_F(HubwireController, ProxiesConfigsAndVersionOverRest) {
  auto port = support::FreePort();
  ASSERT_TRUE(port);
  base_ = "http://127.0.0.1:" + std::to_string(*port);
  std::string profile = home_ + "/profile.yaml";
  // The socks5 member points at a closed loopback port; nothing dials it.
  std::ofstream(profile) << "external-controller: 127.0.0.1:" << *port << "\n"
                         << "log-level: info\n"
                         << "proxies:\n"
                         << "  - {name: closed, type: socks5, server: 127.0.0.1, port: 1}\n"
                         << "proxy-groups:\n"
                         << "  - {name: Sel, type: select, proxies: [DIRECT, closed]}\n"
                         << "rules:\n  - MATCH,Sel\n";
  auto res = d_.call("setupConfig", nlohmann::json({{"profile-path", profile}}).dump(), 20s);
  ASSERT_TRUE(res) << d_.coreStderr();
  ASSERT_EQ(res->json()["message"], "") << res->body;

  // The server comes up on its own worker; wait for it, bounded.
  Answer version;
  for (int i = 0; i < 50 && version.status != 200; ++i) {
    version = Curl({base_ + "/version"});
    if (version.status != 200) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(version.status, 200) << version.body << "\n" << d_.coreStderr();
  auto v = nlohmann::json::parse(version.body);
  EXPECT_TRUE(v["version"].is_string());

  auto proxies = Curl({base_ + "/proxies"});
  ASSERT_EQ(proxies.status, 200) << proxies.body;
  auto pj = nlohmann::json::parse(proxies.body);
  ASSERT_TRUE(pj["proxies"].contains("Sel")) << proxies.body;
  EXPECT_EQ(pj["proxies"]["Sel"]["type"], "Selector");
  EXPECT_EQ(pj["proxies"]["Sel"]["now"], "DIRECT");
  EXPECT_TRUE(pj["proxies"].contains("GLOBAL"));

  auto put = Curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data", R"({"name":"closed"})",
                   base_ + "/proxies/Sel"});
  EXPECT_EQ(put.status, 204) << put.body;
  auto sel = Curl({base_ + "/proxies/Sel"});
  ASSERT_EQ(sel.status, 200) << sel.body;
  EXPECT_EQ(nlohmann::json::parse(sel.body)["now"], "closed");

  // A member the group does not have, and an outbound that is no group.
  auto missing = Curl({"-X", "PUT", "--data", R"({"name":"nope"})", base_ + "/proxies/Sel"});
  EXPECT_EQ(missing.status, 400) << missing.body;
  auto notGroup = Curl({"-X", "PUT", "--data", R"({"name":"DIRECT"})", base_ + "/proxies/closed"});
  EXPECT_EQ(notGroup.status, 400);
  EXPECT_NE(notGroup.body.find("Must be a Selector"), std::string::npos) << notGroup.body;
  EXPECT_EQ(nlohmann::json::parse(Curl({base_ + "/proxies/Sel"}).body)["now"], "closed");

  auto configs = Curl({base_ + "/configs"});
  ASSERT_EQ(configs.status, 200) << configs.body;
  auto cj = nlohmann::json::parse(configs.body);
  EXPECT_TRUE(cj.contains("mode")) << configs.body;
  EXPECT_EQ(cj["log-level"], "info");

  auto group = Curl({base_ + "/group"});
  ASSERT_EQ(group.status, 200) << group.body;
  EXPECT_NE(group.body.find("\"Sel\""), std::string::npos);
}

}  // namespace
}  // namespace bk::testing
