// Rewrites that every profile gets whatever the patch holds: services the
// app manages itself switched off, the TUN exclusion as a rule set, and
// provider files under the app's providers directory.
#pragma once

#include "engine/config/raw_config.h"

#include <map>
#include <string>
#include <string_view>

namespace bk::core::config {

inline constexpr std::string_view kRouteExcludeSet = "tolvane-route-exclude";

// host:port -> 127.0.0.1:port (or [::1]:port for an IPv6 host); other
// text unchanged.
std::string loopbackAddress(std::string_view addr);

void restrictProfileServices(::bk::config::RawConfig& raw, const ::bk::config::RawConfig& defaults);
void patchTunRouteExclude(::bk::config::RawConfig& raw);
void patchProviderPaths(std::map<std::string, ::bk::config::OptionMap>& providers, std::string_view dir,
                        std::string_view sub);
std::string providerFilePath(std::string_view dir, std::string_view sub, std::string_view url);

// Lower-case hexadecimal digests.
std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

}  // namespace bk::core::config
