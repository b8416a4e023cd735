// Parse and apply of a large profile: 5,000 proxies, 300 groups, 20,000
// rules. Outbounds are stand-ins, so this measures the document, the
// section checks, the group ordering and the rule building.
#include "bench/common/big_profile.h"
#include "engine/config/config.h"
#include "engine/config/test_fakes.h"
#include "engine/hub/executor/executor.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

namespace {

using namespace bk;

// Hides the shared builder's optional argument and takes its default head, "mode: rule".
std::string BigProfile() { return bench::BigProfile(); }

// An engine whose setters do nothing and whose fallible calls report success. Applying a
// configuration can then run to its end without touching listeners, DNS or the system, and the
// time measured is that of the configuration code.
class NullEngine : public hub::executor::Engine {
 public:
  void SetLogLevel(log::LogLevel) override {}
  void SetStatus(hub::executor::TunnelStatus) override {}
  void ResetCertificates() override {}
  Status AddCertificate(const std::string&) override { return Ok(); }
  void SetQuicSwitches(bool, bool) override {}
  void SetIP4P(bool) override {}
  void SetAuthenticator(const std::vector<config::User>&) override {}
  void UpdateProxies(const config::ProxyTable&, const config::ProviderTable&) override {}
  void UpdateRules(const std::vector<constant::RulePtr>&, const config::SubRuleTable&,
                   const config::RuleProviderTable&) override {}
  Status UpdateSniffer(const config::SnifferConfig&) override { return Ok(); }
  void SetHosts(std::shared_ptr<config::HostsTable>) override {}
  void UpdateGeneral(const config::General&, bool) override {}
  void UpdateDNS(const config::DNSConfig&, bool) override {}
  void UpdateListeners(const config::General&, const std::map<std::string, structure::Value>&, bool) override {}
  void ReCreateTun(const config::TunSettings&) override {}
  std::int64_t DefaultRoutingMark() override { return 0; }
  void SetDefaultRoutingMark(std::int64_t) override {}
  Status SetTProxyIPTables(const std::string&, const std::vector<std::string>&, std::int64_t, bool,
                           std::uint16_t) override {
    return Ok();
  }
  void CleanupTProxyIPTables() override {}
  void PatchTunnels(const std::vector<config::Tunnel>&) override {}
  void StartInner() override {}
  void SetStoreSelected(bool) override {}
  void PatchSelectGroups(const config::ProxyTable&) override {}
  void UpdateUpdater(const config::General&, const config::Controller&) override {}
  void ResetResolverConnections() override {}
  // Callers get a default-constructed General, not the settings that were applied before, because
  // nothing is stored here.
  config::General GetGeneral() override { return {}; }
  void ReCreateNTP(const std::string&, std::int64_t, const std::string&, bool) override {}
};

// Installs the process-wide hooks first, then times parsing and applying together. The fakes and
// the engine must be in place before the loop, since both steps run against them.
void BM_ParseAndApply(benchmark::State& state) {
  config::SetProxyBuilders(config::testing_fakes::FakeBuilders());
  // A fixed answer keeps the result independent of the machine's network.
  config::SetIPv6Probe([] { return true; });
  hub::executor::SetEngine(std::make_shared<NullEngine>());
  // Keeps log output out of the timing.
  log::SetLevel(log::LogLevel::Silent);
  // Built once outside the loop, so formatting the text is not measured.
  const std::string doc = BigProfile();
  for (auto _ : state) {
    auto cfg = config::Parse(doc);
    // A parse error ends the run with its message, as there would be no configuration to apply.
    if (!cfg) {
      state.SkipWithError(cfg.error().Message().c_str());
      break;
    }
    // A new context for each iteration: once run() has returned for lack of work, a context is
    // stopped and would need restart() before it could run again.
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, hub::executor::applyConfig(*cfg, true, false), boost::asio::use_future);
    // Drives the coroutine on this thread and returns when no work is left, so the future is
    // already filled when get() is called.
    io.run();
    // Rethrows an exception that left the coroutine, which would otherwise go unnoticed.
    f.get();
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseAndApply)->Unit(benchmark::kMillisecond);

}  // namespace
