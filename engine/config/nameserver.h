// DNS server notation: one text per server, a URL whose scheme picks the
// client kind ("tls://1.1.1.1#proxy&ecs=1.2.3.0/24"), and the ordered
// nameserver policies built from such lists.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/structure/value.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bk::config {

struct NameServer {
  std::string Net;  // "" is plain UDP
  std::string Addr;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  friend bool operator==(const NameServer&, const NameServer&) = default;
};

// One policy entry as keyed in the document: a domain pattern, or a
// "geosite:" / "rule-set:" reference that the caller turns into a matcher.
struct NameServerPolicy {
  std::string Domain;     // set for plain patterns
  std::string GeoSite;    // set for "geosite:" keys
  std::string RuleSet;    // set for "rule-set:" keys
  std::vector<NameServer> NameServers;
};

// "system" -> "system://", an IP -> "udp://ip", other texts without "://"
// get "udp://" in front.
std::string parsePureDNSServer(std::string_view server);
// host:port of a URL host part, with the port filled in when missing.
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view default_port);

Result<std::vector<NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                bool prefer_h3);

// entries: the policy mapping in document order (key, value as written).
Result<std::vector<NameServerPolicy>> parseNameServerPolicy(
    const std::vector<std::pair<std::string, structure::Value>>& entries, std::string_view label, bool respect_rules,
    bool prefer_h3);

// A single value becomes a one-item list, a list keeps its items; each is
// written in its plain text form.
Result<std::vector<std::string>> ToStringSlice(const structure::Value& v);

}  // namespace bk::config
