// Builds the resolvers of one DNS configuration: the main resolver with its
// fallback, filters and policies, the optional proxy-server and direct
// resolvers, and the default resolver for the upstreams' own host names.
// One client per distinct upstream; upstreams that differ only in
// client-side options share one transport.
#pragma once

#include "engine/component/trie/domain.h"
#include "engine/dns/resolver.h"
#include "engine/dns/transform.h"

#include <functional>

namespace bk::dns {

struct Policy {
  std::string Domain;
  std::shared_ptr<const constant::DomainMatcher> Matcher;  // when set, Domain is unused
  std::vector<NameServer> NameServers;
};

// Consecutive domain entries of a policy list, decided by the trie.
class DomainTriePolicy final : public DnsPolicy {
 public:
  explicit DomainTriePolicy(component::trie::DomainTrie<std::vector<DnsClientPtr>> trie) : trie_(std::move(trie)) {}
  std::vector<DnsClientPtr> Match(const std::string& domain) const override {
    const auto* n = trie_.Search(domain);
    return n ? n->data : std::vector<DnsClientPtr>{};
  }

 private:
  component::trie::DomainTrie<std::vector<DnsClientPtr>> trie_;
};

struct Config {
  std::vector<NameServer> NameServers;
  std::vector<NameServer> FallbackServers;
  std::vector<NameServer> DefaultServers;
  std::vector<NameServer> ProxyServerNameServers;
  std::vector<NameServer> DirectNameServers;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  std::uint32_t IPv6Timeout = 0;  // milliseconds
  std::vector<std::shared_ptr<const constant::IpMatcher>> FallbackIPFilters;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> FallbackDomainFilters;
  bool FallbackLazyQuery = false;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  std::int64_t CacheMaxSize = 0;

  // How upstream sockets are dialled; host_resolver resolves the upstream's
  // name (null for the default servers). Unset: plain sockets to IP
  // literals.
  std::function<DnsDialerPtr(std::shared_ptr<Resolver> host_resolver)> MakeDialer;
  std::string ResolvConf = "/etc/resolv.conf";
};

struct NewResolverResult {
  std::shared_ptr<Resolver> Main;
  std::shared_ptr<Resolver> ProxyServer;  // null when not configured
  std::shared_ptr<Resolver> Direct;       // null when not configured
  std::shared_ptr<Resolver> Default;
};

NewResolverResult NewResolver(const Config& cfg);
std::shared_ptr<DnsCache> NewCache(const Config& cfg);

}  // namespace bk::dns
