/*
 * Carries out the apply steps on the running tunnel, resolver, dialer, listener and controller
 * code, converting configuration types into those each part expects. State that later steps need,
 * such as the hosts, the DNS enhancer and the general settings, is kept in members guarded by mu_.
 * UpdateDNS reads the hosts table and the fake-IP store flag when it builds, so SetHosts and
 * SetStoreFakeIP have to run before it. SetHosts and UpdateDNS both rebuild the tunnel's resolver
 * hooks from the kept state. Listener and tunnel changes are handed to the runtime as coroutines
 * that own copies of their input.
 */
#include "engine/hub/executor/live_engine.h"

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/async/runtime.h"
#include "engine/component/auth/authenticator.h"
#include "engine/component/ca/ca.h"
#include "engine/component/cidr/ipcidr_set.h"
#include "engine/component/dialer/resolver.h"
#include "engine/component/profile/cachefile/cachefile.h"
#include "engine/component/resolver/facade.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/iface/iface.h"
#include "engine/component/updater/ui_updater.h"
#include "engine/component/sniffer/dispatcher.h"
#include "engine/dns/dns_dialer.h"
#include "engine/dns/handler.h"
#include "engine/dns/new_resolver.h"
#include "engine/dns/relay.h"
#include "engine/dns/resolver.h"
#include "engine/dns/server.h"
#include "engine/dns/transform.h"
#include "engine/hub/route/server.h"
#include "engine/adapter/adapter.h"
#include "engine/listener/auth/auth_store.h"
#include "engine/listener/listener.h"
#include "engine/listener/parse.h"
#include "engine/listener/tproxy/iptables.h"
#include "engine/log/log.h"
#include "engine/rules/common/geo.h"
#include "engine/rules/provider/rule_set.h"
#include "engine/tunnel/tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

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

// Order is kept and an empty list stays empty. UpdateDNS uses this for each of its server lists,
// and ToPolicies for the servers of a policy.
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

// Fake-IP pools keep this many pairs in memory.
constexpr std::size_t kFakeIPPoolSize = 1000;

// Only the presence of an entry matters: the stored bool is never read. The matcher owns the trie,
// so it does not depend on the configuration it was built from.
class DomainSetMatcher final : public constant::DomainMatcher {
 public:
  explicit DomainSetMatcher(component::trie::DomainTrie<bool> t) : trie_(std::move(t)) {}
  bool MatchDomain(const std::string& host) const override { return trie_.Search(host) != nullptr; }

 private:
  component::trie::DomainTrie<bool> trie_;
};

// Owns its set, which IpMatchers fills and merges before handing it over.
class IpSetMatcher final : public constant::IpMatcher {
 public:
  explicit IpSetMatcher(component::cidr::IpCidrSet s) : set_(std::move(s)) {}
  bool MatchIp(const net::IpAddr& ip) const override { return set_.MatchIp(ip); }

 private:
  component::cidr::IpCidrSet set_;
};

// Matchers of a domain list; entries that cannot be built are logged and
// left out, so one missing data file does not turn DNS off.
std::vector<std::shared_ptr<const constant::DomainMatcher>> DomainMatchers(const std::vector<config::MatcherRef>& refs) {
  std::vector<std::shared_ptr<const constant::DomainMatcher>> out;
  for (const auto& r : refs) {
    switch (r.kind) {
      case config::MatcherRef::Kind::DomainSet: {
        component::trie::DomainTrie<bool> t;
        // A bad entry costs only itself. If all of them are bad, a matcher is still added, and its
        // trie holds nothing.
        for (const auto& d : r.items) {
          if (auto st = t.Insert(d, true); !st) log::Warnln("[DNS] {}: skip {}: {}", r.label, d, st.error().Message());
        }
        t.Optimize();
        out.push_back(std::make_shared<DomainSetMatcher>(std::move(t)));
        break;
      }
      case config::MatcherRef::Kind::GeoSite: {
        auto g = rules::common::NewGEOSITE(r.name, "");
        if (!g) {
          log::Warnln("[DNS] {}: geosite {}: {}", r.label, r.name, g.error().Message());
          // Leaves the switch, not the loop, so the next reference is still handled.
          break;
        }
        out.push_back(*g);
        break;
      }
      case config::MatcherRef::Kind::RuleSet:
        // Refers to the rule set by name, and there is no error to check here, so this kind always
        // yields a matcher. ToPolicies relies on that when it looks at an empty result.
        out.push_back(rules::provider::NewRuleSet(r.name, "", false, true));
        break;
      // Address kinds such as IpSet and GeoIP end up here when they are used where domains are
      // expected.
      default:
        log::Warnln("[DNS] {}: {} is not a domain list", r.label, r.name);
    }
  }
  return out;
}

