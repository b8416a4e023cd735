// A profile with fake-ip DNS applied through the core: the local DNS server
// hands out pool addresses (filtered names get dnsmasq's real answer), and a
// "dns" outbound behind a port-forward tunnel answers through the same
// service over UDP and TCP.
#include "tests/support/driver/app_driver.h"
#include "tests/support/free_port.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace bk::testing {
namespace {

using namespace std::chrono_literals;

// Starts the built core as a separate process, applies a profile to it and queries it with drill
// from outside. The profile sends real lookups to a dnsmasq started by the test and opens two
// entrances to DNS: the listener itself and a tunnel into a "dns" outbound. The test first learns
// the fake address from the listener, then expects the same address through the tunnel, which
// shows that both share one mapping.
const char* kCore = BK_BINARY_DIR "/core/BrivelKovrinCore";

// drill's answer text for name, retried while the core is still starting.
std::string Ask(std::uint16_t port, const std::string& name, bool tcp, const std::string& want) {
  std::string answer;
  // Up to twenty tries, each limited to five seconds. The last output is returned even without a
  // match, so the caller has to check it again and can print it.
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> argv = {"drill"};
    if (tcp) argv.push_back("-t");
    argv.push_back("-p");
    argv.push_back(std::to_string(port));
    argv.push_back("@127.0.0.1");
    argv.push_back(name);
    argv.push_back("A");
    auto r = support::RunCommand(argv, 5000ms);
    answer = r ? r->output : r.error().Message();
    // The wanted text is a regular expression. In a plain address its dots match any character, so
    // callers that pass one repeat the check with find.
    if (std::regex_search(answer, std::regex(want))) break;
  }
  return answer;
}

TEST(DnsWire, FakeIPAndTheDnsOutboundAnswerAfterApply) {
  support::PeerSpec spec;
  spec.name = "dnsmasq";
  spec.argv = {"/usr/sbin/dnsmasq", "-k", "--no-resolv", "--no-hosts", "--port={port}",
               "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file={dir}/pid",
               "--host-record=real.example.test,192.0.2.7"};
  auto dnsmasq = support::Peer::Start(std::move(spec));
  // A dnsmasq that cannot be started skips the test, since it is a tool of the host and not the
  // code under test.
  if (!dnsmasq) GTEST_SKIP() << "dnsmasq: " << dnsmasq.error().Message();
  // Both ports must be free for UDP and TCP: the tunnel is declared as tcp/udp and is queried both
  // ways.
  auto dns_port = support::FreePort(support::PortKind::kBoth);
  auto outbound_port = support::FreePort(support::PortKind::kBoth);
  ASSERT_TRUE(dns_port && outbound_port);

  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/bk-dnswire-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  std::string profile = home + "/profile.yaml";
  // The stream is a temporary that is flushed and closed at the end of this statement, so the
  // profile is complete on disk before the core reads it.
  std::ofstream(profile) << "dns:\n  enable: true\n  listen: 127.0.0.1:" << *dns_port << "\n"
                         << "  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
                         << "  fake-ip-filter: [real.example.test]\n"
                         << "  nameserver: [\"127.0.0.1:" << (*dnsmasq)->Port() << "\"]\n"
                         << "proxies:\n  - {name: dns-out, type: dns}\n"
                         << "tunnels:\n  - tcp/udp,127.0.0.1:" << *outbound_port << ",127.0.0.1:53,dns-out\n"
                         << "rules:\n  - MATCH,DIRECT\n";

  AppDriver d;
  AppDriver::Options o;
  o.corePath = kCore;
  ASSERT_EQ(d.start(o), std::nullopt);
  ASSERT_TRUE(d.call("initZelta", nlohmann::json({{"home-dir", home}}).dump()));
  auto res = d.call("setupConfig", nlohmann::json({{"profile-path", profile}}).dump(), 20s);
  ASSERT_TRUE(res) << d.coreStderr();
  std::string msg = res->json().value("message", "");
  // An empty message means success. A build without one of the needed features is told apart here,
  // before the check below would count its message as a failure.
  if (msg.find("is not supported in this build") != std::string::npos) GTEST_SKIP() << msg;
  ASSERT_EQ(msg, "");

  // Only the first two octets are fixed, as the pool is a /16 and the address within it is the
  // core's choice.
  const std::string fake = R"(fake\.example\.test\.\s+\d+\s+IN\s+A\s+198\.18\.)";
  const std::string real = R"(real\.example\.test\.\s+\d+\s+IN\s+A\s+192\.0\.2\.7)";
  std::string a = Ask(*dns_port, "fake.example.test", false, fake);
  EXPECT_TRUE(std::regex_search(a, std::regex(fake))) << a;
  // This name is on the fake-ip filter, so the address configured in dnsmasq must come through
  // unchanged.
  a = Ask(*dns_port, "real.example.test", false, real);
  EXPECT_TRUE(std::regex_search(a, std::regex(real))) << a;

  // The outbound answers through the same service: the same fake address.
  std::smatch m;
  std::string first = Ask(*dns_port, "fake.example.test", false, fake);
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(198\.18\.\d+\.\d+)"))) << first;
  std::string ip = m.str();
  for (bool tcp : {false, true}) {
    // Another fake address would not do: a separate mapping behind the outbound could also answer
    // from 198.18, but this looks for the very address handed out before.
    a = Ask(*outbound_port, "fake.example.test", tcp, ip);
    EXPECT_NE(a.find(ip), std::string::npos) << (tcp ? "tcp: " : "udp: ") << a;
    a = Ask(*outbound_port, "real.example.test", tcp, real);
    EXPECT_TRUE(std::regex_search(a, std::regex(real))) << (tcp ? "tcp: " : "udp: ") << a;
  }

  // The core is asked to go and given up to five seconds to exit before its home directory is
  // deleted.
  d.closeLink();
  d.waitExit(5s);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace bk::testing
