// The apply step: puts a parsed configuration into the running engine in
// one fixed order, under the apply lock.
#pragma once

#include "engine/common/async/mutex.h"
#include "engine/config/config.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace bk::hub::executor {

enum class TunnelStatus { Suspend, Inner, Running };

// What the apply step drives. Each subsystem answers for its own part; the
// engine installs one implementation at start-up.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void SetLogLevel(log::LogLevel level) = 0;
  virtual void SetStatus(TunnelStatus status) = 0;
  virtual void ResetCertificates() = 0;
  virtual Status AddCertificate(const std::string& cert) = 0;
  virtual void SetQuicSwitches(bool disable_gso, bool disable_ecn) = 0;
  virtual void SetIP4P(bool on) = 0;
  // An empty list removes the authenticator.
  virtual void SetAuthenticator(const std::vector<config::User>& users) = 0;
  virtual void UpdateProxies(const config::ProxyTable& proxies, const config::ProviderTable& providers) = 0;
  virtual void UpdateRules(const std::vector<constant::RulePtr>& rules, const config::SubRuleTable& sub_rules,
                           const config::RuleProviderTable& rule_providers) = 0;
  // Installs what it built even when it reports an error.
  virtual Status UpdateSniffer(const config::SnifferConfig& sniffer) = 0;
  virtual void SetHosts(std::shared_ptr<config::HostsTable> hosts) = 0;
  virtual void UpdateGeneral(const config::General& general, bool with_log) = 0;
  // The profile's store-fake-ip flag, handed over before UpdateDNS builds
  // the fake-IP pools.
  virtual void SetStoreFakeIP(bool) {}
  virtual void UpdateDNS(const config::DNSConfig& dns, bool ipv6) = 0;
  virtual void UpdateListeners(const config::General& general,
                               const std::map<std::string, structure::Value>& listeners, bool force) = 0;
  virtual void ReCreateTun(const config::TunSettings& tun) = 0;
  virtual std::int64_t DefaultRoutingMark() = 0;
  virtual void SetDefaultRoutingMark(std::int64_t mark) = 0;
  virtual Status SetTProxyIPTables(const std::string& iface, const std::vector<std::string>& bypass,
                                   std::int64_t tproxy_port, bool dns_redirect, std::uint16_t dns_port) = 0;
  virtual void CleanupTProxyIPTables() = 0;
  virtual void PatchTunnels(const std::vector<config::Tunnel>& tunnels) = 0;
  virtual void StartInner() = 0;
  virtual void SetStoreSelected(bool on) = 0;
  // Restores the stored group selections (URL-test groups are reset).
  virtual void PatchSelectGroups(const config::ProxyTable& proxies) = 0;
  virtual void UpdateUpdater(const config::General& general, const config::Controller& controller) = 0;
  virtual void ResetResolverConnections() = 0;
  // Controller re-creation (listen addresses, secret, TLS, CORS); debug
  // routes on exactly at log level debug. ui_dir is empty when unchanged.
  virtual void ReCreateController(const config::Controller&, const config::TLS&, bool /*debug*/,
                                  const std::string& /*ui_dir*/) {}
  // Shutdown: the TUN device and the fake-IP pool state.
  virtual void CloseTun() {}
  virtual void StoreFakeIPPoolState() {}
  // The general view of the running engine.
  virtual config::General GetGeneral() = 0;
  // Re-creates the time-sync service; the default goes to ntp.
  virtual void ReCreateNTP(const std::string& server, std::int64_t interval, const std::string& dialer_proxy,
                           bool write_to_system);
};

void SetEngine(std::shared_ptr<Engine> engine);
std::shared_ptr<Engine> GetEngine();

// Held from the first apply step to the last; callers that parse and then
// apply (the core's setup, the controller's reload) hold it around both
// with LockSetup so the two never interleave.
async::AsyncMutex& ApplyMutex();

// Parses under the apply lock, so a parse never overlaps an apply (the
// parse changes general settings while it runs).
boost::asio::awaitable<Result<std::shared_ptr<config::Config>>> ParseGuarded(config::RawConfig raw);

// force: re-create the port listeners; listeners: touch listeners and TUN
// at all (off for the core's own setups).
boost::asio::awaitable<void> applyConfig(std::shared_ptr<const config::Config> cfg, bool force, bool listeners);

// The core's apply: re-creates the controller, then applies with force
// on and the listeners left as they are.
boost::asio::awaitable<void> ApplyConfig(std::shared_ptr<const config::Config> cfg);
void applyRoute(const config::Config& cfg);
void Shutdown();

// Runs every provider's first load concurrently and waits for all.
boost::asio::awaitable<void> loadProxyProviders(const config::ProviderTable& providers);
boost::asio::awaitable<void> loadRuleProviders(const config::RuleProviderTable& providers);

// The TProxy rules; a failure is returned (and logged by the apply step).
Status updateIPTables(const config::Config& cfg);

// "memc" is the short name of "memconservative"; other names stay.
std::string NormalizeGeodataLoader(std::string_view loader);
// "mph" for "mph" and "hybrid", else "succinct".
std::string NormalizeGeositeMatcher(std::string_view matcher);

// Applies g without logging and gives back the undo (which applies the view
// taken before). The parse installs this as its temporary update.
std::function<void()> temporaryUpdateGeneral(const config::General& g);
// Makes ParseRawConfig apply the document's general settings while it runs.
void InstallTemporaryGeneralUpdate();

// Reads a configuration file; missing, unreadable and empty files fail.
Result<std::string> readConfig(const std::string& path);
Result<std::shared_ptr<config::Config>> ParseWithPath(const std::string& path);

}  // namespace bk::hub::executor
