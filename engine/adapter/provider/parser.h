// Builds one proxy-providers entry: its health check, proxies parser and
// vehicle (file, download or inline payload).
#pragma once

#include "engine/adapter/provider/proxies_parser.h"
#include "engine/common/structure/value.h"
#include "engine/constant/provider/provider.h"

namespace bk::provider {

// "unsupport vehicle type"
const Error& ErrUnsupportVehicleType();

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                                const structure::Value& mapping,
                                                                ParseProxyFn parseProxy);

}  // namespace bk::provider
