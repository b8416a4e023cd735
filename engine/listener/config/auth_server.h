// Settings of the HTTP, SOCKS and mixed servers.
#pragma once

#include "engine/listener/auth/auth_store.h"

#include <string>
#include <vector>

namespace bk::listener::config {

struct RealityServerConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  long long MaxTimeDifference = 0;
  std::string Proxy;
};

struct AuthServer {
  bool Enable = false;
  std::string Listen;
  // Shared, not copied: copies of these settings point to the same store and see a replaced
  // authenticator. It is null until set, which differs from a store that holds no authenticator.
  auth::AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityServerConfig RealityConfig;
};

}  // namespace bk::listener::config
