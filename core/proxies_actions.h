// The app's view of the proxy groups ("getProxies") and member choice
// ("changeProxy"), plus the outbound lookup the delay, dialer and provider
// actions share.
#pragma once

#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/common/errors/error.h"
#include "engine/constant/adapters.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace bk::core {

using ProxiesTable = std::unordered_map<std::string, constant::ProxyPtr>;

// The dispatcher's proxies table first, then the outbounds of the proxy
// providers; nullptr when nothing has that name.
constant::ProxyPtr lookupProxy(const std::string& name);

// The group behind a table entry; nullptr for anything that is not a group.
outboundgroup::ProxyGroup* asGroup(const constant::ProxyPtr& p);

struct groupShape {
  std::optional<std::string> testUrl;
  bool hasNow = false;
};

// "GLOBAL" and its group members first, then the other groups by name.
std::vector<std::string> orderedGroupNames(const ProxiesTable& proxies);
// Read once per group object from its own JSON form.
Result<groupShape> groupShapeOf(const constant::ProxyPtr& group);
void resetGroupShapes();

// The snapshot JSON; nows receives each reported choice (group -> member).
Result<std::string> marshalProxies(const ProxiesTable& proxies, std::map<std::string, std::string>* nows);

void installProxiesHandlers();

}  // namespace bk::core
