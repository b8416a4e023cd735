// The central dispatcher: every listener hands it accepted connections and
// datagrams. The tables it routes by are immutable snapshots replaced whole
// by the apply step; a rule walk keeps the snapshot it started with.
#pragma once

#include "engine/common/async/runtime.h"
#include "engine/common/utils/callback.h"
#include "engine/component/nat/table.h"
#include "engine/component/process/find_process_mode.h"
#include "engine/component/process/process.h"
#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"
#include "engine/constant/rule.h"
#include "engine/constant/tunnel.h"
#include "engine/tunnel/mode.h"
#include "engine/tunnel/statistic/manager.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace bk::component::sniffer {
class Dispatcher;
}

namespace bk::tunnel {

using constant::awaitable;
using ProxyTable = std::unordered_map<std::string, constant::ProxyPtr>;
using SubRuleTable = std::unordered_map<std::string, std::vector<constant::RulePtr>>;
using ProxyProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviderTable = std::map<std::string, constant::provider::RuleProviderPtr>;

// One consistent view of the routing tables.
struct Tables {
  std::vector<constant::RulePtr> rules;
  std::shared_ptr<const SubRuleTable> subRules;
  ProxyTable proxies;
  ProxyProviderTable proxyProviders;
  RuleProviderTable ruleProviders;
};
using TablesPtr = std::shared_ptr<const Tables>;

// What the dispatcher needs of DNS; installed by the DNS set-up. Every
// member may be empty: no host mapping, no hosts table, no resolver.
struct ResolverHooks {
  // A host mapper (fake-IP or redir-host) is installed and remembers names.
  std::function<bool()> MappingEnabled;
  std::function<bool(const net::IpAddr&)> IsFakeIP;
  std::function<std::optional<std::string>(const net::IpAddr&)> FindHostByIP;
  // The hosts table: addresses of a host, or the domain it is an alias of.
  std::function<std::optional<std::vector<net::IpAddr>>(const std::string& host)> HostsIPs;
  std::function<std::optional<std::string>(const std::string& host)> HostsAlias;
  // The default resolver, bounded by the engine's DNS timeout. Blocking:
  // rule matching calls it synchronously.
  std::function<Result<net::IpAddr>(const std::string& host)> ResolveIP;
  std::function<bool()> IPv6Disabled;
  // Errors after which a dial is not tried again.
  std::function<bool(const Error&)> IsFinalDialError;
};
void SetResolverHooks(ResolverHooks hooks);

// The process lookup the rules use; replaceable for tests.
using ProcessFinder = std::function<Result<process::ProcessInfo>(std::string_view network, const net::IpAddr& ip,
                                                                  std::uint16_t port)>;
void SetProcessFinder(ProcessFinder f);

// Process-wide state.
TunnelStatus GetStatus();
void SetStatus(TunnelStatus s);
TunnelMode Mode();
void SetMode(TunnelMode m);
process::FindProcessMode FindProcessMode();
void SetFindProcessMode(process::FindProcessMode m);
TablesPtr CurrentTables();
void UpdateRules(std::vector<constant::RulePtr> rules, std::shared_ptr<const SubRuleTable> subRules,
                 RuleProviderTable ruleProviders);
void UpdateProxies(ProxyTable proxies, ProxyProviderTable providers);
void UpdateSniffer(std::shared_ptr<component::sniffer::Dispatcher> dispatcher);
void SetSniffing(bool on);
bool IsSniffing();
ProxyTable Proxies();
RuleProviderTable RuleProviders();
utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback();
std::shared_ptr<nat::Table> NatTableInstance();
// Installs the direct-outbound hook into the statistics package.
void InstallStatisticHooks();

// The outbound choice.
struct Choice {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
};
Result<Choice> resolveMetadata(const constant::MetadataPtr& metadata);
bk::Status preHandleMetadata(constant::Metadata& metadata);
void fixMetadata(constant::Metadata& metadata);
bool StatusAllows(const constant::Metadata& metadata);

void logMetadata(const constant::Metadata& m, const constant::RulePtr& rule, const constant::Connection& c);
void logMetadataProxy(const constant::Metadata& m, const constant::RulePtr& rule, const constant::ProxyAdapter& p);
void logMetadataErr(const constant::Metadata& m, const constant::RulePtr& rule, const constant::ProxyAdapter& p,
                    const Error& err);

// Up to 10 attempts with a 10 ms..1 s jittered back-off, ending early on
// final errors or when ctx ends.
template <class T>
awaitable<Result<T>> retry(ContextPtr ctx, std::function<awaitable<Result<T>>(ContextPtr)> dial,
                           std::function<void(const Error&)> onError);
bool IsFinalDialError(const Error& e);
Duration RetryBackoff(int failures);

// The dispatcher as listeners see it; it holds no state of its own.
class Tunnel final : public constant::Tunnel, public constant::provider::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override;
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTablePtr NatTable() const override { return NatTableInstance(); }
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override;
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override;
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override;
};
std::shared_ptr<Tunnel> DefaultTunnel();

// The TCP road on the calling task; returns when the connection is done.
awaitable<void> handleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata);

// Internal views of the hooks, shared by the roads.
std::shared_ptr<component::sniffer::Dispatcher> CurrentSniffer();
std::optional<net::IpAddr> HostsIP(const std::string& host);
bool IsFakeIP(const net::IpAddr& ip);
bool IPv6Disabled();

// The manager trackers join; DefaultManager unless a test set another.
statistic::Manager& Manager();
void SetManager(statistic::Manager* m);

}  // namespace bk::tunnel

#include "engine/tunnel/retry.h"
