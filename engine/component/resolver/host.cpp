/*
 * Builds hosts entries from configured strings and searches them, following aliases inside the
 * table before turning to the system hosts file. An entry holds either addresses or one alias
 * name, and IsDomain tells which.
 */
#include "engine/component/resolver/host.h"

#include <random>

namespace bk::resolver {

namespace {
net::IpAddr Unmap(const net::IpAddr& ip) { return ip.Is4In6() ? net::IpAddr::V4(ip.As4()) : ip; }
}  // namespace

Result<net::IpAddr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Fail("value type is error");
  // One generator per thread, so concurrent picks share no state and need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return IPs[std::uniform_int_distribution<std::size_t>(0, IPs.size() - 1)(rng)];
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  // Checked after trimming, so ".Target.example." becomes "Target.example" while "nodots." is
  // refused.
  if (domain.find('.') == std::string_view::npos) return Fail("invalid domain");
  return HostValue{true, {}, std::string(domain)};
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return Fail("value is empty");
  if (values.size() == 1) {
    if (auto ip = net::IpAddr::Parse(values[0])) return HostValue{false, {Unmap(*ip)}, {}};
    return NewHostValueByDomain(values[0]);
  }
  HostValue v;
  for (const auto& s : values) {
    BK_TRY(auto ip, net::IpAddr::Parse(s));
    v.IPs.push_back(Unmap(ip));
  }
  return v;
}

const HostValue* Hosts::Find(const std::string& name) const {
  const auto* node = trie_.Search(name);
  if (node == nullptr || !node->data) return nullptr;
  return &*node->data;
}

HostSearch Hosts::Search(const std::string& name, bool want_alias, hosts::HostsReader* system) const {
  if (const HostValue* v = Find(name)) {
    HostValue cur = *v;
    // Follow aliases; a loop of aliases ends after a bounded number of steps.
    for (int hops = 0; hops < 32; ++hops) {
      if (want_alias && cur.IsDomain) return {cur, true};
      if (!cur.IsDomain) break;
      const HostValue* next = Find(cur.Domain);
      if (next == nullptr) break;
      cur = *next;
    }
    // A dangling or looping alias still has IsDomain set, so an address search returns that last
    // entry with found false.
    bool found = cur.IsDomain == want_alias;
    return {std::move(cur), found};
  }
  // Reached when the table has no entry for the name; a dangling alias has already returned above.
  if (!want_alias && system != nullptr) {
    auto r = system->LookupStaticHost(name);
    if (!r.addrs.empty()) {
      if (auto v = NewHostValue(r.addrs)) return {*v, true};
    }
  }
  return {};
}

}  // namespace bk::resolver