// The address counterpart of DomainMatchers, with the same policy: what cannot be built is logged
// and skipped, and the result may hold fewer matchers than there were references.
std::vector<std::shared_ptr<const constant::IpMatcher>> IpMatchers(const std::vector<config::MatcherRef>& refs) {
  std::vector<std::shared_ptr<const constant::IpMatcher>> out;
  for (const auto& r : refs) {
    switch (r.kind) {
      case config::MatcherRef::Kind::IpSet: {
        component::cidr::IpCidrSet set;
        // All entries go in first and the set is merged once after the loop, before the matcher
        // takes it over.
        for (const auto& p : r.items) {
          if (auto st = set.AddIpCidrForString(p); !st)
            log::Warnln("[DNS] {}: skip {}: {}", r.label, p, st.error().Message());
        }
        (void)set.Merge();
        out.push_back(std::make_shared<IpSetMatcher>(std::move(set)));
        break;
      }
      case config::MatcherRef::Kind::GeoIP: {
        auto g = rules::common::NewGEOIP(r.name, "", false, true);
        if (!g) {
          log::Warnln("[DNS] {}: geoip {}: {}", r.label, r.name, g.error().Message());
          break;
        }
        // The fallback answer is distrusted when it lies outside the country.
        out.push_back(std::make_shared<rules::common::DnsFallbackFilter>(*g));
        break;
      }
      case config::MatcherRef::Kind::RuleSet:
        out.push_back(rules::provider::NewRuleSet(r.name, "", false, true));
        break;
      default:
        log::Warnln("[DNS] {}: {} is not an address list", r.label, r.name);
    }
  }
  return out;
}

