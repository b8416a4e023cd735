#include "engine/hub/executor/live_engine.h"

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/async/runtime.h"
#include "engine/component/auth/authenticator.h"
#include "engine/component/ca/ca.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/iface/iface.h"
#include "engine/component/sniffer/dispatcher.h"
#include "engine/dns/dns_dialer.h"
#include "engine/dns/handler.h"
#include "engine/dns/resolver.h"
#include "engine/dns/server.h"
#include "engine/dns/transform.h"
#include "engine/hub/route/server.h"
#include "engine/adapter/adapter.h"
#include "engine/listener/auth/auth_store.h"
#include "engine/listener/listener.h"
#include "engine/listener/parse.h"
#include "engine/log/log.h"
#include "engine/tunnel/tunnel.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bk::hub::executor {
namespace {

namespace asio = boost::asio;

adapter::inbound::Prefixes ToPrefixes(const std::vector<config::Prefix>& in) {
  adapter::inbound::Prefixes out;
  out.reserve(in.size());
  for (const auto& p : in) out.push_back(component::cidr::Prefix{p.addr, p.bits});
  return out;
}

std::vector<dns::NameServer> ToDnsServers(const std::vector<config::NameServer>& in) {
  std::vector<dns::NameServer> out;
  out.reserve(in.size());
  for (const auto& s : in) {
    dns::NameServer n;
    n.Net = s.Net;
    n.Addr = s.Addr;
    n.ProxyName = s.ProxyName;
    n.Params = s.Params;
    n.PreferH3 = s.PreferH3;
    out.push_back(std::move(n));
  }
  return out;
}

asio::awaitable<void> PatchTunnelsTask(std::vector<listener::config::Tunnel> entries) {
  co_await listener::PatchTunnel(std::move(entries), tunnel::DefaultTunnel());
}

asio::awaitable<void> RecreateTask(config::General general, std::map<std::string, structure::Value> listeners,
                                   bool force) {
  if (force) {
    (void)co_await RecreateInbounds(general, listeners, true);
    co_return;
  }
  ApplyInboundSettings(general);
  std::map<std::string, constant::InboundListenerPtr> parsed;
  for (const auto& [name, entry] : listeners) {
    auto l = listener::ParseListener(entry);
    if (!l) {
      log::Errorln("listener {} error: {}", name, l.error().Message());
      continue;
    }
    parsed.emplace(name, *l);
  }
  co_await listener::PatchInboundListeners(std::move(parsed), tunnel::DefaultTunnel(), true);
}

}  // namespace

void ApplyInboundSettings(const config::General& general) {
  listener::SetAllowLan(general.AllowLan);
  adapter::inbound::SetSkipAuthPrefixes(ToPrefixes(general.SkipAuthPrefixes));
  adapter::inbound::SetAllowedIPs(ToPrefixes(general.LanAllowedIPs));
  adapter::inbound::SetDisAllowedIPs(ToPrefixes(general.LanDisAllowedIPs));
  listener::SetBindAddress(general.BindAddress);
}

asio::awaitable<Status> RecreateInbounds(const config::General& general,
                                         const std::map<std::string, structure::Value>& listeners, bool drop_old) {
  auto t = tunnel::DefaultTunnel();
  std::map<std::string, constant::InboundListenerPtr> parsed;
  for (const auto& [name, entry] : listeners) {
    auto l = listener::ParseListener(entry);
    if (!l) {
      log::Errorln("listener {} error: {}", name, l.error().Message());
      continue;
    }
    parsed.emplace(name, *l);
  }
  co_await listener::PatchInboundListeners(std::move(parsed), t, drop_old);
  ApplyInboundSettings(general);
  co_await listener::ReCreateHTTP(static_cast<int>(general.Port), t);
  co_await listener::ReCreateSocks(static_cast<int>(general.SocksPort), t);
  co_await listener::ReCreateRedir(static_cast<int>(general.RedirPort), t);
  co_await listener::ReCreateTProxy(static_cast<int>(general.TProxyPort), t);
  Status mixed = co_await listener::ReCreateMixed(static_cast<int>(general.MixedPort), t);
  co_await listener::ReCreateShadowSocks(general.ShadowSocksConfig, t);
  co_await listener::ReCreateVmess(general.VmessConfig, t);
  if (general.TuicServer.enable) log::Warnln("TUIC server is not supported in this build");
  if (general.Tun.enable) log::Warnln("TUN is not supported in this build");
  co_return mixed;
}

void LiveEngine::SetLogLevel(log::LogLevel level) { log::SetLevel(level); }

