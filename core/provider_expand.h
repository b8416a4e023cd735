// Expanding a profile's proxy providers into plain proxies for an export
// that must stand alone: each provider's content is read or downloaded
// (with a small cache), decrypted, parsed, filtered and overridden, and its
// proxies are appended under names unique in the profile.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/structure/value.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace bk::core {

// Downloads without their own "size-limit" stop here: the content is a
// profile fragment, never more.
inline constexpr std::int64_t kDefaultProviderDownloadLimit = 64ll << 20;

struct expandProviderSchema {
  std::string type, path, url, proxy, filter, excludeFilter, excludeType, dialerProxy;
  std::int64_t sizeLimit = 0;
  std::int64_t interval = 0;
  std::vector<structure::Value> payload;
  std::string ageSecretKey;
  structure::Value override_;
  std::map<std::string, std::vector<std::string>> header;
};
Result<expandProviderSchema> decodeExpandProvider(const structure::Value& mapping);

// raw is the profile's mapping; providersDir is the export's
// "providers-path" (confined to the import roots).
boost::asio::awaitable<Status> expandProxyProviders(structure::Value& raw, std::string providersDir, std::string ageKey,
                                                    bool refresh);
std::string uniqueProxyName(const std::string& name, std::set<std::string>& taken);
boost::asio::awaitable<Result<std::vector<structure::Value>>> loadProviderProxies(const expandProviderSchema& def,
                                                                                  std::string providersDir,
                                                                                  std::string ageKey, bool refresh);
boost::asio::awaitable<Result<std::string>> readProviderContent(const expandProviderSchema& def,
                                                                std::string providersDir, bool refresh);
bool providerCacheFresh(const std::string& cachePath, std::int64_t intervalSeconds);
void writeProviderCache(const std::string& cachePath, std::string_view bytes);
boost::asio::awaitable<Result<std::string>> downloadProviderContent(const expandProviderSchema& def);
boost::asio::awaitable<Result<std::vector<structure::Value>>> parseProviderContent(std::string bytes, std::string ageKey);
Result<std::vector<structure::Value>> filterProviderProxies(const std::vector<structure::Value>& proxies,
                                                           const expandProviderSchema& def);

}  // namespace bk::core
