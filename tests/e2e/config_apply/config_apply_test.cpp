// Applying a profile reaches the running engine: the local DNS server
// answers through its upstream (asked with drill), and a port-forward tunnel carries traffic.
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

// Starts the real core program, has it apply a generated profile, and checks from outside that the
// profile took effect. nginx and dnsmasq run as local peers: the engine's DNS listener must pass a
// query on to dnsmasq, and its tunnel must carry an HTTP request to nginx. Peers and ports come
// first because the profile names their port numbers, and initZelta is called before setupConfig.
const char* kCore = BK_BINARY_DIR "/core/BrivelKovrinCore";

TEST(ConfigApply, DnsListenAndTunnelsWorkAfterSetup) {
  auto nginx = support::Peer::Start(support::NginxPeer());
  if (!nginx) GTEST_SKIP() << "nginx: " << nginx.error().Message();
  support::PeerSpec spec;
  spec.name = "dnsmasq";
  spec.argv = {"/usr/sbin/dnsmasq", "-k", "--no-resolv", "--no-hosts", "--port={port}",
               "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file={dir}/pid",
               "--host-record=m.example.test,192.0.2.7"};
  auto dnsmasq = support::Peer::Start(std::move(spec));
  if (!dnsmasq) GTEST_SKIP() << "dnsmasq: " << dnsmasq.error().Message();
  auto dns_port = support::FreePort(support::PortKind::kBoth);
  auto tunnel_port = support::FreePort();
  ASSERT_TRUE(dns_port && tunnel_port);

  char tmpl[] = "/tmp/bk-apply-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  std::string profile = home + "/profile.yaml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the core is asked to load it. In the tunnel entry the first address is where the
  // engine listens and the second is the nginx target.
  std::ofstream(profile) << "dns:\n  enable: true\n  listen: 127.0.0.1:" << *dns_port << "\n"
                         << "  nameserver: [\"127.0.0.1:" << (*dnsmasq)->Port() << "\"]\n"
                         << "tunnels:\n  - tcp,127.0.0.1:" << *tunnel_port << ",127.0.0.1:" << (*nginx)->Port()
                         << "\nrules:\n  - MATCH,DIRECT\n";

  AppDriver d;
  AppDriver::Options o;
  o.corePath = kCore;
  ASSERT_EQ(d.start(o), std::nullopt);
  auto init = d.call("initZelta", nlohmann::json({{"home-dir", home}}).dump());
  ASSERT_TRUE(init);
  auto res = d.call("setupConfig", nlohmann::json({{"profile-path", profile}}).dump(), 20s);
  ASSERT_TRUE(res) << d.coreStderr();
  // An empty message means the profile was applied; otherwise it holds the error text.
  std::string msg = res->json().value("message", "");
  // This has to come before the check for an empty message, or a build without the feature would
  // fail instead of being skipped.
  if (msg.find("is not supported in this build") != std::string::npos) GTEST_SKIP() << msg;
  ASSERT_EQ(msg, "");

  std::string answer;
  // Up to 20 tries, since the listener may not answer at once. A failed run stores its error text
  // in answer, so the check below can print the last cause.
  for (int i = 0; i < 20 && answer.find("192.0.2.7") == std::string::npos; ++i) {
    auto r = support::RunCommand({"drill", "-p", std::to_string(*dns_port), "@127.0.0.1", "m.example.test", "A"},
                                 5000ms);
    answer = r ? r->output : r.error().Message();
  }
  // EXPECT lets the tunnel be tried even when DNS has failed.
  EXPECT_NE(answer.find("192.0.2.7"), std::string::npos) << answer;

  std::string body;
  for (int i = 0; i < 20 && body.find("hello from nginx") == std::string::npos; ++i) {
    auto r = support::RunCommand(
        {"curl", "-sS", "--max-time", "3", "http://127.0.0.1:" + std::to_string(*tunnel_port) + "/"}, 5000ms);
    body = r ? r->output : r.error().Message();
  }
  EXPECT_NE(body.find("hello from nginx"), std::string::npos) << body;

  // The core is given time to exit before its home directory is deleted, so that it is not still
  // using files there.
  d.closeLink();
  d.waitExit(5s);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace bk::testing
