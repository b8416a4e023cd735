// The app's provider screen: listing proxy and rule providers, refreshing
// and side-loading one, showing its content, and single geo downloads.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/constant/provider/provider.h"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

namespace bk::config {
struct RawConfig;
}

namespace bk::core {

using ProviderPtr = std::shared_ptr<constant::provider::Provider>;
using ProviderTable = std::map<std::string, ProviderPtr>;

// The dispatcher's proxy providers, then its rule providers (a rule
// provider replaces a proxy provider of the same name).
ProviderTable currentProviders();
// The JSON of one ExternalProvider, or "not external provider".
Result<std::string> toExternalProvider(const ProviderPtr& p);
boost::asio::awaitable<Status> sideUpdateExternalProvider(const ProviderPtr& p, std::string content);
// The inline provider's payload under "proxies", as YAML.
Result<std::string> marshalInlineProviderContent(const ::bk::config::RawConfig* raw, const std::string& name);
// The answer of "parseExternalProviderContent" for a provider.
std::string providerContent(const ProviderPtr& p, const ::bk::config::RawConfig* raw, const std::string& name);

std::string handleGetExternalProviders();
std::string handleGetExternalProvider(const std::string& name);
// The geo database download of "updateGeoData"; empty on success.
std::string updateGeoData(const std::string& geoType, const std::string& geoName);

void installProviderHandlers();

}  // namespace bk::core
