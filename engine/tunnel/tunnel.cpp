#include "engine/tunnel/tunnel.h"

#include "engine/common/async/mutex.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/upstream.h"
#include "engine/component/process/process.h"
#include "engine/component/sniffer/dispatcher.h"
#include "engine/context/conn_context.h"
#include "engine/common/text/quote.h"
#include "engine/log/log.h"
#include "engine/tunnel/statistic/tracker.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>

namespace bk::tunnel {

using constant::AdapterType;
using constant::Metadata;
using constant::MetadataPtr;
using constant::ProxyPtr;
using constant::RulePtr;

namespace {

// Fields are atomic one by one, not as a group: a reader may see a new mode together with the old
// tables. Values that must agree with each other therefore belong in the same snapshot, as in
// Tables.
struct State {
  std::atomic<std::int32_t> status{static_cast<std::int32_t>(TunnelStatus::Suspend)};
  std::atomic<std::int32_t> mode{static_cast<std::int32_t>(TunnelMode::Rule)};
  std::atomic<std::int32_t> findProcessMode{process::FindProcessMode::Strict};
  std::atomic<std::shared_ptr<const Tables>> tables{std::make_shared<const Tables>()};
  std::atomic<std::shared_ptr<component::sniffer::Dispatcher>> sniffer;
  std::atomic<bool> sniffing{false};
  // Serialises the updates; walks read one snapshot and take no lock.
  std::mutex updateMu;
  std::atomic<std::shared_ptr<const ResolverHooks>> resolver{std::make_shared<const ResolverHooks>()};
  std::atomic<std::shared_ptr<const ProcessFinder>> finder;
  std::atomic<statistic::Manager*> manager{nullptr};
  utils::Callback<constant::provider::RuleProviderPtr> ruleUpdate;
  std::shared_ptr<nat::Table> nat = nat::New();
};

// Allocated once and never deleted, so threads still running during process exit do not meet a
// destroyed state.
State& S() {
  static State* s = new State();
  return *s;
}

std::string Upper(std::string_view s) {
  std::string u(s);
  // The unsigned char parameter matters: toupper is undefined for negative values, which a plain
  // char can hold.
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::toupper(c); });
  return u;
}

// The result is never null, only its members may be empty. Callers hold the pointer while calling
// a hook, so replacing the hooks meanwhile does not destroy the one in use.
std::shared_ptr<const ResolverHooks> Hooks() { return S().resolver.load(); }

Result<net::IpAddr> SystemResolve(const std::string& host) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver r(io);
    auto results = r.resolve(host, "");
    std::optional<net::IpAddr> v6;
    for (const auto& e : results) {
      auto ip = net::IpAddr::FromAsio(e.endpoint().address());
      if (ip.Is4()) return ip;
      if (!v6) v6 = ip;
    }
    if (v6) return *v6;
  } catch (const std::exception& e) {
    return Fail(Error::Format("lookup {}: {}", host, e.what()));
  }
  return Fail("couldn't find ip");
}

// The list must not be empty: size() - 1 would wrap around and the index would run past the end.
// Callers check first. The generator is per thread, so no lock is needed.
net::IpAddr RandomOf(const std::vector<net::IpAddr>& ips) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return ips[std::uniform_int_distribution<std::size_t>(0, ips.size() - 1)(rng)];
}

std::string RuleText(const RulePtr& rule) {
  auto type = std::string(constant::String(rule->RuleType()));
  auto payload = rule->Payload();
  if (payload.empty()) return type;
  return fmt::format("{}({})", type, payload);
}

// Walks from p through the groups' current members.
template <class F>
bool WalkUnwrap(ProxyPtr p, const Metadata& m, F&& visit) {
  // The proxy itself is visited before its members, and a null one yields false at once. The limit
  // of 64 steps ends the walk when groups refer to each other in a circle.
  for (int depth = 0; p && depth < 64; ++depth) {
    if (visit(p)) return true;
    p = p->Unwrap(m, false);
  }
  return false;
}

}  // namespace

void SetResolverHooks(ResolverHooks hooks) { S().resolver.store(std::make_shared<const ResolverHooks>(std::move(hooks))); }
void SetProcessFinder(ProcessFinder f) {
  // An empty function is stored as null, which makes resolveMetadata fall back to the built-in
  // process lookup.
  S().finder.store(f ? std::make_shared<const ProcessFinder>(std::move(f)) : nullptr);
}

