#include "engine/hub/executor/executor.h"

#include "engine/config/test_fakes.h"
#include "engine/constant/path.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace bk::hub::executor {
namespace {

namespace asio = boost::asio;

// Records calls instead of acting on them, with just enough of the arguments in the text to tell
// the interesting cases apart. The routing mark is the exception: reading or setting it leaves no
// line, so tests look at the field itself and the expected step lists stay free of it.
class RecordingEngine : public Engine {
 public:
  std::vector<std::string> calls;
  std::int64_t mark = 0;
  bool tproxy_fails = false;
  void Add(std::string s) { calls.push_back(std::move(s)); }

  void SetLogLevel(log::LogLevel l) override { Add("log-level " + log::String(l)); }
  void SetStatus(TunnelStatus s) override {
    Add(s == TunnelStatus::Suspend ? "status suspend" : s == TunnelStatus::Inner ? "status inner" : "status running");
  }
  void ResetCertificates() override { Add("reset-certs"); }
  Status AddCertificate(const std::string& c) override {
    Add("add-cert " + c);
    // One fixed text fails, so a test can show that the remaining certificates are still added
    // after a bad one.
    if (c == "bad") return Fail("not a certificate");
    return Ok();
  }
  void SetQuicSwitches(bool, bool) override { Add("quic"); }
  void SetIP4P(bool) override { Add("ip4p"); }
  void SetAuthenticator(const std::vector<config::User>& u) override { Add(fmt::format("auth {}", u.size())); }
  void UpdateProxies(const config::ProxyTable&, const config::ProviderTable&) override { Add("proxies"); }
  void UpdateRules(const std::vector<constant::RulePtr>&, const config::SubRuleTable&,
                   const config::RuleProviderTable&) override {
    Add("rules");
  }
  Status UpdateSniffer(const config::SnifferConfig&) override {
    Add("sniffer");
    return Ok();
  }
  void SetHosts(std::shared_ptr<config::HostsTable>) override { Add("hosts"); }
  void UpdateGeneral(const config::General&, bool with_log) override { Add(with_log ? "general log" : "general"); }
  void UpdateDNS(const config::DNSConfig&, bool) override { Add("dns"); }
  void UpdateListeners(const config::General&, const std::map<std::string, structure::Value>&, bool force) override {
    Add(force ? "listeners force" : "listeners");
  }
  void ReCreateTun(const config::TunSettings&) override { Add("tun"); }
  std::int64_t DefaultRoutingMark() override { return mark; }
  void SetDefaultRoutingMark(std::int64_t m) override { mark = m; }
  Status SetTProxyIPTables(const std::string& iface, const std::vector<std::string>&, std::int64_t port, bool,
                           std::uint16_t dns_port) override {
    Add(fmt::format("tproxy {} {} {}", iface, port, dns_port));
    // The call is recorded before the failure is returned, so a failing attempt still shows up in
    // the list.
    if (tproxy_fails) return Fail("iptables: exit status 4");
    return Ok();
  }
  void CleanupTProxyIPTables() override { Add("tproxy-cleanup"); }
  void PatchTunnels(const std::vector<config::Tunnel>& t) override { Add(fmt::format("tunnels {}", t.size())); }
  void StartInner() override { Add("inner"); }
  void SetStoreSelected(bool on) override { Add(on ? "store-selected on" : "store-selected off"); }
  void PatchSelectGroups(const config::ProxyTable&) override { Add("select-groups"); }
  void UpdateUpdater(const config::General&, const config::Controller&) override { Add("updater"); }
  void ResetResolverConnections() override { Add("reset-resolver"); }
  void ReCreateController(const config::Controller& c, const config::TLS&, bool debug,
                          const std::string& ui_dir) override {
    Add(fmt::format("controller {} {} {}", c.ExternalController, debug, ui_dir));
  }
  void CloseTun() override { Add("close-tun"); }
  void StoreFakeIPPoolState() override { Add("store-fakeip"); }
  config::General GetGeneral() override {
    Add("get-general");
    config::General g;
    // A recognisable value in the view that the temporary update saves and later applies again as
    // its undo.
    g.GeodataLoader = "before";
    return g;
  }
  void ReCreateNTP(const std::string& server, std::int64_t interval, const std::string&, bool) override {
    Add(fmt::format("ntp {} {}", server, interval));
  }
};

// A provider whose first load leaves a trace and can be made to fail. The log belongs to the test
// and has to outlive the provider, which keeps a bare pointer to it.
class LoadingProvider : public config::testing_fakes::FakeProvider {
 public:
  LoadingProvider(std::string name, bool fail, std::vector<std::string>* log)
      : FakeProvider(std::move(name), {}), fail_(fail), log_(log) {}
  constant::awaitable<Status> Initial() override {
    log_->push_back("initial " + Name());
    if (fail_) co_return Fail("no content");
    co_return Ok();
  }