void LiveEngine::SetStatus(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::Suspend: tunnel::SetStatus(tunnel::TunnelStatus::Suspend); break;
    case TunnelStatus::Inner: tunnel::SetStatus(tunnel::TunnelStatus::Inner); break;
    case TunnelStatus::Running: tunnel::SetStatus(tunnel::TunnelStatus::Running); break;
  }
}

void LiveEngine::ResetCertificates() { ca::ResetCertificate(); }
Status LiveEngine::AddCertificate(const std::string& cert) { return ca::AddCertificate(cert); }

void LiveEngine::SetIP4P(bool on) {
  std::lock_guard lk(mu_);
  ip4p_ = on;
}

void LiveEngine::SetAuthenticator(const std::vector<config::User>& users) {
  std::vector<component::auth::AuthUser> list;
  list.reserve(users.size());
  for (const auto& u : users) list.push_back({u.User, u.Pass});
  listener::auth::DefaultAuthStore()->SetAuthenticator(component::auth::NewAuthenticator(list));
}

void LiveEngine::UpdateProxies(const config::ProxyTable& proxies, const config::ProviderTable& providers) {
  tunnel::ProxyTable table(proxies.begin(), proxies.end());
  tunnel::ProxyProviderTable provs(providers.begin(), providers.end());
  tunnel::UpdateProxies(std::move(table), std::move(provs));
}

void LiveEngine::UpdateRules(const std::vector<constant::RulePtr>& rules, const config::SubRuleTable& sub_rules,
                             const config::RuleProviderTable& rule_providers) {
  auto subs = std::make_shared<tunnel::SubRuleTable>();
  if (sub_rules) {
    for (const auto& [name, list] : *sub_rules) subs->emplace(name, list);
  }
  tunnel::UpdateRules(rules, std::move(subs), rule_providers);
}

Status LiveEngine::UpdateSniffer(const config::SnifferConfig& sniffer) {
  component::sniffer::Config cfg;
  cfg.Enable = sniffer.Enable;
  cfg.ForceDnsMapping = sniffer.ForceDnsMapping;
  cfg.ParsePureIp = sniffer.ParsePureIp;
  for (const auto& [name, entry] : sniffer.Sniffers) {
    constant::sniffer::Type type;
    if (name == "TLS") {
      type = constant::sniffer::Type::TLS;
    } else if (name == "HTTP") {
      type = constant::sniffer::Type::HTTP;
    } else if (name == "QUIC") {
      type = constant::sniffer::Type::QUIC;
    } else {
      continue;
    }
    cfg.Sniffers[type] = component::sniffer::SnifferConfig{entry.OverrideDest, entry.Ports.Ranges()};
  }
  bool lists = !sniffer.ForceDomain.empty() || !sniffer.SkipDomain.empty() || !sniffer.SkipSrcAddress.empty() ||
               !sniffer.SkipDstAddress.empty();
  auto [dispatcher, err] = component::sniffer::NewDispatcher(cfg);
  tunnel::UpdateSniffer(dispatcher);
  if (err) return Fail(*err);
  if (lists && sniffer.Enable) return Fail("sniffer domain and address lists are not supported in this build");
  return Ok();
}

void LiveEngine::InstallResolverHooks() {
  std::shared_ptr<config::HostsTable> hosts;
  {
    std::lock_guard lk(mu_);
    hosts = hosts_;
  }
  tunnel::ResolverHooks hooks;
  if (hosts) {
    hooks.HostsIPs = [hosts](const std::string& host) -> std::optional<std::vector<net::IpAddr>> {
      const auto* n = hosts->Search(host);
      if (!n || n->data.IsDomain || n->data.IPs.empty()) return std::nullopt;
      return n->data.IPs;
    };
    hooks.HostsAlias = [hosts](const std::string& host) -> std::optional<std::string> {
      const auto* n = hosts->Search(host);
      if (!n || !n->data.IsDomain) return std::nullopt;
      return n->data.Domain;
    };
  }
  tunnel::SetResolverHooks(std::move(hooks));
}

void LiveEngine::SetHosts(std::shared_ptr<config::HostsTable> hosts) {
  {
    std::lock_guard lk(mu_);
    hosts_ = std::move(hosts);
  }
  InstallResolverHooks();
}

void LiveEngine::UpdateGeneral(const config::General& general, bool with_log) {
  {
    std::lock_guard lk(mu_);
    general_ = general;
  }
  tunnel::SetMode(static_cast<tunnel::TunnelMode>(general.Mode));
  tunnel::SetFindProcessMode(general.FindProcessMode);
  dialer::SetConcurrentDial(general.TCPConcurrent);
  dialer::SetGlobalInterfaceName(general.Interface);
  dialer::SetGlobalRoutingMark(static_cast<std::int32_t>(general.RoutingMark));
  iface::ResetCache();
  if (with_log) {
    if (general.TCPConcurrent) log::Infoln("Use tcp concurrent");
    if (!general.Interface.empty()) log::Infoln("Use interface name: {}", general.Interface);
    if (general.RoutingMark != 0) log::Infoln("Use routing mark: {:#x}", general.RoutingMark);
  }
  adapter::SetUnifiedDelay(general.UnifiedDelay);
  ApplyInboundSettings(general);
}