TunnelStatus GetStatus() { return static_cast<TunnelStatus>(S().status.load()); }
void SetStatus(TunnelStatus s) { S().status.store(static_cast<std::int32_t>(s)); }
// Relaxed order suffices because no other data is published through this value.
TunnelMode Mode() { return static_cast<TunnelMode>(S().mode.load(std::memory_order_relaxed)); }
void SetMode(TunnelMode m) { S().mode.store(static_cast<std::int32_t>(m)); }
process::FindProcessMode FindProcessMode() { return process::FindProcessMode(S().findProcessMode.load()); }
void SetFindProcessMode(process::FindProcessMode m) { S().findProcessMode.store(m.Get()); }
TablesPtr CurrentTables() { return S().tables.load(); }

// Copies the current tables, replaces the rule part and publishes the copy, so proxies carry over
// and running walks keep their old snapshot. Without the lock, a concurrent UpdateProxies could
// start from the same old copy, and the later store would discard the other's change.
void UpdateRules(std::vector<RulePtr> rules, std::shared_ptr<const SubRuleTable> subRules,
                 RuleProviderTable ruleProviders) {
  std::lock_guard lk(S().updateMu);
  auto next = std::make_shared<Tables>(*S().tables.load());
  next->rules = std::move(rules);
  next->subRules = std::move(subRules);
  next->ruleProviders = std::move(ruleProviders);
  S().tables.store(std::move(next));
}

void UpdateProxies(ProxyTable proxies, ProxyProviderTable providers) {
  std::lock_guard lk(S().updateMu);
  auto next = std::make_shared<Tables>(*S().tables.load());
  next->proxies = std::move(proxies);
  next->proxyProviders = std::move(providers);
  S().tables.store(std::move(next));
}

void UpdateSniffer(std::shared_ptr<component::sniffer::Dispatcher> dispatcher) {
  std::lock_guard lk(S().updateMu);
  // Must be worked out before the move below, which leaves dispatcher null.
  bool on = dispatcher && dispatcher->Enable();
  S().sniffer.store(std::move(dispatcher));
  S().sniffing.store(on);
}

void SetSniffing(bool on) {
  std::lock_guard lk(S().updateMu);
  auto d = S().sniffer.load();
  // Without an enabled dispatcher the request is ignored and the flag keeps its value.
  if (d && d->Enable()) S().sniffing.store(on);
}

bool IsSniffing() { return S().sniffing.load(std::memory_order_relaxed); }
ProxyTable Proxies() { return CurrentTables()->proxies; }
RuleProviderTable RuleProviders() { return CurrentTables()->ruleProviders; }
utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() { return S().ruleUpdate; }
std::shared_ptr<nat::Table> NatTableInstance() { return S().nat; }

void InstallStatisticHooks() {
  // The tables are loaded on each call, not captured, so the hook follows later proxy updates.
  statistic::SetDirectOutboundHook([](const std::string& name) {
    auto t = CurrentTables();
    auto it = t->proxies.find(name);
    return it != t->proxies.end() && it->second && it->second->Type() == AdapterType::Direct;
  });
}

std::shared_ptr<component::sniffer::Dispatcher> CurrentSniffer() { return S().sniffer.load(); }

std::optional<net::IpAddr> HostsIP(const std::string& host) {
  auto h = Hooks();
  if (!h->HostsIPs) return std::nullopt;
  auto ips = h->HostsIPs(host);
  if (!ips || ips->empty()) return std::nullopt;
  return RandomOf(*ips);
}

bool IsFakeIP(const net::IpAddr& ip) {
  auto h = Hooks();
  return h->IsFakeIP && h->IsFakeIP(ip);
}

bool IPv6Disabled() {
  auto h = Hooks();
  return h->IPv6Disabled && h->IPv6Disabled();
}

statistic::Manager& Manager() {
  if (auto* m = S().manager.load()) return *m;
  return statistic::DefaultManager();
}
// The pointer is not owned, so the manager must outlive its use here. Passing null brings back the
// default manager.
void SetManager(statistic::Manager* m) { S().manager.store(m); }

bool IsFinalDialError(const Error& e) {
  if (auto h = Hooks(); h->IsFinalDialError) return h->IsFinalDialError(e);
  static const std::set<std::string, std::less<>> kFinal = {"couldn't find ip", "ip version error", "ipv6 disabled",
                                                            "reject loopback connection"};
  // Follows the cause chain, comparing each node's text exactly. An error "dial failed" caused by
  // "ipv6 disabled" misses on the first node and is final on the second. An installed hook
  // replaces this check altogether.
  for (Error cur = e;; cur = cur.Cause()) {
    if (kFinal.contains(cur.Node()->Text())) return true;
    if (!cur.HasCause()) return false;
  }
}