 private:
  bool fail_;
  std::vector<std::string>* log_;
};

// Runs one coroutine to its end on a loop of its own. The run returns when no work is left, so the
// future is ready by then, and get also rethrows anything the coroutine threw.
template <class T>
T RunTask(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<RecordingEngine>();
    SetEngine(engine);
    config::SetProxyBuilders(config::testing_fakes::FakeBuilders());
    config::SetIPv6Probe([] { return true; });
  }
  void TearDown() override {
    // Clearing the globals keeps one test's engine and builders from being used by the next.
    SetEngine(nullptr);
    config::SetProxyBuilders({});
    config::SetIPv6Probe({});
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A
  // failed parse therefore yields null, and callers check the pointer before using it.
  std::shared_ptr<config::Config> Load(const char* doc) {
    auto cfg = config::Parse(doc);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : nullptr;
  }
  std::shared_ptr<RecordingEngine> engine;
};

// The whole list is compared, so an added, missing or moved step fails the test. The certificate
// key is written the way the parse reads it; the two add-cert steps come from it. With the
// listeners flag off, neither listeners nor tun appears, and applyConfig itself does not re-create
// the controller.
TEST_F(ApplyTest, StepsRunInOrder) {
  auto cfg = Load(R"(
log-level: debug
authentication: ["u:p"]
tls: {custom-certifactes: [bad, good]}
ntp: {enable: true, server: "2001:db8::1", port: 123, interval: 30}
tunnels: ["tcp,127.0.0.1:1053,1.1.1.1:53"]
)");
  ASSERT_TRUE(cfg);
  std::vector<std::string> loads;
  // Added by hand after the parse, so the apply finds one provider that loads and one that fails.
  cfg->Providers["p1"] = std::make_shared<LoadingProvider>("p1", false, &loads);
  cfg->Providers["p2"] = std::make_shared<LoadingProvider>("p2", true, &loads);
  RunTask(applyConfig(cfg, true, false));
  std::vector<std::string> want{"log-level debug",
                                "status suspend",
                                "reset-certs",
                                "add-cert bad",
                                "add-cert good",
                                "quic",
                                "ip4p",
                                "auth 1",
                                "proxies",
                                "rules",
                                "sniffer",
                                "hosts",
                                "general log",
                                "dns",
                                "ntp [2001:db8::1]:123 30",
                                "tproxy-cleanup",
                                "tunnels 1",
                                "status inner",
                                "inner",
                                "store-selected on",
                                "select-groups",
                                "status running",
                                "updater",
                                "reset-resolver"};
  EXPECT_EQ(engine->calls, want);
  // Both loads ran (the failing one is only logged), "default" included.
  EXPECT_EQ(loads.size(), 2u);
}

TEST_F(ApplyTest, CoreApplyRecreatesTheControllerFirstAndLeavesListeners) {
  constant::SetHomeDir("/tmp/bk-exec-home");
  auto cfg = Load("log-level: debug\nexternal-controller: 127.0.0.1:9090\nexternal-ui: ui\n");
  ASSERT_TRUE(cfg);
  RunTask(ApplyConfig(cfg));
  ASSERT_FALSE(engine->calls.empty());
  // The relative UI path comes out joined to the home directory, and the debug flag is true
  // because the log level is debug.
  EXPECT_EQ(engine->calls.front(), "controller 127.0.0.1:9090 true /tmp/bk-exec-home/ui");
  for (const auto& c : engine->calls) {
    // rfind with start 0 can only match at the beginning, so a result of 0 means the step is a
    // listeners call, forced or not.
    EXPECT_NE(c.rfind("listeners", 0), 0u) << c;
    EXPECT_NE(c, "tun");
  }
  engine->calls.clear();
  auto quiet = Load("external-controller: 127.0.0.1:9090\n");
  RunTask(ApplyConfig(quiet));
  // Without an external-ui entry the directory is empty, which leaves the line ending in a space.
  // The log level is no longer debug, so the flag turns false.
  EXPECT_EQ(engine->calls.front(), "controller 127.0.0.1:9090 false ");

  engine->calls.clear();
  Shutdown();
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"close-tun", "tproxy-cleanup", "store-fakeip"}));
}