// Keeps the configured order. A policy ends up with either a matcher, for a geosite or rule set,
// or a plain domain pattern.
std::vector<dns::Policy> ToPolicies(const std::vector<config::NameServerPolicy>& in) {
  std::vector<dns::Policy> out;
  out.reserve(in.size());
  for (const auto& p : in) {
    dns::Policy d;
    d.NameServers = ToDnsServers(p.NameServers);
    if (!p.GeoSite.empty() || !p.RuleSet.empty()) {
      config::MatcherRef ref;
      // A geosite name wins when both names are filled in; kind and name are chosen by the same
      // test, so they cannot disagree.
      ref.kind = p.GeoSite.empty() ? config::MatcherRef::Kind::RuleSet : config::MatcherRef::Kind::GeoSite;
      ref.name = p.GeoSite.empty() ? p.RuleSet : p.GeoSite;
      ref.label = "dns.nameserver-policy";
      auto ms = DomainMatchers({ref});
      // One reference gives at most one matcher, and none only when the geosite could not be
      // loaded. The policy is then dropped, since pushing it would leave an entry with neither
      // matcher nor domain. DomainMatchers has already logged the reason.
      if (ms.empty()) continue;
      d.Matcher = ms.front();
    } else {
      d.Domain = p.Domain;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Returns an object even without a configured filter, so the enhancer is given a default skipper
// rather than null.
std::shared_ptr<const fakeip::Skipper> ToSkipper(const std::optional<config::FakeIPSkipper>& in) {
  auto s = std::make_shared<fakeip::Skipper>();
  if (!in) return s;
  // Converts by number, so both enums must give the same value to the same mode. Reordering one of
  // them would still compile and silently change the filter's meaning.
  s->Mode = static_cast<fakeip::FilterMode>(static_cast<int>(in->Mode));
  s->Rules = in->Rules;
  s->Host = DomainMatchers(in->Host);
  return s;
}

// Null means there is no pool for this range, either because none is configured or because the
// pool could not be created. The second case is logged and DNS carries on without it.
std::shared_ptr<fakeip::Pool> MakePool(const std::optional<config::Prefix>& range, bool store) {
  if (!range) return nullptr;
  component::cidr::Prefix prefix{range->addr, range->bits};
  // Stays null when storing is off. Otherwise the bucket name is derived from the prefix, so the
  // IPv4 and IPv6 pools, or a changed range, do not share a name by being passed through the same
  // function.
  std::shared_ptr<fakeip::CacheFileBucket> bucket;
  if (store) {
    bucket = std::make_shared<component::profile::cachefile::FakeIpStore>(component::profile::cachefile::Cache(),
                                                                          fakeip::BucketName(prefix));
  }
  auto pool = fakeip::Pool::New(prefix, kFakeIPPoolSize, std::move(bucket));
  if (!pool) {
    log::Errorln("[DNS] fake-ip pool {}: {}", prefix.String(), pool.error().Message());
    return nullptr;
  }
  return std::shared_ptr<fakeip::Pool>(std::move(*pool));
}

// What the dialer asks of a resolver, answered hosts-first by the facade.
class DialerResolver final : public dialer::Resolver {
 public:
  explicit DialerResolver(resolver::ResolverPtr r) : r_(std::move(r)) {}
  dialer::awaitable<Result<std::vector<net::IpAddr>>> LookupIP(ContextPtr ctx, std::string host,
                                                               dialer::Family family) override {
    // Families 4 and 6 get a lookup limited to that family; other values take the lookup without a
    // limit.
    if (family == 4) co_return co_await resolver::LookupIPv4WithResolver(std::move(ctx), std::move(host), r_);
    if (family == 6) co_return co_await resolver::LookupIPv6WithResolver(std::move(ctx), std::move(host), r_);
    co_return co_await resolver::LookupIPWithResolver(std::move(ctx), std::move(host), r_);
  }

 private:
  resolver::ResolverPtr r_;
};

// The configuration's hosts table in the facade's form.
void CopyHosts(const component::trie::Node<config::HostValue>& n, std::vector<std::string>& labels,
               resolver::Hosts& out) {
  if (n.inited && !labels.empty()) {
    std::string pattern;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
      if (!pattern.empty()) pattern += '.';
      pattern += it->empty() ? std::string("+") : *it;
    }
    resolver::HostValue v{n.data.IsDomain, n.data.IPs, n.data.Domain};
    (void)out.Insert(pattern, std::move(v));
  }
  // One vector serves the whole walk. Each push is matched by a pop after the subtree, so siblings
  // start from the same path.
  auto visit = [&](const std::string& label, const component::trie::Node<config::HostValue>& c) {
    labels.push_back(label);
    CopyHosts(c, labels, out);
    labels.pop_back();
  };
  // A node keeps its children in a map or, when there is no map, as a single child stored inline.
  // Both forms have to be visited, or part of the table would be lost.
  if (n.childMap) {
    for (const auto& [label, c] : *n.childMap) visit(label, *c);
  } else if (n.childNode) {
    visit(n.childStr, *n.childNode);
  }
}

// Takes the resolver and the host by value because the coroutine can outlive the call that started
// it: ResolveBlocking may give up waiting while this is still running.
asio::awaitable<Result<net::IpAddr>> ResolveTask(resolver::ResolverPtr r, std::string host) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, std::move(host), r);
  cancel();
  co_return ip;
}

// Rule matching asks synchronously from a worker thread, so the lookup runs
// on a thread of its own (never the caller's loop) and is bounded by the
// engine's 5 s DNS timeout.
Result<net::IpAddr> ResolveBlocking(resolver::ResolverPtr r, const std::string& host) {
  // One loop and one thread serve all these lookups and are created on the first call;
  // initialisation of a local static is thread-safe. The context is deliberately never destroyed,
  // because the detached thread runs on it until the process ends.
  static asio::io_context* io = [] {
    auto* ctx = new asio::io_context;
    std::thread([ctx] {
      // Keeps run from returning while no lookup is pending. Without it the thread would finish
      // early and later lookups would never be served.
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
    return ctx;
  }();
  auto fut = asio::co_spawn(*io, ResolveTask(std::move(r), host), asio::use_future);
  // One second longer than the task's own limit, so a slow lookup normally ends with the
  // resolver's error and this wait is only a backstop. The future comes from a promise, so
  // dropping it here does not block.
  if (fut.wait_for(std::chrono::seconds(6)) != std::future_status::ready) return Failf("lookup {}: timeout", host);
  try {
    // get rethrows whatever the coroutine threw. Turning it into a failed result keeps exceptions
    // out of rule matching.
    return fut.get();
  } catch (const std::exception& e) {
    return Failf("lookup {}: {}", host, e.what());
  }
}

asio::awaitable<void> PatchTunnelsTask(std::vector<listener::config::Tunnel> entries) {
  co_await listener::PatchTunnel(std::move(entries), tunnel::DefaultTunnel());
}

// Runs detached from UpdateListeners, so it owns copies of the settings and the listener table.
// With force, everything including the port listeners is re-created. Without it, only the inbound
// settings and the named listeners change, and the port listeners stay as they are.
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
      // A listener that does not parse is logged and left out, so the others are still set up.
      continue;
    }
    parsed.emplace(name, *l);
  }
  // The last argument is the one RecreateInbounds calls drop_old, so this path always asks for old
  // listeners to be dropped.
  co_await listener::PatchInboundListeners(std::move(parsed), tunnel::DefaultTunnel(), true);
}

}  // namespace

