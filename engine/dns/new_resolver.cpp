/*
 * Turns one configuration into its set of resolvers. The default resolver comes first because the
 * dialers of the other upstreams receive it to look up host names. A single ClientBuilder then
 * serves all the remaining lists, so equal servers share a client across resolvers, while each
 * resolver gets a cache of its own. The main resolver is created last, after the direct one has
 * had the chance to copy its policy.
 */
#include "engine/dns/new_resolver.h"

#include "engine/log/log.h"

namespace bk::dns {

namespace {

// Remembers each server it has built a client for. It holds the configuration by reference, so it
// must not outlive it.
class ClientBuilder {
 public:
  ClientBuilder(const Config& cfg, std::shared_ptr<Resolver> def) : cfg_(cfg), def_(std::move(def)) {}

  // Reuses the client of an equal server, else wraps the transport of a matching one with the new
  // parameters, else builds a client. Order is kept and a repeated server appears twice.
  std::vector<DnsClientPtr> ClientsFor(const std::vector<NameServer>& servers) {
    std::vector<DnsClientPtr> out;
    for (const auto& s : servers) {
      DnsClientPtr same, transport;
      for (const auto& [ns, c] : pairs_) {
        if (ns.Equal(s)) {
          same = c;
          break;
        }
        // The search goes on after a transport match, since an equal server later in the list is
        // the better one.
        if (!transport && ns.TransportEqual(s)) transport = c;
      }
      if (same) {
        out.push_back(same);
        continue;
      }
      DnsClientPtr made;
      if (transport) {
        made = RewrapClient(transport, s.Params);
      } else {
        auto dialer = cfg_.MakeDialer ? cfg_.MakeDialer(def_) : NewPlainDnsDialer();
        auto cs = Transform({s}, std::move(dialer), cfg_.ResolvConf);
        // A server that yields no client is left out, so the result can be shorter than the input.
        if (cs.empty()) continue;
        made = cs.front();
      }
      pairs_.emplace_back(s, made);
      out.push_back(made);
    }
    return out;
  }

  // Groups neighbouring domain entries into one trie and ends the group at each matcher, so the
  // list order still decides: domain, domain, matcher, domain gives trie, matcher, trie. An
  // invalid domain is logged and skipped.
  std::vector<std::shared_ptr<const DnsPolicy>> PolicyList(const std::vector<Policy>& policies) {
    std::vector<std::shared_ptr<const DnsPolicy>> out;
    std::optional<component::trie::DomainTrie<std::vector<DnsClientPtr>>> pending;
    auto close = [&] {
      if (!pending) return;
      pending->Optimize();
      out.push_back(std::make_shared<DomainTriePolicy>(std::move(*pending)));
      pending.reset();
    };
    for (const auto& p : policies) {
      auto clients = ClientsFor(p.NameServers);
      if (p.Matcher) {
        close();
        out.push_back(std::make_shared<DomainMatcherPolicy>(p.Matcher, std::move(clients)));
        continue;
      }
      if (!pending) pending.emplace();
      if (auto st = pending->Insert(p.Domain, std::move(clients)); !st)
        log::Warnln("[DNS] skip invalid nameserver policy: {}", st.error().Message());
    }
    // Emits the last group, which no matcher has ended.
    close();
    return out;
  }

 private:
  const Config& cfg_;
  std::shared_ptr<Resolver> def_;
  std::vector<std::pair<NameServer, DnsClientPtr>> pairs_;
};

}  // namespace

// A size of 0 means 4096 entries. The algorithm name is compared exactly, and anything but "arc"
// gives an LRU cache.
std::shared_ptr<DnsCache> NewCache(const Config& cfg) {
  std::int64_t size = cfg.CacheMaxSize == 0 ? 4096 : cfg.CacheMaxSize;
  if (cfg.CacheAlgorithm == "arc") return std::make_shared<ArcDnsCache>(size);
  // A negative size is an LRU cache without a limit.
  return std::make_shared<LruDnsCache>(size < 0 ? 0 : static_cast<std::size_t>(size));
}

NewResolverResult NewResolver(const Config& cfg) {
  NewResolverResult out;
  const Duration ipv6Timeout = std::chrono::milliseconds(cfg.IPv6Timeout);

  ResolverConfig def;
  // The dialer gets a null resolver here, as none exists yet to look up these servers' names.
  def.main = Transform(cfg.DefaultServers, cfg.MakeDialer ? cfg.MakeDialer(nullptr) : NewPlainDnsDialer(),
                       cfg.ResolvConf);
  def.ipv6_timeout = ipv6Timeout;
  def.cache = NewCache(cfg);
  out.Default = Resolver::New(std::move(def));

  ClientBuilder b(cfg, out.Default);
  ResolverConfig main;
  main.main = b.ClientsFor(cfg.NameServers);
  main.policy = b.PolicyList(cfg.NameServerPolicy);
  main.ipv6 = cfg.IPv6;
  main.ipv6_timeout = ipv6Timeout;
  main.cache = NewCache(cfg);

  if (!cfg.ProxyServerNameServers.empty()) {
    ResolverConfig p;
    p.main = b.ClientsFor(cfg.ProxyServerNameServers);
    p.policy = b.PolicyList(cfg.ProxyServerPolicy);
    p.ipv6 = cfg.IPv6;
    p.ipv6_timeout = ipv6Timeout;
    p.cache = NewCache(cfg);
    out.ProxyServer = Resolver::New(std::move(p));
  }
  if (!cfg.DirectNameServers.empty()) {
    ResolverConfig d;
    d.main = b.ClientsFor(cfg.DirectNameServers);
    // Copies shared pointers, so both resolvers use the same policy objects. This must come before
    // main is moved from below.
    if (cfg.DirectFollowPolicy) d.policy = main.policy;
    d.ipv6 = cfg.IPv6;
    d.ipv6_timeout = ipv6Timeout;
    d.cache = NewCache(cfg);
    out.Direct = Resolver::New(std::move(d));
  }
  if (!cfg.FallbackServers.empty()) {
    // The filters and the lazy flag take effect only along with fallback servers.
    main.fallback = b.ClientsFor(cfg.FallbackServers);
    main.fallback_ip_filters = cfg.FallbackIPFilters;
    main.fallback_domain_filters = cfg.FallbackDomainFilters;
    main.fallback_lazy_query = cfg.FallbackLazyQuery;
  }
  out.Main = Resolver::New(std::move(main), out.Default);
  return out;
}

}  // namespace bk::dns
