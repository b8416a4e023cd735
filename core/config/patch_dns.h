// Host entries and the DNS section of a setup: the app's DNS laid over the
// profile, name servers sent through the first proxy-carrying group, and
// what the proxies' own server names still need from the profile's DNS.
#pragma once

#include "core/config/patch.h"
#include "engine/config/raw_config.h"

#include <string>
#include <string_view>
#include <vector>

namespace bk::core::config {

// The host keys: the profile's, sorted by bytes, then the patch's new ones.
std::vector<std::string> patchHosts(::bk::config::RawConfig& raw, const std::vector<PatchHost>& hosts);
// Fails only with "patch dns: %w" for a "dns" value that does not decode.
Status patchDns(::bk::config::RawConfig& raw, const PatchParams& patch, const ::bk::config::RawConfig& defaults,
                const std::vector<std::string>& hostKeys);

std::string dnsServerHost(std::string_view server);
std::string dnsServerWithTag(std::string_view server, std::string_view outbound);
bool isChinaPublicDnsHost(std::string_view host);
// The two direct DNS-over-HTTPS servers.
const std::vector<std::string>& directDohServers();
void enforceDnsProxyPosture(::bk::config::RawConfig& raw, const PatchParams& patch);
void ensureCnNameserverPolicy(::bk::config::RawDNS& dns, const std::vector<std::string>& servers);
void sanitizeDnsRuleSetRefs(::bk::config::RawConfig& raw);

void applyDnsNodeOverride(::bk::config::RawConfig& raw, const ::bk::config::RawDNS& old,
                          const std::vector<std::string>& hostKeys);
bool matchDomainPattern(std::string_view pattern, const std::vector<std::string>& names);
int hostSpecificity(std::string_view pattern);
std::string stripDnsSuffix(std::string_view server);
void applyHostsToProxies(std::vector<structure::Value>& proxies, const structure::Value& hosts,
                         const std::vector<std::string>& hostKeys);
// A server text fit for the log: DoH user info and paths can carry tokens.
std::string redactDnsServer(std::string_view server);

}  // namespace bk::core::config