Duration RetryBackoff(int failures) {
  using namespace std::chrono;
  const Duration min = milliseconds(10);
  if (failures <= 1) return min;
  // The upper bound doubles with each failure: 3 failures give 10 ms * 4 = 40 ms, and 8 give 1280
  // ms, cut to 1 s. Capping the shift at 20 keeps large counts from overflowing. The wait is then
  // drawn between 10 ms and this bound.
  const Duration max = std::min<Duration>(seconds(1), min * (std::int64_t{1} << std::min(failures - 1, 20)));
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> d(min.count(), max.count());
  return Duration(d(rng));
}

bool StatusAllows(const Metadata& m) {
  switch (GetStatus()) {
    case TunnelStatus::Running:
      return true;
    case TunnelStatus::Inner:
      return m.Type == constant::Type::INNER;
    default:
      return false;
  }
}

void fixMetadata(Metadata& m) {
  if (m.DstIP.IsValid() && m.DstIP.Is4In6()) m.DstIP = m.DstIP.Unmap();
  if (!m.Host.empty()) {
    if (auto ip = net::IpAddr::Parse(m.Host)) {
      m.DstIP = ip->Unmap();
      m.Host.clear();
    }
  }
}

bk::Status preHandleMetadata(Metadata& m) {
  auto h = Hooks();
  // This branch serves connections that arrive with an address only, and returns before the alias
  // step below. A connection with a host name takes that step instead.
  if (h->MappingEnabled && h->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid()) {
    std::optional<std::string> host = h->FindHostByIP ? h->FindHostByIP(m.DstIP) : std::nullopt;
    bool fake = h->IsFakeIP && h->IsFakeIP(m.DstIP);
    if (host) {
      m.Host = *host;
      m.DNSMode = constant::DNSMode::RedirHost;
      if (fake) {
        // A fake address leads nowhere, so it is cleared. It also has to go because ResolveIP in
        // resolveMetadata does nothing while DstIP is valid.
        m.DstIP = net::IpAddr();
        m.DNSMode = constant::DNSMode::FakeIP;
      } else if (auto ips = h->HostsIPs ? h->HostsIPs(m.Host) : std::nullopt; ips && !ips->empty()) {
        m.DstIP = RandomOf(*ips);
      } else if (auto alias = h->HostsAlias ? h->HostsAlias(m.Host) : std::nullopt) {
        m.Host = *alias;
      }
    } else if (fake) {
      // Without the remembered name, a fake address says nothing about the destination, so the
      // connection fails. A real address without a name goes on unchanged.
      return Failf("fake DNS record {} missing", m.DstIP.String());
    }
    return Ok();
  }
  if (h->HostsAlias && !m.Host.empty()) {
    if (auto alias = h->HostsAlias(m.Host)) m.Host = *alias;
  }
  return Ok();
}

