// One entry of the port-forward list.
#pragma once

#include <string>
#include <vector>

namespace bk::listener::config {

struct Tunnel {
  std::vector<std::string> Network;  // "tcp" and/or "udp"
  std::string Address;               // listen address
  std::string Target;                // host:port
  std::string Proxy;                 // outbound name, may be empty
};

}  // namespace bk::listener::config
