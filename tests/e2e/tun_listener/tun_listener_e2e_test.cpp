// The TUN inbound end to end, inside two namespaces the test makes: the
// engine (tun_engine) and the clients run in A, whose only way out is a
// default route via B; nginx listens in B on 198.51.100.80. Every address
// used exists only inside these namespaces.
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace bk::listener::tun {
namespace {

using support::NetnsPair;
using std::chrono::milliseconds;

// Lives as a /32 on B's loopback, not on the link between the namespaces, so A can reach it only
// through its default route. That is the traffic auto-route has to take over.
constexpr const char* kServer = "198.51.100.80";
constexpr const char* kTun = "bktun0";

// Builds the two namespaces and nginx anew for each test. The engine is left to the test body,
// since the tests start it with different options and some start it twice.
class TunListenerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, with
    // pair_, nginx_ and engine_ all null.
    if (!support::CanCreateNamespaces()) GTEST_SKIP() << "needs root for network namespaces";
    auto pair = NetnsPair::Create();
    ASSERT_TRUE(pair) << pair.error().Message();
    pair_ = std::move(*pair);
    Must(B(), {"ip", "addr", "add", std::string(kServer) + "/32", "dev", "lo"});
    // This default route goes into the main table. The engine's own default goes into table 2022,
    // so the two can be told apart and removed separately.
    Must(A(), {"ip", "route", "add", "default", "via", NetnsPair::kAddrB});
    auto spec = support::NginxPeer("hello through the tun\n");
    spec.netns = &B();
    spec.host = kServer;
    spec.port = 8080;
    // 8 << 20 is 8388608 bytes. The offload test downloads this file and compares the exact size.
    spec.files["www/big.bin"] = std::string(8 << 20, 'x');
    auto nginx = support::Peer::Start(spec);
    ASSERT_TRUE(nginx) << nginx.error().Message();
    nginx_ = std::move(*nginx);
  }

  void TearDown() override {
    // engine_ is null when SetUp skipped or failed. A test that broke off before StopEngine still
    // gets its process stopped here, without a check of the exit status.
    if (engine_) engine_->Stop(milliseconds(3000));
  }

  support::NetNamespace& A() { return pair_->A(); }
  support::NetNamespace& B() { return pair_->B(); }

  // A failed command is recorded as a non-fatal failure and yields an empty string. A later check
  // that some text is absent would then pass, but the test is already marked as failed.
  std::string Must(support::NetNamespace& ns, const std::vector<std::string>& argv) {
    auto r = ns.RunChecked(argv);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::string();
  }

  // Starts the engine in A and waits for its "ready" line.
  void StartEngine(std::vector<std::string> args) {
    std::vector<std::string> argv = {TUN_ENGINE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = A().Spawn(argv);
    ASSERT_TRUE(p) << p.error().Message();
    // The assignment replaces the handle of an earlier run. The restart tests depend on this, and
    // kill and wait for the first process before they call again.
    engine_ = std::move(*p);
    // The tests read rules and tables right after this returns, so the engine must have installed
    // them by the time it prints this line.
    ASSERT_TRUE(engine_->WaitForOutput("ready: ", milliseconds(10000))) << engine_->Output();
  }

  // SIGTERM and wait for a clean close.
  void StopEngine() {
    // Checks for leftover rules, tables or devices belong after this call: it waits for the
    // process to end, and the exit status of 0 shows that it closed by itself.
    ASSERT_TRUE(engine_);
    int status = engine_->Stop(milliseconds(5000));
    EXPECT_EQ(status, 0) << engine_->Output();
    EXPECT_TRUE(Saw("closed")) << engine_->Output();
  }

  // The engine logs from a thread of its own: wait (bounded) for a line.
  bool Saw(const std::string& text) { return engine_->WaitForOutput(text, milliseconds(3000)); }

  std::string Rules() { return Must(A(), {"ip", "rule", "list"}); }
  // Uses Run and not Must because ip fails when the kernel has no such table, and that is the
  // expected state after a clean stop. A missing table and an empty one both come back as an empty
  // string.
  std::string Table() {
    auto r = A().Run({"ip", "route", "show", "table", "2022"});
    return r && r->exit_code == 0 ? r->output : std::string();
  }

  support::CommandResult Curl() {
    // curl gives up after 5 s and the runner after 8 s, so a stalled transfer ends with curl's own
    // error text and exit code instead of being cut off from outside.
    auto r = A().Run({"curl", "-sS", "--max-time", "5", fmt::format("http://{}:8080/", kServer)}, milliseconds(8000));
    EXPECT_TRUE(r);
    return r ? *r : support::CommandResult{};
  }

  // Members are destroyed in reverse order, so the engine and nginx handles go before the
  // namespaces their processes run in.
  std::unique_ptr<NetnsPair> pair_;
  std::unique_ptr<support::Peer> nginx_;
  std::unique_ptr<support::Subprocess> engine_;
};

const std::vector<std::string> kBase = {"--device", kTun, "--inet4", "198.18.0.1/30", "--auto-route",
                                        "--auto-detect-interface", "--dns-hijack", "udp://1.1.1.1:53"};

TEST_F(TunListenerE2E, AutoRouteCarriesCurlThroughTheEngineAndCleansUp) {
  StartEngine(kBase);
  std::string rules = Rules();
  // This rule consults the main table but discards a match of prefix length 0, which is the
  // default route. The veth subnet still resolves there, while kServer matches only the default
  // and so falls through to rule 9001, table 2022 and the device.
  EXPECT_NE(rules.find("9000:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos) << rules;
  EXPECT_NE(rules.find("9001:\tfrom all lookup 2022"), std::string::npos) << rules;
  EXPECT_NE(Table().find(std::string("default dev ") + kTun), std::string::npos) << Table();
  // Asks the kernel for its final decision, which covers the rules and the table together and not
  // just their text.
  EXPECT_NE(Must(A(), {"ip", "route", "get", kServer}).find(std::string("dev ") + kTun), std::string::npos);

  auto r = Curl();
  EXPECT_EQ(r.exit_code, 0) << r.output << engine_->Output();
  EXPECT_NE(r.output.find("hello through the tun"), std::string::npos) << r.output;
  // The dispatcher saw the connection, and the engine's own dial was bound
  // to the veth instead of looping into the device.
  EXPECT_TRUE(Saw(std::string(kServer) + ":8080")) << engine_->Output();
  EXPECT_TRUE(Saw(std::string("Auto detect interface for ") + kServer + " --> " + pair_->IfA())) << engine_->Output();

  StopEngine();
  rules = Rules();
  // Matching the bare table number catches a leftover rule that points to the table at whatever
  // priority.
  EXPECT_EQ(rules.find("2022"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("suppress_prefixlength"), std::string::npos) << rules;
  EXPECT_EQ(Table(), "");
  // RunChecked reports failure when ip cannot find the link, so a false result here means that the
  // device is gone.
  EXPECT_FALSE(A().RunChecked({"ip", "link", "show", kTun}));
  // Back to the plain route: curl still works, without the engine.
  EXPECT_EQ(Curl().exit_code, 0);
}

TEST_F(TunListenerE2E, StaleRulesOfAKilledRunAreRemovedAtStart) {
  StartEngine(kBase);
  // SIGKILL cannot be caught, so the engine gets no chance to remove its rules.
  ASSERT_EQ(::kill(engine_->Pid(), SIGKILL), 0);
  // The next start uses the same device name, so the old process has to be gone first.
  engine_->Wait(milliseconds(3000));
  // The device went with the process, the rules and table stayed.
  EXPECT_NE(Rules().find("9001:\tfrom all lookup 2022"), std::string::npos);
  StartEngine(kBase);
  std::string rules = Rules();
  // Searching again from first + 1 proves there is exactly one such rule. A second hit would mean
  // that the leftover stayed beside the new one.
  auto first = rules.find("9001:");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(rules.find("9001:", first + 1), std::string::npos) << "duplicate rules: " << rules;
  EXPECT_EQ(Curl().exit_code, 0) << engine_->Output();
  StopEngine();
  EXPECT_EQ(Rules().find("2022"), std::string::npos);
}

TEST_F(TunListenerE2E, DnsHijackAnswersLocally) {
  StartEngine(kBase);
  auto r = A().Run({"drill", "@1.1.1.1", "example.test", "A"}, milliseconds(8000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->output << engine_->Output();
  EXPECT_NE(r->output.find("198.19.0.7"), std::string::npos) << r->output;
  // Over TCP as well.
  r = A().Run({"drill", "-t", "@1.1.1.1", "example.test", "A"}, milliseconds(8000));
  ASSERT_TRUE(r);
  EXPECT_NE(r->output.find("198.19.0.7"), std::string::npos) << r->output << engine_->Output();
  // The device's own DNS address (the one after 198.18.0.1) is hijacked too.
  r = A().Run({"drill", "@198.18.0.2", "other.test", "A"}, milliseconds(8000));
  ASSERT_TRUE(r);
  EXPECT_NE(r->output.find("198.19.0.7"), std::string::npos) << r->output;
  EXPECT_TRUE(Saw("[DNS] hijack udp:1.1.1.1:53")) << engine_->Output();
  StopEngine();
}

TEST_F(TunListenerE2E, RejectedUdpGetsPortUnreachable) {
  StartEngine(kBase);
  // A connected UDP socket reports the ICMP error as ECONNREFUSED.
  auto err = A().RunIn([]() -> int {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    ::inet_pton(AF_INET, kServer, &to.sin_addr);
    // Bounds the wait to 3 s. If no ICMP error arrives, recv fails with EAGAIN, which the
    // comparison with ECONNREFUSED reports as a failure instead of a hang.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // On a UDP socket connect sends nothing. It fixes the peer, and the kernel then reports ICMP
    // errors for that peer on this socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return errno;
    const char msg[] = "rejected datagram";
    (void)::send(fd, msg, sizeof msg, 0);
    char buf[64];
    // errno is saved before close, which may overwrite it. A result of 0 would mean that a
    // datagram came back instead of an error.
    int result = ::recv(fd, buf, sizeof buf, 0) < 0 ? errno : 0;
    ::close(fd);
    return result;
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, ECONNREFUSED) << engine_->Output();
  EXPECT_TRUE(Saw(std::string(kServer) + ":9999 match DstPort(9999) using REJECT"))
      << engine_->Output();
  StopEngine();
}

TEST_F(TunListenerE2E, PingToAFakeIpIsAnsweredLocally) {
  StartEngine(kBase);
  auto r = A().Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", "198.19.0.7"}, milliseconds(8000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->output << engine_->Output();
  EXPECT_TRUE(Saw("198.19.0.7 using fake ping echo")) << engine_->Output();
  StopEngine();
}

}  // namespace
}  // namespace bk::listener::tun

namespace bk::listener::tun {
namespace {

TEST_F(TunListenerE2E, AutoRedirectInstallsNftRulesAndTagsConnections) {
  auto args = kBase;
  args.push_back("--auto-redirect");
  StartEngine(args);
  // In the JSON listing names and keys are quoted, so the checks below match whole words such as
  // "redirect" and not parts of longer ones.
  auto listed = Must(A(), {"nft", "-j", "list", "table", "inet", "kovrin"});
  EXPECT_NE(listed.find("\"redirect\""), std::string::npos) << listed;
  EXPECT_NE(listed.find(std::string("\"") + kTun + "\""), std::string::npos) << listed;
  // curl runs in A itself, and locally generated packets pass the output hook, not prerouting.
  // Without a chain there the redirect would miss them.
  EXPECT_NE(listed.find("\"hook\": \"output\""), std::string::npos) << listed;

  auto r = Curl();
  EXPECT_EQ(r.exit_code, 0) << r.output << engine_->Output();
  EXPECT_NE(r.output.find("hello through the tun"), std::string::npos) << r.output;
  // The tag shows which way the connection came in: Redir for the nftables redirect, Tun for
  // packets read from the device, as in the IPv6 test.
  EXPECT_TRUE(Saw(std::string("[TEST] tcp inbound Redir to ") + kServer + ":8080"))
      << engine_->Output();

  // A killed run leaves the table; the next start replaces it.
  ASSERT_EQ(::kill(engine_->Pid(), SIGKILL), 0);
  engine_->Wait(milliseconds(3000));
  EXPECT_TRUE(A().RunChecked({"nft", "list", "table", "inet", "kovrin"}));
  StartEngine(args);
  listed = Must(A(), {"nft", "list", "table", "inet", "kovrin"});
  // Exactly one redirect rule may be listed. If the second start added its rules to the leftover
  // table, the phrase would appear twice.
  auto first = listed.find("redirect to");
  ASSERT_NE(first, std::string::npos) << listed;
  EXPECT_EQ(listed.find("redirect to", first + 1), std::string::npos) << listed;
  EXPECT_EQ(Curl().exit_code, 0) << engine_->Output();

  StopEngine();
  EXPECT_FALSE(A().RunChecked({"nft", "list", "table", "inet", "kovrin"}));
  EXPECT_EQ(Rules().find("2022"), std::string::npos);
}

}  // namespace
}  // namespace bk::listener::tun

namespace bk::listener::tun {
namespace {

constexpr const char* kServer6 = "2001:db8:80::80";

TEST_F(TunListenerE2E, Ipv6ThroughTheSystemStack) {
  Must(B(), {"ip", "-6", "addr", "add", std::string(kServer6) + "/128", "dev", "lo"});
  Must(A(), {"ip", "-6", "route", "add", "default", "via", NetnsPair::kAddrB6});
  auto spec = support::NginxPeer("hello over ipv6\n");
  spec.netns = &B();
  spec.host = kServer6;
  spec.port = 8081;
  auto nginx6 = support::Peer::Start(spec);
  ASSERT_TRUE(nginx6) << nginx6.error().Message();
  auto args = kBase;
  // kBase holds only an IPv4 address. This one gives the device its IPv6 side, and the route check
  // below depends on it.
  args.insert(args.end(), {"--inet6", "fdfe:dcba:9876::1/126"});
  StartEngine(args);
  EXPECT_NE(Must(A(), {"ip", "-6", "route", "get", kServer6}).find(std::string("dev ") + kTun), std::string::npos);
  // The brackets keep the colons of the address apart from the one before the port.
  auto r = A().Run({"curl", "-sS", "--max-time", "5", fmt::format("http://[{}]:8081/", kServer6)}, milliseconds(8000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->output << engine_->Output();
  EXPECT_NE(r->output.find("hello over ipv6"), std::string::npos) << r->output;
  EXPECT_TRUE(Saw(std::string("[TEST] tcp inbound Tun to ") + kServer6))
      << engine_->Output();
  StopEngine();
  // ip lists IPv4 rules unless told otherwise, so Rules() would not show a leftover IPv6 rule.
  EXPECT_EQ(Must(A(), {"ip", "-6", "rule", "list"}).find("2022"), std::string::npos);
}

// Unlike the fake address, kServer exists in B, so the echo reply comes from B's kernel and the
// log names DIRECT.
TEST_F(TunListenerE2E, PingToARealAddressIsForwardedDirect) {
  StartEngine(kBase);
  auto r = A().Run({"ping", "-c", "2", "-i", "0.2", "-W", "2", kServer}, milliseconds(8000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->output << engine_->Output();
  EXPECT_TRUE(Saw(std::string(kServer) + " using DIRECT")) << engine_->Output();
  StopEngine();
}

TEST_F(TunListenerE2E, MonitorReportsDefaultInterfaceChanges) {
  StartEngine(kBase);
  // Without a table argument ip works on the main table, so this removes the route via B and
  // leaves the engine's default in table 2022 in place.
  Must(A(), {"ip", "route", "del", "default"});
  EXPECT_TRUE(engine_->WaitForOutput("[TUN] default interface lost by monitor", milliseconds(5000)))
      << engine_->Output();
  Must(A(), {"ip", "route", "add", "default", "via", NetnsPair::kAddrB});
  EXPECT_TRUE(engine_->WaitForOutput("[TUN] default interface changed by monitor, => " + pair_->IfA(),
                                     milliseconds(5000)))
      << engine_->Output();
  // Shows that the engine can dial out again once the route is back, not only that it logged the
  // change.
  EXPECT_EQ(Curl().exit_code, 0) << engine_->Output();
  StopEngine();
}

}  // namespace
}  // namespace bk::listener::tun

namespace bk::listener::tun {
namespace {

// With offloads the kernel hands over large TCP segments with partial
// checksums; the translation keeps them as they are.
TEST_F(TunListenerE2E, OffloadedDeviceCarriesTcpUdpAndIcmp) {
  auto args = kBase;
  args.push_back("--gso");
  StartEngine(args);
  // A body large enough for segments far above the MTU of 1500 on the veth.
  auto big = A().Run({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{size_download}",
                      fmt::format("http://{}:8080/big.bin", kServer)},
                     milliseconds(12000));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->exit_code, 0) << big->output << engine_->Output();
  // The body goes to /dev/null, so the output is just the byte count. It must be 8388608, and a
  // truncated download fails even if curl exits with 0.
  EXPECT_EQ(big->output, std::to_string(8 << 20)) << engine_->Output();
  // And upwards: 32 MiB from the client to an iperf3 server in B.
  auto server = B().Spawn({"iperf3", "-s", "-1", "--forceflush", "-B", kServer, "-p", "5201"});
  ASSERT_TRUE(server) << server.error().Message();
  // The client must not connect before the server listens. The --forceflush option makes iperf3
  // write this line at once although its output is captured.
  ASSERT_TRUE((*server)->WaitForOutput("Server listening", milliseconds(5000))) << (*server)->Output();
  auto up = A().Run({"iperf3", "-c", kServer, "-p", "5201", "-n", "32M", "-J"}, milliseconds(15000));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->exit_code, 0) << up->output << engine_->Output();
  // 32 MiB is 32 * 1048576 = 33554432 bytes. The tab after the colon is part of the JSON that
  // iperf3 prints.
  EXPECT_NE(up->output.find("\"bytes\":\t33554432"), std::string::npos) << up->output;
  (*server)->Stop(milliseconds(2000));
  // TCP alone would not show that small UDP and ICMP packets also survive on an offloaded device,
  // so DNS and ping are repeated here.
  auto r = A().Run({"drill", "@1.1.1.1", "example.test", "A"}, milliseconds(8000));
  ASSERT_TRUE(r);
  EXPECT_NE(r->output.find("198.19.0.7"), std::string::npos) << r->output;
  r = A().Run({"ping", "-c", "1", "-W", "2", "198.19.0.7"}, milliseconds(8000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->output;
  StopEngine();
}

}  // namespace
}  // namespace bk::listener::tun

namespace bk::listener::tun {
namespace {

// Only TCP to the route set's addresses is redirected to the engine; the
// rest is marked and leaves by the main table.
TEST_F(TunListenerE2E, RouteAddressSetLimitsTheRedirect) {
  constexpr const char* kOther = "203.0.113.80";
  Must(B(), {"ip", "addr", "add", std::string(kOther) + "/32", "dev", "lo"});
  auto spec = support::NginxPeer("hello from the other address\n");
  spec.netns = &B();
  spec.host = kOther;
  spec.port = 8080;
  auto other = support::Peer::Start(spec);
  ASSERT_TRUE(other) << other.error().Message();
  auto args = kBase;
  args.insert(args.end(), {"--auto-redirect", "--route-address-set", "only=198.51.100.0/24"});
  StartEngine(args);
  auto listed = Must(A(), {"nft", "list", "table", "inet", "kovrin"});
  EXPECT_NE(listed.find("198.51.100.0/24"), std::string::npos) << listed;
  // Marked packets are sent to the main table, whose default route via B carries them past the
  // device.
  EXPECT_NE(Rules().find("fwmark 0x2024 lookup main"), std::string::npos) << Rules();

  EXPECT_EQ(Curl().exit_code, 0) << engine_->Output();
  EXPECT_TRUE(Saw(std::string("[TEST] tcp inbound Redir to ") + kServer + ":8080")) << engine_->Output();
  auto r = A().Run({"curl", "-sS", "--max-time", "5", fmt::format("http://{}:8080/", kOther)}, milliseconds(8000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->output << engine_->Output();
  EXPECT_NE(r->output.find("hello from the other address"), std::string::npos) << r->output;
  // A line that should be absent cannot be waited for. The engine logs from its own thread, so a
  // wrong line gets 200 ms to show up before the output is searched.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(engine_->Output().find(std::string("to ") + kOther), std::string::npos) << engine_->Output();
  StopEngine();
  EXPECT_EQ(Rules().find("fwmark"), std::string::npos) << Rules();
}

}  // namespace
}  // namespace bk::listener::tun