namespace {

// The reference points into t, so the caller must hold the snapshot while using it. An unknown
// sub-rule name falls back to the default rules.
const std::vector<RulePtr>& getRules(const Tables& t, const Metadata& m) {
  if (!m.SpecialRules.empty() && t.subRules) {
    if (auto it = t.subRules->find(m.SpecialRules); it != t.subRules->end()) {
      log::Debugln("[Rule] use {} rules", m.SpecialRules);
      return it->second;
    }
  }
  log::Debugln("[Rule] use default rules");
  return t.rules;
}

ProxyPtr Lookup(const Tables& t, const std::string& name) {
  auto it = t.proxies.find(name);
  return it == t.proxies.end() ? nullptr : it->second;
}

// Takes the first rule that matches and whose proxy is usable. Each turn of the outer loop is one
// full walk; a Rematch outbound changes the metadata and starts another, with the rule set chosen
// anew.
Result<Choice> match(const Tables& t, const MetadataPtr& metadata, const constant::RuleMatchHelper& helper) {
  std::vector<std::string> rematched;
  for (;;) {
    ProxyPtr rematch;
    RulePtr rematchRule;
    for (const auto& rule : getRules(t, *metadata)) {
      auto [matched, adapter] = rule->Match(*metadata, helper);
      if (!matched) continue;
      ProxyPtr p = Lookup(t, adapter);
      // A rule naming a proxy absent from this snapshot is skipped, which can happen between a
      // rules update and the matching proxies update.
      if (!p) continue;
      bool pass = false;
      // Pass and Rematch may sit behind a group, so the current members are searched too.
      // Whichever comes first on the way decides.
      WalkUnwrap(p, *metadata, [&](const ProxyPtr& cur) {
        if (cur->Type() == AdapterType::Pass) {
          log::Debugln("{} match Pass rule", cur->Name());
          pass = true;
          return true;
        }
        if (cur->Type() == AdapterType::Rematch) {
          log::Debugln("{} match Rematch rule", cur->Name());
          rematch = cur;
          return true;
        }
        return false;
      });
      if (pass) continue;
      if (rematch) {
        rematchRule = rule;
        break;
      }
      if (metadata->NetWork == constant::NetWork::UDP && !p->SupportUDP()) {
        log::Debugln("{} UDP is not supported", p->Name());
        continue;
      }
      return Choice{p, rule};
    }
    // The null rule tells the caller and the log that nothing matched. The proxy is null as well
    // if the table has no DIRECT entry.
    if (!rematch) return Choice{Lookup(t, "DIRECT"), nullptr};

    const std::string name = rematch->Name();
    // Each name may restart the walk once, which bounds the loop. If A leads to B and B back to A,
    // the second arrival at A returns A itself as the choice.
    if (std::find(rematched.begin(), rematched.end(), name) != rematched.end()) {
      log::Warnln("[Rule] rematch cycle detected on {}", name);
      return Choice{rematch, rematchRule};
    }
    rematched.push_back(name);
    // The rematch outbound rewrites the metadata when "dialled"; it does no
    // I/O, so waiting for it here is short.
    std::optional<Result<constant::ConnPtr>> r;
    {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, rematch->DialContext(Context::Background(), metadata),
                            [&](std::exception_ptr e, Result<constant::ConnPtr> v) {
                              if (e) {
                                r = Fail("rematch failed");
                              } else {
                                r = std::move(v);
                              }
                            });
      // Runs the coroutine to its end on this thread, so the handler's reference to r stays valid.
      // If r is still empty afterwards, the dial gave no result and counts as failed.
      io.run();
    }
    if (!r || !*r) {
      log::Warnln("[Rule] rematch proxy {} failed to update metadata: {}", name,
                  r ? r->error().Message() : std::string("no result"));
      return Choice{rematch, rematchRule};
    }
    // The dial was made for its effect on the metadata; a connection that came with it is not
    // needed.
    if (**r) (void)(**r)->Close();
    log::Debugln("[Rule] rematch proxy {} update metadata to rematch-name={} sub-rule={}", name,
                 text::Quote(metadata->RematchName), text::Quote(metadata->SpecialRules));
  }
}

}  // namespace

Result<Choice> resolveMetadata(const MetadataPtr& metadata) {
  TablesPtr t = CurrentTables();
  // A named proxy overrides both mode and rules. A missing name is an error, not a reason to fall
  // back to the rules.
  if (!metadata->SpecialProxy.empty()) {
    auto p = Lookup(*t, metadata->SpecialProxy);
    if (!p) return Failf("proxy {} not found", metadata->SpecialProxy);
    return Choice{p, nullptr};
  }
  auto hooks = Hooks();
  bool ipDone = false;
  bool processWanted = metadata->Type != constant::Type::INNER;
  if (hooks->HostsIPs && !metadata->Host.empty()) {
    if (auto ips = hooks->HostsIPs(metadata->Host); ips && !ips->empty()) {
      metadata->DstIP = RandomOf(*ips);
      ipDone = true;
    }
  }
  constant::RuleMatchHelper helper;
  // The callbacks capture locals by reference, so helper must not outlive this call. ipDone is set
  // before the lookup, so a failed resolution is not repeated by every later rule.
  helper.ResolveIP = [&] {
    if (ipDone || metadata->Host.empty() || metadata->DstIP.IsValid()) return;
    ipDone = true;
    auto r = hooks->ResolveIP ? hooks->ResolveIP(metadata->Host) : SystemResolve(metadata->Host);
    if (!r) {
      log::Debugln("[DNS] resolve {} error: {}", metadata->Host, r.error().Message());
    } else {
      log::Debugln("[DNS] {} --> {}", metadata->Host, r->String());
      metadata->DstIP = *r;
    }
  };
  auto findProcess = [&] {
    if (!processWanted) return;
    processWanted = false;
    auto finder = S().finder.load();
    auto r = finder ? (*finder)(constant::String(metadata->NetWork), metadata->SrcIP, metadata->SrcPort)
                    : process::findProcessName(constant::String(metadata->NetWork), metadata->SrcIP,
                                               metadata->SrcPort);
    if (!r) {
      log::Debugln("[Process] find process error for {}: {}", metadata->String(), r.error().Message());
      return;
    }
    // For /usr/bin/curl, Process becomes curl while ProcessPath keeps the full path. A package
    // name, if found, then replaces Process only.
    auto slash = r->path.rfind('/');
    metadata->Process = slash == std::string::npos ? r->path : r->path.substr(slash + 1);
    metadata->ProcessPath = r->path;
    metadata->Uid = r->uid;
    if (auto pkg = process::FindPackageName(*metadata)) metadata->Process = *pkg;
  };
  helper.CheckPassRule = [&t, &metadata](const std::string& name) {
    // An unknown name gives a null proxy, and the walk then returns false.
    return WalkUnwrap(Lookup(*t, name), *metadata,
                      [](const ProxyPtr& p) { return p->Type() == AdapterType::PassRule; });
  };
  // Always looks the process up now, even if the mode below skips the rules. Off leaves the
  // callback unset, and the default lets a rule trigger the lookup, at most once.
  switch (FindProcessMode().Get()) {
    case process::FindProcessMode::Always:
      findProcess();
      break;
    case process::FindProcessMode::Off:
      break;
    default:
      helper.FindProcess = findProcess;
  }
  switch (Mode()) {
    case TunnelMode::Global:
      return Choice{Lookup(*t, "GLOBAL"), nullptr};
    case TunnelMode::Direct:
      return Choice{Lookup(*t, "DIRECT"), nullptr};
    default:
      return match(*t, metadata, helper);
  }
}

