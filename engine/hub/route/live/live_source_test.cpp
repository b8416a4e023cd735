/*
 * Checks the copy of settings into the server's Config, then runs a LiveSource without hooks
 * behind a plain listener and talks HTTP to it. The source, the tunnel mode, the log level and the
 * servers are shared by the whole process, so the second test has to put them back.
 */
#include "engine/hub/route/live/live_source.h"

#include "engine/hub/route/test_client.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

#include <gtest/gtest.h>

namespace bk::hub::route {
namespace {

using namespace testing;

TEST(LiveSource, SettingsBecomeServerConfig) {
  config::Controller c;
  c.ExternalController = "127.0.0.1:9090";
  c.ExternalControllerUnix = "api.sock";
  c.Secret = "s";
  c.ExternalDohServer = "/dns-query";
  c.Cors.AllowOrigins = {"http://a.test"};
  c.Cors.AllowPrivateNetwork = true;
  config::TLS tls;
  tls.ClientAuthType = "require-any";
  tls.EchKey = "k";
  auto cfg = ConfigFromSettings(c, tls, true);
  EXPECT_EQ(cfg.Addr, "127.0.0.1:9090");
  EXPECT_EQ(cfg.UnixAddr, "api.sock");
  EXPECT_EQ(cfg.Secret, "s");
  EXPECT_EQ(cfg.DohServer, "/dns-query");
  EXPECT_EQ(cfg.ClientAuthType, "require-any");
  EXPECT_EQ(cfg.EchKey, "k");
  EXPECT_TRUE(cfg.IsDebug);
  EXPECT_EQ(cfg.Cors.AllowOrigins, std::vector<std::string>{"http://a.test"});
  EXPECT_TRUE(cfg.Cors.AllowPrivateNetwork);
}

TEST(LiveSource, PatchReachesTheDispatcherAndParseErrorsAreAnswered) {
  SetSource(std::make_shared<LiveSource>(LiveHooks{}));
  Config cfg;
  // Port 0 lets the system pick a free port, so the real address is known only once the server is
  // up.
  cfg.Addr = "127.0.0.1:0";
  RunAwait(ReCreateServerAndWait(cfg));
  auto addr = ServerAddress("plain");
  auto mode = tunnel::Mode();
  auto level = log::Level();

  EXPECT_EQ(Send(addr, "PATCH", "/configs", "", R"({"mode":"direct","log-level":"error"})").status, 204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Direct);
  EXPECT_EQ(log::Level(), log::LogLevel::Error);
  tunnel::SetMode(mode);
  log::SetLevel(level);

  // The bracket is never closed, so the text fails to parse and applyConfig is not called.
  auto r = Send(addr, "PUT", "/configs", "", R"({"payload":"mode: [1"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(nlohmann::json::parse(r.body)["message"].get<std::string>().empty());
  r = Send(addr, "GET", "/dns/query?name=example.com");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"message\":\"DNS section is disabled\"}\n");
  EXPECT_EQ(Send(addr, "GET", "/connections").status, 200);

  // Servers close before the source is dropped, so that no late request meets a null source.
  RunAwait(CloseServers());
  SetSource(nullptr);
}

}  // namespace
}  // namespace bk::hub::route
