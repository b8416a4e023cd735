// Per-proxy-server DNS policy of merged profiles: each member's patterns
// become explicit entries for its own server domains, and entries that
// share a registrable domain and a value fold back into one wildcard.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace bk::core {

using Policy = nlohmann::ordered_json;  // an object: key -> value

Policy expandNameserverPolicy(const Policy& policy, const std::vector<std::string>& serverDomains);
int domainPatternScore(std::string_view pattern, std::string_view domain);
Policy simplifyDomainPolicy(const Policy& policy);
std::string dnsValueKey(const nlohmann::ordered_json& value);
// JSON with every object's keys sorted and no white space.
std::string canonicalJSON(const nlohmann::ordered_json& value);
// A value's plain text form: a text as it is, anything else as JSON.
std::string defaultText(const nlohmann::ordered_json& value);

}  // namespace bk::core