// Shared by UpdateGeneral and both ways of updating listeners, so one apply can set the same
// values more than once. A new inbound setting belongs here, so that no path misses it.
void ApplyInboundSettings(const config::General& general) {
  listener::SetAllowLan(general.AllowLan);
  adapter::inbound::SetSkipAuthPrefixes(ToPrefixes(general.SkipAuthPrefixes));
  adapter::inbound::SetAllowedIPs(ToPrefixes(general.LanAllowedIPs));
  adapter::inbound::SetDisAllowedIPs(ToPrefixes(general.LanDisAllowedIPs));
  listener::SetBindAddress(general.BindAddress);
}

// The arguments are references, so the caller has to keep them alive until the coroutine has
// finished; RecreateTask does so with its own copies. The returned status is that of the mixed
// port.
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
  // Comes before the port listeners are re-created, so that they start under the new bind address
  // and LAN settings.
  ApplyInboundSettings(general);
  co_await listener::ReCreateHTTP(static_cast<int>(general.Port), t);
  co_await listener::ReCreateSocks(static_cast<int>(general.SocksPort), t);
  co_await listener::ReCreateRedir(static_cast<int>(general.RedirPort), t);
  co_await listener::ReCreateTProxy(static_cast<int>(general.TProxyPort), t);
  Status mixed = co_await listener::ReCreateMixed(static_cast<int>(general.MixedPort), t);
  co_await listener::ReCreateShadowSocks(general.ShadowSocksConfig, t);
  co_await listener::ReCreateVmess(general.VmessConfig, t);
  // Such sections are accepted in a profile but only lead to a warning, and the other listeners
  // are still served.
  if (general.TuicServer.enable) log::Warnln("TUIC server is not supported in this build");
  if (general.Tun.enable) log::Warnln("TUN is not supported in this build");
  co_return mixed;
}

void LiveEngine::SetLogLevel(log::LogLevel level) { log::SetLevel(level); }

// Maps each value by name, so the two enums are free to number their states differently.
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

// There is no special case for an empty list: it goes through NewAuthenticator like any other, and
// the result replaces the previous authenticator.
void LiveEngine::SetAuthenticator(const std::vector<config::User>& users) {
  std::vector<component::auth::AuthUser> list;
  list.reserve(users.size());
  for (const auto& u : users) list.push_back({u.User, u.Pass});
  listener::auth::DefaultAuthStore()->SetAuthenticator(component::auth::NewAuthenticator(list));
}

// The tunnel gets tables of its own, so moving them in leaves the configuration as it was. Proxies
// and providers are swapped in one call.
void LiveEngine::UpdateProxies(const config::ProxyTable& proxies, const config::ProviderTable& providers) {
  tunnel::ProxyTable table(proxies.begin(), proxies.end());
  tunnel::ProxyProviderTable provs(providers.begin(), providers.end());
  tunnel::UpdateProxies(std::move(table), std::move(provs));
}

void LiveEngine::UpdateRules(const std::vector<constant::RulePtr>& rules, const config::SubRuleTable& sub_rules,
                             const config::RuleProviderTable& rule_providers) {
  auto subs = std::make_shared<tunnel::SubRuleTable>();
  // The configuration may hold no sub-rule table at all. The tunnel then still receives an empty
  // table instead of a null pointer.
  if (sub_rules) {
    for (const auto& [name, list] : *sub_rules) subs->emplace(name, list);
  }
  tunnel::UpdateRules(rules, std::move(subs), rule_providers);
}

