// The outermost layers: CORS (preflights answered here, never reaching
// authentication), the bearer-secret check, and the guard that keeps
// other sites from changing state on a controller without a secret.
#pragma once

#include "engine/hub/route/http.h"

#include <string>
#include <vector>

namespace bk::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

Middleware CorsMiddleware(Cors cors);
Middleware authentication(std::string secret);
// Without a secret any page the browser opens could drive the controller:
// requests that may change state and carry a foreign Origin are refused
// unless that origin is listed by name in allow-origins.
Middleware CrossOriginGuard(std::vector<std::string> allow_origins);

// Case-insensitive origin match with at most one "*" in the pattern.
bool OriginMatches(std::string_view pattern, std::string_view origin);

}  // namespace bk::hub::route