namespace {

// A null rule has several causes, so the special proxy and then the mode are checked to word the
// line correctly.
void LogLine(const Metadata& m, const RulePtr& rule, const std::string& via) {
  auto net = Upper(constant::String(m.NetWork));
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net, m.SourceDetail(), m.RemoteAddress(), via);
  } else if (rule) {
    log::Infoln("[{}] {} --> {} match {} using {}", net, m.SourceDetail(), m.RemoteAddress(), RuleText(rule), via);
  } else if (Mode() == TunnelMode::Global) {
    log::Infoln("[{}] {} --> {} using GLOBAL", net, m.SourceDetail(), m.RemoteAddress());
  } else if (Mode() == TunnelMode::Direct) {
    log::Infoln("[{}] {} --> {} using DIRECT", net, m.SourceDetail(), m.RemoteAddress());
  } else {
    log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, m.SourceDetail(), m.RemoteAddress(), via);
  }
}

}  // namespace

// Logs the connection's whole chain, whereas logMetadataProxy has only the proxy's own name to
// show.
void logMetadata(const Metadata& m, const RulePtr& rule, const constant::Connection& c) {
  LogLine(m, rule, c.Chains().String());
}
void logMetadataProxy(const Metadata& m, const RulePtr& rule, const constant::ProxyAdapter& p) {
  LogLine(m, rule, p.Name());
}
void logMetadataErr(const Metadata& m, const RulePtr& rule, const constant::ProxyAdapter& p, const Error& err) {
  auto net = Upper(constant::String(m.NetWork));
  if (rule) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", net, p.Name(), constant::String(rule->RuleType()),
                rule->Payload(), m.SourceDetail(), m.RemoteAddress(), err.Message());
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", net, p.Name(), m.SourceDetail(), m.RemoteAddress(),
                err.Message());
  }
}

std::map<std::string, constant::provider::ProxyProviderPtr> Tunnel::Providers() const {
  return CurrentTables()->proxyProviders;
}
std::map<std::string, constant::provider::RuleProviderPtr> Tunnel::RuleProviders() const {
  return CurrentTables()->ruleProviders;
}
utils::Callback<constant::provider::RuleProviderPtr>& Tunnel::RuleUpdateCallback() { return S().ruleUpdate; }

std::shared_ptr<Tunnel> DefaultTunnel() {
  static auto t = std::make_shared<Tunnel>();
  return t;
}

void Tunnel::HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) {
  // Returns without waiting for the connection to finish. Both arguments are moved into the
  // coroutine, which keeps them alive after the listener's call has ended.
  async::Spawn(async::Runtime::Default().NextExecutor(), handleTCPConn(std::move(conn), std::move(metadata)));
}

}  // namespace bk::tunnel
