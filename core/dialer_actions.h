// Following "dialer-proxy" chains and groups' current choices in the
// running configuration: who dials through a name, and whether UDP passes
// along the chain that starts at one.
#pragma once

#include <string>
#include <vector>

namespace bk::core {

bool resolvesThrough(const std::string& start, const std::string& target);
// Sorted in byte order.
std::vector<std::string> dialerDependents(const std::string& name);
bool dialerSupportsUDP(const std::string& name);

void installDialerHandlers();

}  // namespace bk::core
