// The Engine that drives the running subsystems: the dispatcher's tables
// and switches, the inbound listeners, the local DNS server, certificates,
// dialer settings and the inbound user list.
#pragma once

#include "engine/dns/enhancer.h"
#include "engine/hub/executor/executor.h"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace bk::hub::executor {

// Re-creates the inbound side from general settings and the named
// listeners: LAN switches and prefixes first, then the named inbounds (old
// ones dropped when drop_old), then the single-port listeners in their fixed
// order. Returns the mixed listener's error.
boost::asio::awaitable<Status> RecreateInbounds(const config::General& general,
                                                const std::map<std::string, structure::Value>& listeners,
                                                bool drop_old);

// Hands the inbound settings of general to the inbound layer.
void ApplyInboundSettings(const config::General& general);

class LiveEngine : public Engine {
 public:
  void SetLogLevel(log::LogLevel level) override;
  void SetStatus(TunnelStatus status) override;
  void ResetCertificates() override;
  Status AddCertificate(const std::string& cert) override;
  void SetQuicSwitches(bool, bool) override {}
  void SetIP4P(bool on) override;
  void SetAuthenticator(const std::vector<config::User>& users) override;
  void UpdateProxies(const config::ProxyTable& proxies, const config::ProviderTable& providers) override;
  void UpdateRules(const std::vector<constant::RulePtr>& rules, const config::SubRuleTable& sub_rules,
                   const config::RuleProviderTable& rule_providers) override;
  Status UpdateSniffer(const config::SnifferConfig& sniffer) override;
  void SetHosts(std::shared_ptr<config::HostsTable> hosts) override;
  void UpdateGeneral(const config::General& general, bool with_log) override;
  void SetStoreFakeIP(bool on) override;
  // Builds the resolvers, the host mapper and the DNS service from dns and
  // installs them in the resolver, dialer and DNS slots; off clears them.
  void UpdateDNS(const config::DNSConfig& dns, bool ipv6) override;
  void StoreFakeIPPoolState() override;
  void UpdateListeners(const config::General& general, const std::map<std::string, structure::Value>& listeners,
                       bool force) override;
  void ReCreateTun(const config::TunSettings& tun) override;
  std::int64_t DefaultRoutingMark() override;
  void SetDefaultRoutingMark(std::int64_t mark) override;
  Status SetTProxyIPTables(const std::string&, const std::vector<std::string>&, std::int64_t, bool,
                           std::uint16_t) override;
  void CleanupTProxyIPTables() override;
  void PatchTunnels(const std::vector<config::Tunnel>& tunnels) override;
  void StartInner() override {}
  void SetStoreSelected(bool on) override;
  void PatchSelectGroups(const config::ProxyTable&) override {}
  void UpdateUpdater(const config::General& general, const config::Controller& controller) override;
  void ResetResolverConnections() override;
  void ReCreateController(const config::Controller& controller, const config::TLS& tls, bool debug,
                          const std::string& ui_dir) override;
  config::General GetGeneral() override;

 private:
  void InstallResolverHooks();

  std::mutex mu_;
  config::General general_;
  std::shared_ptr<config::HostsTable> hosts_;
  std::shared_ptr<const resolver::Hosts> resolver_hosts_;
  // The installed DNS objects; null while DNS is off.
  std::shared_ptr<dns::ResolverEnhancer> enhancer_;
  std::shared_ptr<dns::Resolver> main_resolver_;
  std::shared_ptr<hosts::HostsReader> system_hosts_;
  bool store_fake_ip_ = false;
  bool ip4p_ = false;
  bool store_selected_ = true;
};

// Installs a LiveEngine as the executor's engine (once) and the listener
// parser of the configuration's named inbounds.
void InstallLiveEngine();

}  // namespace bk::hub::executor