TEST_F(ApplyTest, ListenersOnlyWithTheFlagAndNtpOff) {
  auto cfg = Load("");
  ASSERT_TRUE(cfg);
  RunTask(applyConfig(cfg, false, true));
  auto& c = engine->calls;
  // Gives a step's position, or the list's size when it is absent. A missing listeners step would
  // pass the first comparison but fails the second, because size plus one is no position.
  auto at = [&](const std::string& s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
  // With time sync off the step still runs, with an empty server and interval 0, hence the two
  // spaces in the text.
  EXPECT_LT(at("ntp  0"), at("listeners"));
  EXPECT_EQ(at("listeners") + 1, at("tun"));
  EXPECT_LT(at("tun"), at("tproxy-cleanup"));
}

TEST_F(ApplyTest, TProxyFailureIsLoggedAndTheApplyGoesOn) {
  engine->tproxy_fails = true;
  auto cfg = Load("tproxy-port: 7893\niptables: {enable: true}\ndns: {enable: true, listen: '127.0.0.1:1053'}\n");
  ASSERT_TRUE(cfg);
  RunTask(applyConfig(cfg, true, false));
  auto& c = engine->calls;
  // The interface is lo without being configured, and 1053 is the port taken from the DNS listen
  // address.
  auto it = std::find(c.begin(), c.end(), "tproxy lo 7893 1053");
  ASSERT_NE(it, c.end());
  // A failed setup is followed at once by a cleanup, so rules that were half installed are taken
  // out again.
  EXPECT_EQ(*(it + 1), "tproxy-cleanup");
  EXPECT_EQ(c.back(), "reset-resolver");
  // The mark was 0 before the apply, so the iptables step filled in its own value. IPTablesChecks
  // covers the case where a mark is already set.
  EXPECT_EQ(engine->mark, 2158);
}

// The documents also pin the order of the checks. The first one lacks DNS as well as having tun
// on, and the second lacks both the port and DNS, yet each reports only the earlier problem.
TEST_F(ApplyTest, IPTablesChecks) {
  struct Case {
    const char* doc;
    const char* text;
  } cases[] = {
      {"iptables: {enable: true}\ntun: {enable: true}\ntproxy-port: 1", "when tun is enabled, iptables cannot be set automatically"},
      {"iptables: {enable: true}", "tproxy-port must be greater than zero"},
      {"iptables: {enable: true}\ntproxy-port: 1", "DNS server must be enable"},
      {"iptables: {enable: true}\ntproxy-port: 1\ndns: {enable: true, listen: nowhere}", "DNS server must be correct"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.doc);
    ASSERT_TRUE(cfg) << c.doc;
    auto st = updateIPTables(*cfg);
    ASSERT_FALSE(st) << c.doc;
    EXPECT_EQ(st.error().Message(), c.text);
  }
  engine->mark = 7;
  // DNS is off here, and the setup still succeeds because dns-redirect is false: the DNS checks
  // are skipped and port 0 is passed. The empty inbound interface falls back to lo.
  auto ok = Load("iptables: {enable: true, dns-redirect: false, inbound-interface: ''}\ntproxy-port: 9");
  ASSERT_TRUE(updateIPTables(*ok));
  EXPECT_EQ(engine->mark, 7);  // a set mark stays
  EXPECT_EQ(engine->calls.back(), "tproxy lo 9 0");
}

TEST_F(ApplyTest, ParseWaitsForARunningApply) {
  asio::io_context io;
  // Holding the lock from the test plays the part of an apply that is still running.
  auto held = std::make_shared<async::AsyncMutex::Guard>(ApplyMutex().TryLock());
  ASSERT_TRUE(held->Owns());
  auto raw = config::UnmarshalRawConfig("mode: global\n");
  ASSERT_TRUE(raw);
  auto f = asio::co_spawn(io, ParseGuarded(*raw), asio::use_future);
  // Long enough for the coroutine to start and reach the lock. The future must still be unready
  // afterwards.
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held->Unlock();
  // A loop that ran out of work counts as stopped, and run would return at once without this.
  io.restart();
  io.run();
  auto cfg = f.get();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ((*cfg)->General.Mode, config::TunnelMode::Global);
}

// The rule names an unknown target, so the parse fails after the settings were applied. The
// recorded steps are the saved view, the document's settings and the undo, which shows that the
// old settings come back on the error path too.
TEST_F(ApplyTest, ParseAppliesGeneralSettingsForItsDurationOnly) {
  InstallTemporaryGeneralUpdate();
  auto cfg = config::Parse("geodata-loader: standard\nrules: ['DOMAIN,a.example,nowhere']\n");
  // Removed before the assertions, so a failing one cannot leave the updater installed for later
  // tests.
  config::SetTemporaryGeneralUpdater({});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"get-general", "general", "general"}));
}

TEST(GeneralNamesTest, Normalisation) {
  EXPECT_EQ(NormalizeGeodataLoader("memc"), "memconservative");
  EXPECT_EQ(NormalizeGeodataLoader("standard"), "standard");
  EXPECT_EQ(NormalizeGeositeMatcher("hybrid"), "mph");
  EXPECT_EQ(NormalizeGeositeMatcher("mph"), "mph");
  EXPECT_EQ(NormalizeGeositeMatcher("anything"), "succinct");
}

TEST(ReadConfigTest, MissingEmptyAndPresent) {
  // The process id keeps parallel runs of the test binary out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bk_exec_{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string empty = (dir / "empty.yaml").string(), full = (dir / "full.yaml").string();
  std::ofstream(empty).close();
  std::ofstream(full) << "mode: direct\n";
  auto missing = readConfig((dir / "none.yaml").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file or directory"), std::string::npos);
  auto e = readConfig(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), fmt::format("configuration file {} is empty", empty));
  EXPECT_EQ(*readConfig(full), "mode: direct\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bk::hub::executor
