// The hosts table of the configuration: exact and wildcard names mapped to
// addresses or to an alias name, with the system hosts file as last source.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/net/addr.h"
#include "engine/component/resolver/hosts/hosts.h"
#include "engine/component/trie/domain.h"

#include <optional>
#include <string>
#include <vector>

namespace bk::resolver {

struct HostValue {
  bool IsDomain = false;
  std::vector<net::IpAddr> IPs;
  std::string Domain;

  Result<net::IpAddr> RandIP() const;
};

Result<HostValue> NewHostValue(const std::vector<std::string>& values);
Result<HostValue> NewHostValueByDomain(std::string_view domain);

// The entry a search ended on, and whether it is of the wanted kind.
struct HostSearch {
  std::optional<HostValue> value;
  bool found = false;
};

class Hosts {
 public:
  Status Insert(std::string_view pattern, HostValue v) { return trie_.Insert(pattern, std::move(v)); }
  // system: the system hosts file, consulted for names not in the table
  // when addresses are wanted; null when disabled.
  HostSearch Search(const std::string& name, bool want_alias, hosts::HostsReader* system) const;

 private:
  const HostValue* Find(const std::string& name) const;
  component::trie::DomainTrie<std::optional<HostValue>> trie_;
};

}  // namespace bk::resolver
