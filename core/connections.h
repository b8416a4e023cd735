// The app's live traffic figures and connections list, and closing
// connections.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bk::core {

std::string handleGetTraffic();
std::string handleGetTrafficSnapshot();
// The connections with speeds measured between two calls at least 500 ms apart.
std::string collectConnections(std::chrono::steady_clock::time_point now);
std::string handleGetConnectionsSummary();

// The outbounds whose dialing passes through a name; empty until the
// proxies table provides it.
void setDialerDependentsSource(std::function<std::vector<std::string>(const std::string&)> source);
// Asks the DNS resolvers to drop their upstream connections; a no-op until
// the resolver installs it.
void setResetResolverConnections(std::function<void()> reset);

void installConnectionHandlers();

}  // namespace bk::core