// Translates the configured protocols, builds a dispatcher and installs it. An error is reported
// after the installation, as the interface promises.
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
      // A protocol without a counterpart here is skipped without a message.
      continue;
    }
    cfg.Sniffers[type] = component::sniffer::SnifferConfig{entry.OverrideDest, entry.Ports.Ranges()};
  }
  // Notes whether a domain or address list is in use. These lists are not copied into cfg, which
  // is why their presence is reported below.
  bool lists = !sniffer.ForceDomain.empty() || !sniffer.SkipDomain.empty() || !sniffer.SkipSrcAddress.empty() ||
               !sniffer.SkipDstAddress.empty();
  auto [dispatcher, err] = component::sniffer::NewDispatcher(cfg);
  // Done before the error check on purpose: returning first would leave the previous dispatcher in
  // place.
  tunnel::UpdateSniffer(dispatcher);
  if (err) return Fail(*err);
  // Reported only when sniffing is on, since the lists of a disabled sniffer have no effect to
  // miss.
  if (lists && sniffer.Enable) return Fail("sniffer domain and address lists are not supported in this build");
  return Ok();
}

// Builds the tunnel's full set of hooks from the current hosts, enhancer and main resolver, and
// replaces the old set. Pointers are copied under the lock and captured by the closures, so a
// running lookup needs no lock and keeps its objects alive across an update. A missing source
// leaves its hooks unset. Run it again whenever one of those members changes, or the tunnel goes
// on using the old objects.
void LiveEngine::InstallResolverHooks() {
  std::shared_ptr<config::HostsTable> hosts;
  std::shared_ptr<dns::ResolverEnhancer> enhancer;
  std::shared_ptr<dns::Resolver> main;
  {
    std::lock_guard lk(mu_);
    hosts = hosts_;
    enhancer = enhancer_;
    main = main_resolver_;
  }
  tunnel::ResolverHooks hooks;
  if (hosts) {
    hooks.HostsIPs = [hosts](const std::string& host) -> std::optional<std::vector<net::IpAddr>> {
      const auto* n = hosts->Search(host);
      // An alias entry or one without addresses counts as no answer here. Aliases are answered by
      // the hook below, so an entry is never served by both.
      if (!n || n->data.IsDomain || n->data.IPs.empty()) return std::nullopt;
      return n->data.IPs;
    };
    hooks.HostsAlias = [hosts](const std::string& host) -> std::optional<std::string> {
      const auto* n = hosts->Search(host);
      if (!n || !n->data.IsDomain) return std::nullopt;
      return n->data.Domain;
    };
  }
  if (enhancer) {
    hooks.MappingEnabled = [enhancer] { return enhancer->MappingEnabled(); };
    hooks.IsFakeIP = [enhancer](const net::IpAddr& ip) { return enhancer->IsFakeIP(ip); };
    hooks.FindHostByIP = [enhancer](const net::IpAddr& ip) { return enhancer->FindHostByIP(ip); };
  }
  if (main) {
    auto facade = std::make_shared<dns::FacadeResolver>(main);
    // The hook is synchronous, so the asynchronous facade is reached through ResolveBlocking, and
    // a slow lookup holds up the calling thread for up to its timeout.
    hooks.ResolveIP = [facade](const std::string& host) { return ResolveBlocking(facade, host); };
  }
  // Reads the flag at each call instead of capturing it, so a change made by UpdateGeneral takes
  // effect without rebuilding the hooks.
  hooks.IPv6Disabled = [] { return resolver::IPv6Disabled(); };
  tunnel::SetResolverHooks(std::move(hooks));
}

// Keeps the table in two forms: the original for the tunnel's hooks, and a converted one for the
// static hosts and the DNS handler. A null table clears both. The DNS handler receives the
// converted table when UpdateDNS builds it.
void LiveEngine::SetHosts(std::shared_ptr<config::HostsTable> hosts) {
  std::shared_ptr<resolver::Hosts> table;
  if (hosts) {
    table = std::make_shared<resolver::Hosts>();
    std::vector<std::string> labels;
    CopyHosts(hosts->root(), labels, *table);
  }
  resolver::SetStaticHosts(table);
  {
    std::lock_guard lk(mu_);
    hosts_ = std::move(hosts);
    resolver_hosts_ = table;
  }
  // Called after the block above has released mu_, because the function takes that lock itself.
  InstallResolverHooks();
}