void LiveEngine::ReCreateController(const config::Controller& c, const config::TLS& tls, bool debug,
                                    const std::string& ui_dir) {
  if (!ui_dir.empty()) route::SetUIPath(ui_dir);
  route::Config rc;
  rc.Addr = c.ExternalController;
  rc.TLSAddr = c.ExternalControllerTLS;
  rc.UnixAddr = c.ExternalControllerUnix;
  rc.RoutingMark = c.ExternalControllerRoutingMark;
  rc.Secret = c.Secret;
  rc.Certificate = tls.Certificate;
  rc.PrivateKey = tls.PrivateKey;
  rc.ClientAuthType = tls.ClientAuthType;
  rc.ClientAuthCert = tls.ClientAuthCert;
  rc.EchKey = tls.EchKey;
  rc.DohServer = c.ExternalDohServer;
  rc.IsDebug = debug;
  rc.Cors.AllowOrigins = c.Cors.AllowOrigins;
  rc.Cors.AllowPrivateNetwork = c.Cors.AllowPrivateNetwork;
  route::ReCreateServer(std::move(rc));
}

void LiveEngine::UpdateDNS(const config::DNSConfig& dns, bool ipv6) {
  auto ex = async::Runtime::Default().NextExecutor();
  if (!dns.Enable) {
    dns::ReCreateServer(ex, "", nullptr);
    return;
  }
  dns::ResolverConfig rc;
  rc.ipv6 = dns.IPv6 && ipv6;
  rc.ipv6_timeout = std::chrono::milliseconds(dns.IPv6Timeout);
  auto dialer = dns::NewPlainDnsDialer();
  rc.main = dns::Transform(ToDnsServers(dns.NameServer), dialer);
  rc.fallback = dns::Transform(ToDnsServers(dns.Fallback), dialer);
  rc.fallback_lazy_query = dns.FallbackLazyQuery;
  if (dns.CacheMaxSize > 0) rc.cache_size = static_cast<std::size_t>(dns.CacheMaxSize);
  auto resolver = dns::Resolver::New(std::move(rc));
  auto service = std::make_shared<const dns::Service>(dns::WithResolver(dns.IPv6 && ipv6, resolver));
  dns::ReCreateServer(ex, dns.Listen, std::move(service));
}

void LiveEngine::UpdateListeners(const config::General& general,
                                 const std::map<std::string, structure::Value>& listeners, bool force) {
  async::Spawn(async::Runtime::Default().NextExecutor(), RecreateTask(general, listeners, force));
}

void LiveEngine::ReCreateTun(const config::TunSettings& tun) {
  if (tun.enable) log::Warnln("TUN is not supported in this build");
}

std::int64_t LiveEngine::DefaultRoutingMark() { return dialer::GlobalRoutingMark(); }
void LiveEngine::SetDefaultRoutingMark(std::int64_t mark) {
  dialer::SetGlobalRoutingMark(static_cast<std::int32_t>(mark));
}

Status LiveEngine::SetTProxyIPTables(const std::string&, const std::vector<std::string>&, std::int64_t, bool,
                                     std::uint16_t) {
  return Fail("iptables is not supported in this build");
}

void LiveEngine::PatchTunnels(const std::vector<config::Tunnel>& tunnels) {
  std::vector<listener::config::Tunnel> entries;
  entries.reserve(tunnels.size());
  for (const auto& t : tunnels) entries.push_back({t.network, t.address, t.target, t.proxy});
  async::Spawn(async::Runtime::Default().NextExecutor(), PatchTunnelsTask(std::move(entries)));
}

void LiveEngine::SetStoreSelected(bool on) {
  std::lock_guard lk(mu_);
  store_selected_ = on;
}

void LiveEngine::ResetResolverConnections() {}

config::General LiveEngine::GetGeneral() {
  std::lock_guard lk(mu_);
  return general_;
}

void InstallLiveEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetEngine(std::make_shared<LiveEngine>());
    InstallTemporaryGeneralUpdate();
    config::SetListenerParser([](const structure::Value& mapping) -> Result<std::string> {
      BK_TRY(auto l, listener::ParseListener(mapping));
      return l->Name();
    });
  });
}

}  // namespace bk::hub::executor