// Also used by the parse's temporary update and its undo, which pass with_log as false so that a
// mere parse writes none of these messages.
void LiveEngine::UpdateGeneral(const config::General& general, bool with_log) {
  {
    std::lock_guard lk(mu_);
    // Saved for GetGeneral, and thus for the undo, which applies the saved view again.
    general_ = general;
  }
  // A conversion by number: the configuration's and the tunnel's mode enums must keep the same
  // values.
  tunnel::SetMode(static_cast<tunnel::TunnelMode>(general.Mode));
  // The profile says whether IPv6 is on while the resolver stores whether it is off, hence the
  // negation.
  resolver::SetIPv6Disabled(!general.IPv6);
  tunnel::SetFindProcessMode(general.FindProcessMode);
  dialer::SetConcurrentDial(general.TCPConcurrent);
  dialer::SetGlobalInterfaceName(general.Interface);
  // Overwrites a mark left by an earlier apply. The iptables step comes later and can set its own
  // when this one is 0.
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

void LiveEngine::UpdateUpdater(const config::General&, const config::Controller& c) {
  auto made = component::updater::UIUpdater::New(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
  if (!made) {
    log::Errorln("[UI] {}", made.error().Message());
    // The old updater is removed on failure, so the previous profile's UI settings are not used
    // any longer.
    component::updater::SetCurrentUIUpdater(nullptr);
    return;
  }
  // Shared ownership lets the posted download finish on its own updater, even if a later apply
  // installs another one meanwhile.
  std::shared_ptr<component::updater::UIUpdater> u = std::move(*made);
  component::updater::SetCurrentUIUpdater(u);
  // The download may take a while; it must not hold the apply.
  boost::asio::post(async::Runtime::Default().Blocking(), [u] { u->AutoDownloadUI(); });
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

// Only notes the choice. Pools that already exist keep the store they were built with until the
// next UpdateDNS.
void LiveEngine::SetStoreFakeIP(bool on) {
  std::lock_guard lk(mu_);
  store_fake_ip_ = on;
}

// With DNS off, the resolvers, enhancer and service that the other path would install are cleared.
// With DNS on, the new resolver, enhancer and handler are built first and only then published, so
// the old ones stay in use during the build. A new global that is set at the end needs its reset
// in the first branch too.
void LiveEngine::UpdateDNS(const config::DNSConfig& c, bool ipv6) {
  auto ex = async::Runtime::Default().NextExecutor();
  if (!c.Enable) {
    {
      std::lock_guard lk(mu_);
      // Dropping the enhancer also means that turning DNS on again later starts without an old one
      // to take state from.
      enhancer_.reset();
      main_resolver_.reset();
    }
    resolver::SetMainResolver(nullptr);
    resolver::SetProxyServerResolver(nullptr);
    resolver::SetDirectConnResolver(nullptr);
    dialer::SetDefaultResolver(nullptr);
    resolver::SetActiveEnhancer(nullptr);
    dns::SetDefaultService(nullptr);
    dialer::SetProxyServerHostResolver(nullptr);
    dialer::SetDirectHostResolver(nullptr);
    // Rebuilt from the cleared members: the tunnel loses the mapping, fake-IP and resolve hooks
    // but keeps the hosts.
    InstallResolverHooks();
    dns::ReCreateServer(ex, "", nullptr);
    return;
  }
  // The DNS section and the general settings must both allow IPv6. The result goes to the resolver
  // and the enhancer alike, so they cannot disagree.
  const bool v6 = c.IPv6 && ipv6;
  bool store_fake_ip;
  std::shared_ptr<dns::ResolverEnhancer> old;
  std::shared_ptr<const resolver::Hosts> hosts;
  {
    std::lock_guard lk(mu_);
    store_fake_ip = store_fake_ip_;
    // Held by this pointer until the end of the function, so it can still be read after enhancer_
    // has been replaced.
    old = enhancer_;
    hosts = resolver_hosts_;
    // Created the first time a profile asks for it and reused by later applies.
    if (c.UseSystemHosts && !system_hosts_) system_hosts_ = std::make_shared<hosts::HostsReader>();
  }
  // A profile without hosts still gets the system hosts step.
  if (!hosts) hosts = std::make_shared<const resolver::Hosts>();

  dns::Config rc;
  rc.NameServers = ToDnsServers(c.NameServer);
  rc.FallbackServers = ToDnsServers(c.Fallback);
  rc.DefaultServers = ToDnsServers(c.DefaultNameserver);
  rc.ProxyServerNameServers = ToDnsServers(c.ProxyServerNameserver);
  rc.DirectNameServers = ToDnsServers(c.DirectNameServer);
  rc.DirectFollowPolicy = c.DirectFollowPolicy;
  rc.IPv6 = v6;
  rc.IPv6Timeout = c.IPv6Timeout;
  rc.FallbackIPFilters = IpMatchers(c.FallbackIPFilter);
  rc.FallbackDomainFilters = DomainMatchers(c.FallbackDomainFilter);
  rc.FallbackLazyQuery = c.FallbackLazyQuery;
  rc.NameServerPolicy = ToPolicies(c.NameServerPolicy);
  rc.ProxyServerPolicy = ToPolicies(c.ProxyServerPolicy);
  rc.CacheAlgorithm = c.CacheAlgorithm;
  rc.CacheMaxSize = c.CacheMaxSize;
  // Main is used unconditionally below, while ProxyServer and Direct may be null when no separate
  // resolver was built.
  auto built = dns::NewResolver(rc);

  dns::EnhancerConfig ec;
  ec.IPv6 = v6;
  switch (c.EnhancedMode) {
    case constant::DNSMode::FakeIP: ec.EnhancedMode = dns::DNSMode::kFakeIP; break;
    case constant::DNSMode::RedirHost: ec.EnhancedMode = dns::DNSMode::kMapping; break;
    // Any mode other than the two above runs as plain DNS, without address mapping.
    default: ec.EnhancedMode = dns::DNSMode::kNormal; break;
  }
  // Pools and skipper are only made for fake-IP mode. Either pool may come back null, for a range
  // that is absent or could not be used.
  if (ec.EnhancedMode == dns::DNSMode::kFakeIP) {
    ec.FakeIPPool = MakePool(c.FakeIPRange, store_fake_ip);
    ec.FakeIPPool6 = MakePool(c.FakeIPRange6, store_fake_ip);
    ec.FakeIPSkipper = ToSkipper(c.FakeIPSkipper);
    ec.FakeIPTTL = static_cast<int>(c.FakeIPTTL);
  }
  ec.UseHosts = c.UseHosts;
  auto enhancer = dns::ResolverEnhancer::New(ec);
  // The new enhancer takes over from the previous one before anyone can query it, so a reload does
  // not start from nothing.
  if (old) enhancer->PatchFrom(*old);

  // A bare pointer whose reader belongs to system_hosts_. It stays null when the profile does not
  // want the system hosts or they are vetoed.
  hosts::HostsReader* system = nullptr;
  if (c.UseSystemHosts && !resolver::SystemHostsVetoed()) system = system_hosts_.get();
  auto service = std::make_shared<const dns::Service>(dns::NewHandler(built.Main, *enhancer, hosts, system));

  // The dedicated resolvers fall back to the main facade when they were not built, so the dialer
  // below has something to ask in each role.
  auto main = std::make_shared<dns::FacadeResolver>(built.Main);
  resolver::ResolverPtr proxy_server =
      built.ProxyServer ? std::make_shared<dns::FacadeResolver>(built.ProxyServer) : resolver::ResolverPtr(main);
  resolver::ResolverPtr direct =
      built.Direct ? std::make_shared<dns::FacadeResolver>(built.Direct) : resolver::ResolverPtr(main);
  {
    // The members must be in place before InstallResolverHooks runs, since it reads them to build
    // the hooks.
    std::lock_guard lk(mu_);
    enhancer_ = enhancer;
    main_resolver_ = built.Main;
  }
  resolver::SetMainResolver(main);
  // Null is passed here instead of the fallback, so the resolver package can tell that no separate
  // resolver was configured. The dialer's setters below get the fallback.
  resolver::SetProxyServerResolver(built.ProxyServer ? proxy_server : nullptr);
  resolver::SetDirectConnResolver(built.Direct ? direct : nullptr);
  dialer::SetDefaultResolver(std::make_shared<DialerResolver>(main));
  resolver::SetActiveEnhancer(enhancer);
  dns::SetDefaultService(service);
  resolver::SetSystemHostsEnabled(c.UseSystemHosts);
  dialer::SetProxyServerHostResolver(std::make_shared<DialerResolver>(proxy_server));
  dialer::SetDirectHostResolver(std::make_shared<DialerResolver>(direct));
  InstallResolverHooks();
  // Comes last, so that queries on the new listener meet the resolvers, hooks and service of this
  // configuration.
  dns::ReCreateServer(ex, c.Listen, std::move(service));
}

// Copies the pointer and saves outside the lock, so storing does not hold up others that need mu_.
// With DNS off there is no enhancer and nothing to do.
void LiveEngine::StoreFakeIPPoolState() {
  std::shared_ptr<dns::ResolverEnhancer> e;
  {
    std::lock_guard lk(mu_);
    e = enhancer_;
  }
  if (e) e->StoreFakePoolState();
}

void LiveEngine::UpdateListeners(const config::General& general,
                                 const std::map<std::string, structure::Value>& listeners, bool force) {
  // The arguments are copied into the coroutine, so the caller's configuration may go away before
  // it runs. Failures are not returned to the apply.
  async::Spawn(async::Runtime::Default().NextExecutor(), RecreateTask(general, listeners, force));
}

void LiveEngine::ReCreateTun(const config::TunSettings& tun) {
  if (tun.enable) log::Warnln("TUN is not supported in this build");
}

std::int64_t LiveEngine::DefaultRoutingMark() { return dialer::GlobalRoutingMark(); }
// Changes the dialer only. GetGeneral keeps reporting the mark from the profile.
void LiveEngine::SetDefaultRoutingMark(std::int64_t mark) {
  dialer::SetGlobalRoutingMark(static_cast<std::int32_t>(mark));
}

Status LiveEngine::SetTProxyIPTables(const std::string& iface, const std::vector<std::string>& bypass,
                                     std::int64_t tproxy_port, bool dns_redirect, std::uint16_t dns_port) {
  // Checked before the cast to 16 bits, which would otherwise wrap: 65616 would turn into port 80.
  if (tproxy_port <= 0 || tproxy_port > 65535) return Failf("invalid tproxy port {}", tproxy_port);
  return listener::tproxy::SetTProxyIPTables(iface, bypass, static_cast<std::uint16_t>(tproxy_port), dns_redirect,
                                             dns_port);
}

void LiveEngine::CleanupTProxyIPTables() { listener::tproxy::CleanupTProxyIPTables(); }

void LiveEngine::PatchTunnels(const std::vector<config::Tunnel>& tunnels) {
  std::vector<listener::config::Tunnel> entries;
  entries.reserve(tunnels.size());
  for (const auto& t : tunnels) entries.push_back({t.network, t.address, t.target, t.proxy});
  // The converted entries are moved into the task, which keeps them alive while it runs.
  async::Spawn(async::Runtime::Default().NextExecutor(), PatchTunnelsTask(std::move(entries)));
}

void LiveEngine::SetStoreSelected(bool on) {
  std::lock_guard lk(mu_);
  store_selected_ = on;
}

void LiveEngine::ResetResolverConnections() { resolver::ResetConnection(async::Runtime::Default().NextExecutor()); }

// Returns a copy of what UpdateGeneral saved last, not values read back from the subsystems.
// Before the first update these are the defaults.
config::General LiveEngine::GetGeneral() {
  std::lock_guard lk(mu_);
  return general_;
}

// Repeated calls do nothing, so an engine that already holds state is not replaced by a fresh one.
void InstallLiveEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetEngine(std::make_shared<LiveEngine>());
    InstallTemporaryGeneralUpdate();
    // Lets the parse reject a bad listener entry early. Only the name is kept and the parsed
    // listener is discarded; the apply parses the same mapping again when it sets the listeners
    // up.
    config::SetListenerParser([](const structure::Value& mapping) -> Result<std::string> {
      BK_TRY(auto l, listener::ParseListener(mapping));
      return l->Name();
    });
  });
}

}  // namespace bk::hub::executor
